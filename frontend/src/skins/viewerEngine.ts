// The 3D part of the skin viewer. Only SkinViewer3D imports it, through a
// dynamic import, so three.js stays out of the first page's script.
import { loadSkinImage } from "./skinFile";
import { SkinViewer } from "skinview3d";

export interface ViewerOptions {
  url: string;
  width: number;
  height: number;
  thumbnail: boolean;
}

export interface ViewerHandle {
  setSize: (width: number, height: number) => void;
  dispose: () => void;
}

export type ViewerFailureKind = "webgl" | "texture";

export class ViewerFailure extends Error {
  readonly kind: ViewerFailureKind;
  constructor(kind: ViewerFailureKind, cause: unknown) {
    super(`skin viewer: ${kind}: ${cause instanceof Error ? cause.message : String(cause)}`);
    this.kind = kind;
  }
}

function release(viewer: SkinViewer) {
  viewer.dispose();
  // Browsers keep a handful of WebGL contexts; give this one back at once.
  viewer.renderer.forceContextLoss();
}

/** Draws the skin on the canvas; rejects with a ViewerFailure when WebGL or the texture is missing. */
export async function createSkinViewer(canvas: HTMLCanvasElement, opts: ViewerOptions): Promise<ViewerHandle> {
  let viewer: SkinViewer;
  try {
    viewer = new SkinViewer({
      canvas,
      width: opts.width,
      height: opts.height,
      fov: 40,
      zoom: 0.85,
      // A thumbnail is drawn once, when its texture is in; WebKit would drop
      // that single frame at its next composite unless the buffer is kept.
      renderPaused: opts.thumbnail,
      preserveDrawingBuffer: opts.thumbnail,
    });
  } catch (err) {
    throw new ViewerFailure("webgl", err);
  }
  viewer.background = null;
  viewer.controls.enableZoom = false;
  viewer.controls.enablePan = false;
  viewer.controls.enableRotate = !opts.thumbnail;
  viewer.autoRotate = !opts.thumbnail;
  viewer.autoRotateSpeed = 1;
  try {
    await viewer.loadSkin(await loadSkinImage(opts.url), { model: "auto-detect" });
  } catch (err) {
    release(viewer);
    throw new ViewerFailure("texture", err);
  }
  if (opts.thumbnail) viewer.render();
  return {
    setSize: (width, height) => {
      viewer.setSize(width, height);
      if (opts.thumbnail) viewer.render();
    },
    dispose: () => release(viewer),
  };
}
