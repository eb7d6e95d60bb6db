import { useEffect, useRef } from "react";
import { cn } from "../ui/cn";
import s from "./skins.module.css";
import { SKIN_MAX_SIDE } from "./skinFile";
import { textureUrl } from "./wardrobe";

// A canvas takes colours, not custom properties: the brand's two tokens are
// read from the canvas's own style.
function fillGradient(ctx: CanvasRenderingContext2D, size: number) {
  const style = getComputedStyle(ctx.canvas);
  const from = style.getPropertyValue("--brand").trim();
  const to = style.getPropertyValue("--brand-2").trim();
  if (!from || !to) return;
  const g = ctx.createLinearGradient(0, 0, size, size);
  g.addColorStop(0, from);
  g.addColorStop(1, to);
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, size, size);
}

/**
 * The face of a skin (the 8×8 square at 8,8 with the hat layer at 40,8 over
 * it), drawn without smoothing; a gradient without a texture or when it
 * cannot be loaded.
 */
export function SkinFaceAvatar({
  url,
  size = 64,
  className,
}: {
  url?: string | null;
  size?: number;
  className?: string;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  const safe = textureUrl(url);
  useEffect(() => {
    const ctx = ref.current?.getContext("2d");
    if (!ctx) return;
    ctx.imageSmoothingEnabled = false;
    fillGradient(ctx, size);
    if (!safe) return;
    let live = true;
    const img = new Image();
    img.onload = () => {
      if (!live) return;
      // A picture larger than a skin is not drawn: decoding it would hold the page.
      if (img.naturalWidth > SKIN_MAX_SIDE || img.naturalHeight > SKIN_MAX_SIDE) {
        fillGradient(ctx, size);
        return;
      }
      ctx.imageSmoothingEnabled = false;
      ctx.clearRect(0, 0, size, size);
      ctx.drawImage(img, 8, 8, 8, 8, 0, 0, size, size);
      ctx.drawImage(img, 40, 8, 8, 8, 0, 0, size, size);
    };
    img.onerror = () => live && fillGradient(ctx, size);
    img.src = safe;
    return () => {
      live = false;
      img.onload = null;
      img.onerror = null;
    };
  }, [safe, size]);
  return (
    <canvas
      ref={ref}
      width={size}
      height={size}
      className={cn(s.face, className)}
      data-skin-face={safe ? "texture" : "none"}
      style={{ width: size, height: size }}
      aria-hidden
    />
  );
}
