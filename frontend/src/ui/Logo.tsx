import logoUrl from "../assets/logo.svg";

export function LogoImage({ className, width }: { className?: string; width?: number }) {
  return <img src={logoUrl} alt="Tolvan" className={className} width={width} draggable={false} />;
}

/** The small brand mark used in the rail and dialog headers. */
export function LogoMark({ size = 28 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <defs>
        <linearGradient id="tolvan-mark" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#5f77ff" />
          <stop offset="1" stopColor="#9747ff" />
        </linearGradient>
      </defs>
      <rect width="32" height="32" rx="9" fill="url(#tolvan-mark)" />
      <path d="M9 10h14v3.2h-5.4V23h-3.2v-9.8H9z" fill="#fff" />
    </svg>
  );
}
