import { useId, useState, type ReactNode } from "react";
import * as Menu from "@radix-ui/react-dropdown-menu";
import s from "./ui.module.css";
import { cn } from "./cn";
import { Icon } from "./icons";
import { DATA_COLOUR_DEFAULTS, safeColor } from "./color";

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

/** Gap between the trigger and the list, and the margin kept inside the window. */
export const MENU_GAP = 6;
export const MENU_MARGIN = 8;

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
    <Menu.Root open={open} onOpenChange={setOpen} modal={false}>
      <div className={s.ddWrap} style={{ width }}>
        <Menu.Trigger asChild>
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
        </Menu.Trigger>
      </div>
      <Menu.Portal>
        {/* The asked side is kept while the list fits there; otherwise it flips, and stays inside the window. */}
        <Menu.Content
          className={s.ddMenu}
          side={direction === "up" ? "top" : "bottom"}
          align="start"
          sideOffset={MENU_GAP}
          collisionPadding={MENU_MARGIN}
          // The trigger carries an id of its own: without a label the list is named by the trigger's text.
          aria-label={ariaLabel}
          aria-labelledby={ariaLabel ? undefined : `${id}-name`}
        >
          <Menu.RadioGroup value={value ?? undefined} onValueChange={onChange}>
            {options.map((o) => (
              <Menu.RadioItem key={o.value} value={o.value} className={s.ddItem}>
                {o.badge && <OptionBadge badge={o.badge} />}
                <span className={s.ddItemText}>
                  <span className={s.ddLabel}>{o.label}</span>
                  {o.description && <span className={s.ddDesc}>{o.description}</span>}
                </span>
                <Menu.ItemIndicator className={s.ddCheck}>
                  <Icon name="check" size={14} />
                </Menu.ItemIndicator>
              </Menu.RadioItem>
            ))}
          </Menu.RadioGroup>
          {footer && <div className={s.ddFooter}>{footer}</div>}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
