import { useEffect, useState } from "react";
import s from "./ui.module.css";
import { firstLetter } from "./letter";

export type Presence = "online" | "away" | "dnd" | "offline";

export function avatarLetter(letter?: string | null): string {
  return firstLetter(letter) ?? "T";
}

export function Avatar({
  size = 32,
  letter,
  src,
  square,
  status,
}: {
  size?: number;
  letter?: string | null;
  src?: string | null;
  square?: boolean;
  status?: Presence | null;
}) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  const radius = square ? Math.max(4, Math.round(size * 0.22)) : "50%";
  const dot = Math.max(8, size * 0.27);
  return (
    <span
      className={s.avatar}
      data-avatar=""
      style={{ width: size, height: size, borderRadius: radius, fontSize: Math.round(size * 0.42) }}
    >
      {/* The name beside it is what is read; the letter only repeats it. */}
      {src && !failed ? (
        <img src={src} alt="" onError={() => setFailed(true)} draggable={false} />
      ) : (
        <span aria-hidden="true">{avatarLetter(letter)}</span>
      )}
      {status && <span className={s.statusDot} data-status={status} style={{ width: dot, height: dot }} />}
    </span>
  );
}
