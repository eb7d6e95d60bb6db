import { useEffect, useRef, useState, type ReactNode } from "react";
import s from "./ui.module.css";
import { cn } from "./cn";
import { Icon } from "./icons";
import { safeColor } from "./color";

export interface DropdownOption {
  value: string;
  label: string;
  description?: string;
  badge?: { label: string; color: string };
}

function OptionBadge({ badge }: { badge: NonNullable<DropdownOption["badge"]> }) {
  const color = safeColor(badge.color, "#8b8b8b");
  return (
    <span className={s.ddBadge} style={{ color, background: `${color}22`, border: `1px solid ${color}55` }}>
      {badge.label}
    </span>
  );
}

export function Dropdown({
  value,
  options,
  onChange,
  placeholder = "Sélectionner…",
  direction = "down",
  width,
  footer,
  showDescription,
  ariaLabel,
}: {
  value: string | null | undefined;
  options: DropdownOption[];
  onChange: (value: string) => void;
  placeholder?: string;
  direction?: "down" | "up";
  width?: number | string;
  footer?: ReactNode;
  showDescription?: boolean;
  ariaLabel?: string;
}) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const selected = options.find((o) => o.value === value);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  return (
    <div ref={ref} className={s.ddWrap} style={{ width }}>
      <button type="button" className={s.ddTrigger} aria-haspopup="listbox" aria-expanded={open} aria-label={ariaLabel} onClick={() => setOpen((o) => !o)}>
        {selected?.badge && <OptionBadge badge={selected.badge} />}
        <span className={s.ddLabel}>{selected ? selected.label : placeholder}</span>
        {showDescription && selected?.description && <span className={s.ddDesc}>{selected.description}</span>}
        <Icon name="chevronDown" size={14} className={cn(s.ddChevron, open && s.ddChevronOpen)} />
      </button>
      {open && (
        <div role="listbox" className={cn(s.ddMenu, direction === "up" ? s.ddUp : s.ddDown)}>
          {options.map((o) => (
            <button
              key={o.value}
              type="button"
              role="option"
              aria-selected={o.value === value}
              className={s.ddItem}
              onClick={() => {
                onChange(o.value);
                setOpen(false);
              }}
            >
              {o.badge && <OptionBadge badge={o.badge} />}
              <span style={{ display: "flex", flexDirection: "column" }}>
                <span className={s.ddLabel}>{o.label}</span>
                {o.description && <span className={s.ddDesc}>{o.description}</span>}
              </span>
              {o.value === value && <Icon name="check" size={14} className={s.ddCheck} />}
            </button>
          ))}
          {footer && <div className={s.ddFooter}>{footer}</div>}
        </div>
      )}
    </div>
  );
}
