import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import * as Tip from "@radix-ui/react-tooltip";
import s from "./ui.module.css";
import { cn } from "./cn";

export type Side = "right" | "left" | "top" | "bottom";

/** Distance from the anchor, and the margin kept inside the window. */
export const TOOLTIP_GAP = 10;
export const TOOLTIP_MARGIN = 8;

// The open tooltips' closers.
const shown = new Set<() => void>();

/**
 * Closes every open tooltip. For a layer that opens over the page without
 * taking focus or the pointer from a trigger (the friends drawer opened by
 * a click that leaves focus where it was): the tooltip would stay drawn
 * over it, since only leaving its trigger closes one.
 */
export function closeTooltips(): void {
  for (const close of [...shown]) close();
}

export function Tooltip({ label, side = "right", children }: { label: ReactNode; side?: Side; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    shown.add(close);
    return () => void shown.delete(close);
  }, [open]);
  if (!label) return <>{children}</>;
  // A provider per anchor: tooltips show at once, so no delay is shared between them.
  return (
    <Tip.Provider delayDuration={0} skipDelayDuration={0}>
      <Tip.Root open={open} onOpenChange={setOpen}>
        <Tip.Trigger asChild>
          <span className={s.tipAnchor}>{children}</span>
        </Tip.Trigger>
        <Tip.Portal>
          <Tip.Content className={s.tooltip} side={side} sideOffset={TOOLTIP_GAP} collisionPadding={TOOLTIP_MARGIN}>
            {label}
          </Tip.Content>
        </Tip.Portal>
      </Tip.Root>
    </Tip.Provider>
  );
}

/** Text cut with an ellipsis; while it is cut, hovering shows the whole text. */
export function OverflowTooltip({ text, side = "top", className }: { text: string; side?: Side; className?: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  const [wanted, setWanted] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setCut(el.scrollWidth > el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [text]);
  return (
    <Tip.Provider delayDuration={0} skipDelayDuration={0}>
      <Tip.Root open={cut && wanted} onOpenChange={setWanted}>
        <Tip.Trigger asChild>
          <span ref={ref} className={cn(s.ellipsis, s.ellipsisBlock, className)}>
            {text}
          </span>
        </Tip.Trigger>
        <Tip.Portal>
          <Tip.Content
            className={cn(s.tooltip, s.overflowTip)}
            side={side}
            sideOffset={TOOLTIP_MARGIN}
            collisionPadding={TOOLTIP_MARGIN}
          >
            {text}
          </Tip.Content>
        </Tip.Portal>
      </Tip.Root>
    </Tip.Provider>
  );
}
