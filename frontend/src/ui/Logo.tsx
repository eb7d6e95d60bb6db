import { useId } from "react";
import logoUrl from "../assets/logo.svg";
import s from "./ui.module.css";

export function LogoImage({ className, width }: { className?: string; width?: number }) {
  return <img src={logoUrl} alt="Tolvan" className={className} width={width} draggable={false} />;
}

/**
 * The logo drawn in the page, its word in the text colour, so it reads in
 * either theme without recolouring the brand mark.
 */
export function LogoWordmark({ className }: { className?: string }) {
  // Each drawing's gradient has an id of its own: two logos on a page must not share one.
  const gradient = `tolvan-wordmark-${useId().replace(/:/g, "")}`;
  return (
    <svg className={className} viewBox="0 0 240 64" role="img" aria-label="Tolvan">
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" className={s.logoFrom} />
          <stop offset="1" className={s.logoTo} />
        </linearGradient>
      </defs>
      <rect x="2" y="6" width="52" height="52" rx="15" fill={`url(#${gradient})`} />
      <path d="M15 20h26v6H31v18h-6V26H15z" className={s.logoLetter} />
      <text
        x="68"
        y="44"
        fontFamily="Inter, sans-serif"
        fontSize="30"
        fontWeight="800"
        letterSpacing="-1"
        fill="currentColor"
      >
        Tolvan
      </text>
    </svg>
  );
}

/** The small brand mark used in the rail and dialog headers. */
export function LogoMark({ size = 28 }: { size?: number }) {
  const gradient = `tolvan-mark-${useId().replace(/:/g, "")}`;
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" className={s.logoFrom} />
          <stop offset="1" className={s.logoTo} />
        </linearGradient>
      </defs>
      <rect width="32" height="32" rx="9" fill={`url(#${gradient})`} />
      <path d="M9 10h14v3.2h-5.4V23h-3.2v-9.8H9z" className={s.logoLetter} />
    </svg>
  );
}
