// Small pieces of the friends panel's rows.
import { type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import s from "./social.module.css";
import { Icon, type IconName } from "../ui/icons";

export function SmallIconButton({
  icon,
  label,
  title,
  onClick,
  disabled,
  children,
}: {
  icon: IconName;
  label: string;
  title?: string;
  onClick: (e: ReactMouseEvent<HTMLButtonElement>) => void;
  disabled?: boolean;
  children?: ReactNode;
}) {
  return (
    <button
      type="button"
      className={s.iconBtn}
      aria-label={label}
      title={title ?? label}
      disabled={disabled}
      onClick={(e) => {
        e.stopPropagation();
        onClick(e);
      }}
    >
      <Icon name={icon} size={15} />
      {children}
    </button>
  );
}
