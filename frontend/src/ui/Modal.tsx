import { useCallback, useRef, useState, type CSSProperties, type ReactNode, type SyntheticEvent } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import s from "./ui.module.css";
import { Icon } from "./icons";
import { giveFocusBack, useFocusReturn, useModalMark } from "./focusTrap";

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  width?: number;
  footer?: ReactNode;
  dismissible?: boolean;
  trapFocus?: boolean;
  labelledBy?: string;
  /** The box's name, when no text of it names it as it should be heard (a kicker drawn in capitals). */
  label?: string;
  describedBy?: string;
  header?: ReactNode;
  children?: ReactNode;
  className?: string;
  style?: CSSProperties;
  /** Names the body as a region that takes focus, so a long text can be scrolled by keyboard. */
  bodyLabel?: string;
  /** Where focus goes on close when nothing the player chose had it at the opening (a box that opened by itself): a selector. */
  fallbackFocus?: string;
}

/**
 * A centred box over a backdrop. Escape and a press on the backdrop close it
 * when it is dismissible. With `trapFocus` the dialog is modal: focus starts
 * inside and Tab cycles within the box. Closing, by any means, gives focus
 * back to what had it when the box opened.
 */
export function Modal({
  open,
  onClose,
  title,
  width = 520,
  footer,
  dismissible = true,
  trapFocus = false,
  labelledBy,
  label,
  describedBy,
  header,
  children,
  className,
  style,
  bodyLabel,
  fallbackFocus,
}: ModalProps) {
  const layer = useModalMark(open && trapFocus);
  // A body taller than the window (a small window, large text) scrolls: it
  // then takes focus, so the arrows and Page Down can scroll it.
  const [scrolls, setScrolls] = useState(false);
  const watching = useRef<ResizeObserver | null>(null);
  const measured = useCallback((body: HTMLDivElement | null) => {
    watching.current?.disconnect();
    watching.current = null;
    if (!body || typeof ResizeObserver === "undefined") return;
    const measure = () => setScrolls(body.scrollHeight > body.clientHeight + 1);
    watching.current = new ResizeObserver(measure);
    watching.current.observe(body);
    for (const child of Array.from(body.children)) watching.current.observe(child);
    measure();
  }, []);
  const regionLabel = bodyLabel ?? (scrolls ? (typeof title === "string" ? title : "Contenu") : undefined);
  const opener = useFocusReturn(open, fallbackFocus);
  // The box is named by the given label, else by its own title.
  const named =
    label !== undefined
      ? { "aria-label": label, "aria-labelledby": undefined }
      : labelledBy !== undefined
        ? { "aria-labelledby": labelledBy }
        : title !== undefined && !header
          ? {}
          : { "aria-labelledby": undefined };

  // Another layer that disabled pointer events on the body would read events
  // inside this box as outside clicks; keep them here.
  const guard = (e: SyntheticEvent) => {
    if (document.body.style.pointerEvents === "none") e.stopPropagation();
  };

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()} modal={trapFocus}>
      <Dialog.Portal>
        <div className={s.backdrop} onMouseDown={(e) => e.target === e.currentTarget && dismissible && onClose()}>
          <Dialog.Content
            ref={layer}
            {...named}
            aria-describedby={describedBy}
            className={`${s.modal} ${className ?? ""}`}
            // The dialog layer writes its own pointer-events inline: only an inline value overrides it.
            style={{ ...style, width, pointerEvents: "auto" }}
            // Only the backdrop closes the box: presses on other layers (toasts) do not.
            onInteractOutside={(e) => e.preventDefault()}
            onEscapeKeyDown={(e) => {
              // A field that gives Escape a meaning of its own (cancelling an edit) keeps it.
              if (e.target instanceof Element && e.target.closest("[data-own-escape]")) return e.preventDefault();
              if (!dismissible) e.preventDefault();
              else e.stopPropagation();
            }}
            // Without the trap, opening and closing leave the focus where it is.
            onOpenAutoFocus={(e) => {
              if (!trapFocus) e.preventDefault();
            }}
            // The dialog has no trigger of its own: focus goes back to what opened it.
            onCloseAutoFocus={(e) => {
              e.preventDefault();
              giveFocusBack(opener.current, fallbackFocus);
            }}
            onMouseDown={(e) => e.stopPropagation()}
            onPointerDownCapture={guard}
            onFocusCapture={guard}
            onBlurCapture={guard}
          >
            {header ??
              (title !== undefined || dismissible ? (
                <div className={s.modalHead}>
                  <Dialog.Title className={s.modalTitle}>{title}</Dialog.Title>
                  {dismissible && (
                    <button type="button" aria-label="Fermer" onClick={onClose} className={s.modalClose}>
                      <Icon name="close" size={16} />
                    </button>
                  )}
                </div>
              ) : null)}
            <div
              ref={measured}
              className={s.modalBody}
              id={describedBy}
              // Its ring is drawn inside: the body spans the box, and a ring around it would lie
              // across the dialog's border.
              {...(regionLabel
                ? { role: "region", "aria-label": regionLabel, tabIndex: 0, "data-focus-inset": "" }
                : {})}
            >
              {children}
            </div>
            {footer && <div className={s.modalFoot}>{footer}</div>}
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
