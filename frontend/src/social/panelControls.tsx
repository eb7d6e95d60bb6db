// Small pieces of the friends panel's rows and menus.
import { useEffect, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import s from "./social.module.css";
import { Icon, type IconName } from "../ui/icons";

/** Closes on a press outside `ref` or on Escape. */
export function useDismiss(open: boolean, ref: React.RefObject<HTMLElement>, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, ref, close]);
}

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
