import { useEffect, useId, useRef, type ReactNode, type SyntheticEvent } from "react";
import { createPortal } from "react-dom";
import s from "./ui.module.css";
import { Icon } from "./icons";

const FOCUSABLE =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

export function focusableIn(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el === document.activeElement || el.offsetWidth > 0 || el.offsetHeight > 0 || el.getClientRects().length > 0,
  );
}

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  width?: number;
  footer?: ReactNode;
  dismissible?: boolean;
  trapFocus?: boolean;
  labelledBy?: string;
  describedBy?: string;
  header?: ReactNode;
  children?: ReactNode;
  className?: string;
}

export function Modal({ open, onClose, title, width = 520, footer, dismissible = true, trapFocus = false, labelledBy, describedBy, header, children, className }: ModalProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const labelId = labelledBy ?? (title !== undefined && !header ? titleId : undefined);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && dismissible) {
        e.stopPropagation();
        onCloseRef.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, dismissible]);

  useEffect(() => {
    if (!open || !trapFocus) return;
    const box = boxRef.current;
    if (!box) return;
    const previous = document.activeElement as HTMLElement | null;
    (focusableIn(box)[0] ?? box).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const items = focusableIn(box);
      if (items.length === 0) {
        e.preventDefault();
        box.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement as HTMLElement | null;
      const inside = active !== null && box.contains(active);
      if (e.shiftKey && (active === first || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (!box.contains(e.target as Node)) (focusableIn(box)[0] ?? box).focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      previous?.focus?.();
    };
  }, [open, trapFocus]);

  if (!open) return null;

  // Another layer that disabled pointer events on the body would read events
  // inside this box as outside clicks; keep them here.
  const guard = (e: SyntheticEvent) => {
    if (document.body.style.pointerEvents === "none") e.stopPropagation();
  };

  return createPortal(
    <div className={s.backdrop} onMouseDown={(e) => e.target === e.currentTarget && dismissible && onClose()}>
      <div
        ref={boxRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelId}
        aria-describedby={describedBy}
        tabIndex={-1}
        className={`${s.modal} ${className ?? ""}`}
        style={{ width, pointerEvents: "auto" }}
        onMouseDown={(e) => e.stopPropagation()}
        onPointerDownCapture={guard}
        onFocusCapture={guard}
        onBlurCapture={guard}
      >
        {header ??
          (title !== undefined || dismissible ? (
            <div className={s.modalHead}>
              <div className={s.modalTitle} id={labelId}>{title}</div>
              {dismissible && (
                <button type="button" aria-label="Fermer" onClick={onClose} style={{ color: "var(--ink-dimmer)" }}>
                  <Icon name="close" size={16} />
                </button>
              )}
            </div>
          ) : null)}
        <div className={s.modalBody} id={describedBy}>{children}</div>
        {footer && <div className={s.modalFoot}>{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}
