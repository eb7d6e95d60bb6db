import { useId, type ButtonHTMLAttributes } from "react";
import s from "./ui.module.css";
import { cn } from "./cn";
import { Icon, type IconName } from "./icons";
import { Tooltip, type Side } from "./Tooltip";

export function badgeText(badge: number | string): string {
  if (typeof badge === "number") return badge > 9 ? "9+" : String(badge);
  return badge;
}

export function badgeLabel(badge: number | string, label?: string): string {
  return label ?? `${badgeText(badge)} non lus`;
}

type Props = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> & {
  icon: IconName;
  tooltip?: string;
  tooltipSide?: Side;
  active?: boolean;
  size?: "sm" | "md" | "lg";
  look?: "ghost" | "soft";
  badge?: number | string;
  badgeLabel?: string;
};

export function IconButton({
  icon,
  tooltip,
  tooltipSide = "right",
  active,
  size = "md",
  look = "ghost",
  badge,
  badgeLabel: spoken,
  className,
  ...rest
}: Props) {
  const text = badge === undefined ? undefined : badgeText(badge);
  // The button's own label replaces its content as its name, so the badge
  // ("3 non lus") is spoken as its description.
  const badgeId = useId();
  const btn = (
    <button
      type="button"
      aria-label={rest["aria-label"] ?? tooltip}
      aria-describedby={text === undefined ? undefined : badgeId}
      className={cn(s.iconBtn, s[`ib_${size}`], look === "soft" && s.ib_soft, active && s.ib_active, className)}
      {...rest}
    >
      <Icon name={icon} size={size === "sm" ? 14 : size === "lg" ? 20 : 18} />
      {text !== undefined && (
        <>
          <span className={cn(s.ibBadge, text === "" && s.ibDot)} aria-hidden="true">
            {text}
          </span>
          {/* Hidden, yet read as the description it is referenced by. */}
          <span id={badgeId} hidden>
            {badgeLabel(badge!, spoken)}
          </span>
        </>
      )}
    </button>
  );
  return tooltip ? (
    <Tooltip label={tooltip} side={tooltipSide}>
      {btn}
    </Tooltip>
  ) : (
    btn
  );
}
