import { useId, useState, type ReactNode } from "react";
import s from "./ui.module.css";
import { cn } from "./cn";
import { Icon } from "./icons";
import { DATA_COLOUR_DEFAULTS, safeColor } from "./color";
import { Menu, MenuButton, MenuContent, MenuItemIndicator, MenuRadioGroup, MenuRadioItem } from "./Menu";

export interface DropdownOption {
  value: string;
  label: string;
  description?: string;
  badge?: { label: string; color: string };
}

function OptionBadge({ badge }: { badge: NonNullable<DropdownOption["badge"]> }) {
  const color = safeColor(badge.color, DATA_COLOUR_DEFAULTS.badge);
  return (
    <span
      className={s.ddBadge}
      style={{ color, background: `${color}22`, border: `1px solid ${color}55`, ["--badge-colour" as string]: color }}
    >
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
  disabled = false,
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
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const selected = options.find((o) => o.value === value);
  // The trigger is named by its label and then its value, so both are read.
  const id = useId();

  return (
    <Menu open={open} onOpenChange={setOpen}>
      <div className={s.ddWrap} style={{ width }}>
        <MenuButton>
          <button
            type="button"
            className={s.ddTrigger}
            id={`${id}-name`}
            aria-label={ariaLabel}
            aria-labelledby={ariaLabel ? `${id}-name ${id}-value` : undefined}
            disabled={disabled}
          >
            {selected?.badge && <OptionBadge badge={selected.badge} />}
            <span className={s.ddLabel} id={`${id}-value`}>
              {selected ? selected.label : placeholder}
            </span>
            {showDescription && selected?.description && <span className={s.ddDesc}>{selected.description}</span>}
            <Icon name="chevronDown" size={14} className={cn(s.ddChevron, open && s.ddChevronOpen)} />
          </button>
        </MenuButton>
      </div>
      {/* The asked side is kept while the list fits there; otherwise it flips, and stays inside the window. */}
      <MenuContent
        className={s.ddMenu}
        side={direction === "up" ? "top" : "bottom"}
        // The trigger carries an id of its own: without a label the list is named by the trigger's text.
        label={ariaLabel}
        labelledBy={ariaLabel ? undefined : `${id}-name`}
      >
        <MenuRadioGroup value={value ?? undefined} onValueChange={onChange}>
          {options.map((o) => (
            <MenuRadioItem key={o.value} value={o.value} className={s.ddItem}>
              {o.badge && <OptionBadge badge={o.badge} />}
              <span className={s.ddItemText}>
                <span className={s.ddLabel}>{o.label}</span>
                {o.description && <span className={s.ddDesc}>{o.description}</span>}
              </span>
              <MenuItemIndicator className={s.ddCheck}>
                <Icon name="check" size={14} />
              </MenuItemIndicator>
            </MenuRadioItem>
          ))}
        </MenuRadioGroup>
        {footer && <div className={s.ddFooter}>{footer}</div>}
      </MenuContent>
    </Menu>
  );
}
