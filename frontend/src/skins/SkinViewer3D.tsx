import { useEffect, useRef, useState } from "react";
import s from "./skins.module.css";
import { cn } from "../ui/cn";
import { SkinFaceAvatar } from "./SkinFaceAvatar";
import { textureUrl } from "./wardrobe";
import type { ViewerHandle } from "./viewerEngine";

type Engine = typeof import("./viewerEngine");
let engine: Promise<Engine> | null = null;

/** The 3D engine's script, fetched the first time a viewer needs it and kept. */
export function loadViewerEngine(): Promise<Engine> {
  engine ??= import("./viewerEngine").catch((err) => {
    // A failed fetch may succeed later: let the next viewer try again.
    engine = null;
    throw err;
  });
  return engine;
}

export const TEXT_NO_WEBGL = "Aperçu 3D indisponible : WebGL n’est pas disponible ici.";
export const TEXT_BAD_TEXTURE = "Aperçu 3D indisponible : la texture n’a pas pu être chargée.";
export const TEXT_NO_ENGINE = "Aperçu 3D indisponible : le module 3D n’a pas pu être chargé.";

function failureText(err: unknown): string {
  const kind = (err as { kind?: unknown } | null)?.kind;
  if (kind === "webgl") return TEXT_NO_WEBGL;
  if (kind === "texture") return TEXT_BAD_TEXTURE;
  return TEXT_NO_ENGINE;
}

interface ViewerProps {
  url?: string | null;
  width?: number;
  height?: number;
  className?: string;
  thumbnail?: boolean;
}

/** A turning 3D model dressed with the skin; a still face with the reason when 3D cannot be shown. */
export function SkinViewer3D({ url, width = 220, height = 360, className, thumbnail = false }: ViewerProps) {
  const safe = textureUrl(url);
  if (!safe) return <div className={cn(s.viewerBox, className)} style={{ width, height }} data-viewer="empty" />;
  return <LiveViewer key={safe} url={safe} width={width} height={height} className={className} thumbnail={thumbnail} />;
}

function LiveViewer({
  url,
  width,
  height,
  className,
  thumbnail,
}: Required<Omit<ViewerProps, "className">> & { url: string; className?: string }) {
  const hostRef = useRef<HTMLDivElement>(null);
  const handleRef = useRef<ViewerHandle | null>(null);
  const size = useRef({ width, height });
  size.current = { width, height };
  const [state, setState] = useState<{ phase: "loading" | "ready" } | { phase: "failed"; reason: string }>({
    phase: "loading",
  });

  useEffect(() => {
    let live = true;
    setState({ phase: "loading" });
    // Each viewer gets a canvas of its own: a disposed viewer gives its WebGL
    // context back, which would leave a reused canvas without one.
    const canvas = document.createElement("canvas");
    canvas.className = s.viewerCanvas;
    hostRef.current?.prepend(canvas);
    loadViewerEngine()
      .then((e) => (live ? e.createSkinViewer(canvas, { url, ...size.current, thumbnail }) : null))
      .then((handle) => {
        if (!handle) return;
        if (!live) return handle.dispose();
        handleRef.current = handle;
        setState({ phase: "ready" });
      })
      .catch((err) => {
        if (!live) return;
        console.warn("[skins] aperçu 3D indisponible", err);
        setState({ phase: "failed", reason: failureText(err) });
      });
    return () => {
      live = false;
      handleRef.current?.dispose();
      handleRef.current = null;
      canvas.remove();
    };
  }, [url, thumbnail]);

  useEffect(() => handleRef.current?.setSize(width, height), [width, height]);

  const failed = state.phase === "failed" ? state.reason : null;
  return (
    <div
      ref={hostRef}
      className={cn(s.viewerBox, className)}
      style={{ width, height }}
      data-viewer={state.phase}
      title={failed ?? undefined}
    >
      {failed && (
        <div className={s.viewerFallback}>
          <SkinFaceAvatar
            url={url}
            size={Math.max(16, Math.floor(Math.min(width, height) * (thumbnail ? 0.6 : 0.4)))}
          />
          {!thumbnail && <p className={s.viewerReason}>{failed}</p>}
        </div>
      )}
    </div>
  );
}
