import { cva, type VariantProps } from "class-variance-authority";
import type { ButtonHTMLAttributes, ReactNode } from "react";
import s from "./ui.module.css";
import { cn } from "./cn";
import { Icon, type IconName } from "./icons";

const button = cva(s.btn, {
  variants: {
    size: { sm: s.s_sm, md: s.s_md, lg: s.s_lg },
    variant: {
      primary: s.v_primary,
      tolvan: s.v_tolvan,
      neutral: s.v_neutral,
      ghost: s.v_ghost,
      danger: s.v_danger,
    },
    full: { true: s.full, false: "" },
  },
  defaultVariants: { size: "md", variant: "primary", full: false },
});

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & VariantProps<typeof button>;

export function Button({ size, variant, full, className, type = "button", ...rest }: ButtonProps) {
  return <button type={type} className={cn(button({ size, variant, full }), className)} {...rest} />;
}

/**
 * A button whose feature is not in this version: shown disabled, with the
 * reason written beside it rather than hidden in a tooltip.
 */
export function UnavailableButton({
  label,
  reason,
  size = "sm",
  variant = "ghost",
}: { label: ReactNode; reason: string } & Pick<ButtonProps, "size" | "variant">) {
  return (
    <span className={s.unavailable}>
      <Button size={size} variant={variant} disabled>
        {label}
      </Button>
      <span className={s.unavailableReason}>{reason}</span>
    </span>
  );
}

export type BadgeTone = "default" | "ok" | "warn" | "info" | "accent" | "game";

export function Badge({
  tone = "default",
  children,
  className,
}: {
  tone?: BadgeTone;
  children: ReactNode;
  className?: string;
}) {
  const toneClass = tone === "default" ? "" : s[`b_${tone}`];
  return <span className={cn(s.badge, toneClass, className)}>{children}</span>;
}

export function Spinner({ size = 14 }: { size?: number }) {
  return <Icon name="refresh" size={size} className={s.spinner} />;
}

export function PulseDot({ color }: { color?: string }) {
  return <span className={cn(s.pulseDot, "dot-pulse")} style={{ background: color ?? "var(--ok)" }} />;
}

export function Separator() {
  return <hr className={s.separator} />;
}

export function SectionHeader({
  title,
  subtitle,
  level = 1,
  actions,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  level?: 1 | 2;
  actions?: ReactNode;
}) {
  return (
    // The text keeps a readable width; where the actions leave it less, they go under it.
    <div className={s.sectionHeader} data-section-header>
      <div className={s.sectionText}>
        {level === 1 ? <h1 className={s.sectionTitle}>{title}</h1> : <h2 className={s.sectionTitle2}>{title}</h2>}
        {subtitle && <p className={s.sectionSub}>{subtitle}</p>}
      </div>
      {actions && <div className={s.sectionActions}>{actions}</div>}
    </div>
  );
}

export function SubHeader({ children }: { children: ReactNode }) {
  return <h3 className={s.subHeader}>{children}</h3>;
}

/**
 * One of a few known texts, in a box as tall as the tallest of them: a text
 * that arrives later (a loaded value's description) moves nothing below it.
 */
export function SteadyText({ shown, texts }: { shown: string; texts: readonly string[] }) {
  const all = texts.includes(shown) ? texts : [shown, ...texts];
  return (
    <span className={s.steady}>
      {all.map((t) => (
        <span key={t} className={t === shown ? undefined : s.steadyHidden} aria-hidden={t === shown ? undefined : true}>
          {t}
        </span>
      ))}
    </span>
  );
}

export function SettingsRow({
  icon,
  title,
  description,
  value,
  children,
  danger,
}: {
  icon?: IconName;
  title: ReactNode;
  description?: ReactNode;
  value?: ReactNode;
  children?: ReactNode;
  danger?: boolean;
}) {
  return (
    <div className={cn(s.row, danger && s.rowDanger)}>
      {icon && (
        <span className={s.rowIcon}>
          <Icon name={icon} size={18} />
        </span>
      )}
      <div className={s.rowText}>
        <div className={s.rowTitle}>{title}</div>
        {description && <div className={s.rowDesc}>{description}</div>}
      </div>
      {value !== undefined && <div className={s.rowValue}>{value}</div>}
      {/* The controls wrap as one group: a narrow row puts them together under its text. */}
      {children && <div className={s.rowControls}>{children}</div>}
    </div>
  );
}
