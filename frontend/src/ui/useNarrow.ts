import { useEffect, useState } from "react";

/** The window width at or below which side panels fold or overlay the page. */
export const NARROW_MAX_WIDTH = 1100;
const QUERY = `(max-width: ${NARROW_MAX_WIDTH}px)`;

function matches(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(QUERY).matches;
}

/** Whether the window is at or below the narrow breakpoint, following resizes. */
export function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(matches);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const list = window.matchMedia(QUERY);
    const onChange = () => setNarrow(list.matches);
    onChange();
    list.addEventListener("change", onChange);
    return () => list.removeEventListener("change", onChange);
  }, []);
  return narrow;
}
