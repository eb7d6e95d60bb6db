import { useEffect, useRef } from "react";
import { useFocusTrap, useModalMark } from "./focusTrap";
import s from "./ui.module.css";
import { Icon } from "./icons";
import { Tooltip } from "./Tooltip";
import { openExternal } from "../platform/links";

// A name for the saved copy, taken from the address's last segment: decoded,
// then reduced to letters, digits, ".", "_" and "-" with no leading dot, so
// what an address says can never name a folder or a hidden file.
export function viewerFileName(src: string, kind: "gif" | "image", fileName?: string): string {
  const fallback = kind === "gif" ? "media.gif" : "media.png";
  let name = fileName ?? "";
  if (!name) {
    let path = src;
    try {
      path = new URL(src, "http://x").pathname;
    } catch {
      /* keep the raw text */
    }
    name = path.split("/").pop() ?? "";
    try {
      name = decodeURIComponent(name);
    } catch {
      /* keep it encoded */
    }
  }
  name = name.split(/[\\/]/).pop() ?? "";
  name = name
    .replace(/[^A-Za-z0-9._-]/g, "_")
    .replace(/^[._-]+/, "")
    .slice(0, 100);
  return name.includes(".") && !name.endsWith(".") ? name : fallback;
}

export function ImageViewer({
  src,
  address = src,
  kind,
  fileName,
  onClose,
}: {
  /** What the viewer draws and saves. */
  src: string;
  /** The image's own address, for the browser and the file name (default: src). */
  address?: string;
  kind: "gif" | "image";
  fileName?: string;
  onClose: () => void;
}) {
  const layer = useRef<HTMLDivElement>(null);
  useFocusTrap(layer, true);
  useModalMark(true, layer);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  const download = () => {
    const a = document.createElement("a");
    a.href = src;
    a.download = viewerFileName(address, kind, fileName);
    a.click();
  };
  return (
    <div
      ref={layer}
      tabIndex={-1}
      role="dialog"
      aria-modal="true"
      aria-label={`Visionneuse ${kind === "gif" ? "GIF" : "image"}`}
      className={s.viewer}
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <div className={s.viewerBar}>
        <Tooltip label="Télécharger" side="bottom">
          <button type="button" aria-label="Télécharger" onClick={download}>
            <Icon name="download" />
          </button>
        </Tooltip>
        <Tooltip label="Ouvrir dans le navigateur" side="bottom">
          <button type="button" aria-label="Ouvrir dans le navigateur" onClick={() => void openExternal(address)}>
            <Icon name="external" />
          </button>
        </Tooltip>
        <Tooltip label="Fermer (Esc)" side="bottom">
          <button type="button" aria-label="Fermer" onClick={onClose}>
            <Icon name="close" />
          </button>
        </Tooltip>
      </div>
      <img src={src} alt="" draggable={false} />
    </div>
  );
}
