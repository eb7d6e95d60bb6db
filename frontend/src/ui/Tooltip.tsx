import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import s from "./ui.module.css";
import { cn } from "./cn";

export type Side = "right" | "left" | "top" | "bottom";

const GAP = 10;
const MARGIN = 8;

/** Places a box of the given size beside an anchor, kept inside the window. */
export function placeTooltip(anchor: DOMRect, box: { width: number; height: number }, side: Side, gap = GAP) {
  const vw = window.innerWidth;
  const midX = anchor.left + anchor.width / 2;
  const midY = anchor.top + anchor.height / 2;
  let left: number;
  let top: number;
  if (side === "top" || side === "bottom") {
    const half = box.width / 2;
    const centre = Math.min(Math.max(midX, MARGIN + half), vw - MARGIN - half);
    left = centre - half;
    top = side === "top" ? anchor.top - gap - box.height : anchor.bottom + gap;
  } else if (side === "right") {
    left = anchor.right + gap;
    if (left + box.width > vw - MARGIN) left = vw - MARGIN - box.width;
    top = midY - box.height / 2;
  } else {
    left = anchor.left - gap - box.width;
    if (left < MARGIN) left = MARGIN;
    top = midY - box.height / 2;
  }
  return { left, top };
}

function Floating({ anchor, side, gap, className, role, children }: { anchor: HTMLElement; side: Side; gap?: number; className?: string; role?: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setPos(placeTooltip(anchor.getBoundingClientRect(), { width: el.offsetWidth, height: el.offsetHeight }, side, gap));
  }, [anchor, side, gap, children]);
  return createPortal(
    <div ref={ref} role={role} className={cn(s.tooltip, className)} style={{ left: pos?.left ?? -9999, top: pos?.top ?? -9999 }}>
      {children}
    </div>,
    document.body,
  );
}

export function Tooltip({ label, side = "right", children }: { label: ReactNode; side?: Side; children: ReactNode }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const ref = useRef<HTMLSpanElement>(null);
  const show = useCallback(() => setAnchor(ref.current), []);
  const hide = useCallback(() => setAnchor(null), []);
  return (
    <span ref={ref} style={{ display: "inline-flex" }} onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide}>
      {children}
      {anchor && label && <Floating anchor={anchor} side={side}>{label}</Floating>}
    </span>
  );
}

export function OverflowTooltip({ text, side = "top", className }: { text: string; side?: Side; className?: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  const [hover, setHover] = useState(false);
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
    <span ref={ref} className={cn(s.ellipsis, className)} style={{ display: "block" }} onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      {text}
      {hover && cut && ref.current && (
        <Floating anchor={ref.current} side={side} gap={8} role="tooltip" className={s.overflowTip}>
          {text}
        </Floating>
      )}
    </span>
  );
}
