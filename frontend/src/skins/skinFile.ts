// Checks a skin file before it is sent: type, weight, then the PNG header's
// dimensions, read from the bytes so a forged header announcing a huge image
// is refused without ever being decoded; only a small image is decoded.

import { NBSP } from "../bridge/sizes";

export const SKIN_MAX_BYTES = 102_400;
export const SKIN_MAX_KIB = 100;
export const SKIN_MAX_SIDE = 128;

export const TEXT_NOT_PNG = "Le fichier doit être un PNG.";
export const TEXT_UNREADABLE = "Impossible de lire les dimensions de l’image.";

/** A size in KiB with one decimal, as the wardrobe shows it. */
export function kib(bytes: number): string {
  return (bytes / 1024).toFixed(1);
}

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
// Signature, then the IHDR chunk's length, type, width and height.
export const PNG_HEADER_BYTES = 24;

/** Width and height from a PNG's IHDR chunk, or null when the bytes do not start a PNG. */
export function readPngSize(bytes: Uint8Array): { width: number; height: number } | null {
  if (bytes.length < PNG_HEADER_BYTES) return null;
  for (let i = 0; i < SIGNATURE.length; i++) if (bytes[i] !== SIGNATURE[i]) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(8) !== 13) return null;
  if (String.fromCharCode(bytes[12], bytes[13], bytes[14], bytes[15]) !== "IHDR") return null;
  const width = view.getUint32(16);
  const height = view.getUint32(20);
  // Zero and values past 2^31 - 1 are not valid PNG dimensions.
  if (width === 0 || height === 0 || width > 0x7fffffff || height > 0x7fffffff) return null;
  return { width, height };
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/**
 * Walks the chunks after the signature: each must fit in the file and match
 * its CRC, IHDR first, at least one IDAT, up to IEND. Browsers draw a
 * truncated PNG as far as it goes, so decoding alone does not catch one.
 */
export function pngChunksIntact(bytes: Uint8Array): boolean {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = SIGNATURE.length;
  let first = true;
  let data = false;
  while (at + 12 <= bytes.length) {
    const length = view.getUint32(at);
    if (length > bytes.length - at - 12) return false;
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    if (crc32(bytes.subarray(at + 4, at + 8 + length)) !== view.getUint32(at + 8 + length)) return false;
    if (first !== (type === "IHDR")) return false;
    first = false;
    if (type === "IDAT") data = true;
    if (type === "IEND") return data;
    at += 12 + length;
  }
  return false;
}

export type Decoder = (file: Blob) => Promise<{ width: number; height: number }>;

/** Decodes the image in the page; rejects when it cannot be read. */
export const decodeInPage: Decoder = (file) =>
  new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    const done = () => URL.revokeObjectURL(url);
    img.onload = () => {
      done();
      resolve({ width: img.naturalWidth, height: img.naturalHeight });
    };
    img.onerror = () => {
      done();
      reject(new Error("undecodable"));
    };
    img.src = url;
  });

async function bytesOf(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

export type SkinCheck = { ok: true; width: number; height: number } | { ok: false; message: string };

/** Checks in order type, weight, readability and dimensions; the first failure gives its text. */
export async function checkSkinFile(file: Blob, decode: Decoder = decodeInPage): Promise<SkinCheck> {
  if (file.type !== "image/png") return { ok: false, message: TEXT_NOT_PNG };
  if (file.size > SKIN_MAX_BYTES) {
    return { ok: false, message: `Trop volumineux (${kib(file.size)}${NBSP}Ko, max ${SKIN_MAX_KIB}${NBSP}Ko).` };
  }
  let size: { width: number; height: number } | null = null;
  try {
    size = readPngSize(await bytesOf(file.slice(0, PNG_HEADER_BYTES)));
  } catch {
    size = null;
  }
  if (!size) return { ok: false, message: TEXT_UNREADABLE };
  if (size.width > SKIN_MAX_SIDE || size.height > SKIN_MAX_SIDE) {
    return {
      ok: false,
      message: `Dimensions trop grandes (${size.width}×${size.height}, max ${SKIN_MAX_SIDE}×${SKIN_MAX_SIDE}).`,
    };
  }
  // A header alone can lie: a truncated or corrupt body must still be refused.
  try {
    if (!pngChunksIntact(await bytesOf(file))) return { ok: false, message: TEXT_UNREADABLE };
    const decoded = await decode(file);
    if (decoded.width !== size.width || decoded.height !== size.height) return { ok: false, message: TEXT_UNREADABLE };
  } catch {
    return { ok: false, message: TEXT_UNREADABLE };
  }
  return { ok: true, width: size.width, height: size.height };
}

/**
 * Loads a skin texture and refuses one larger than a skin can be before
 * anything decodes its pixels: the size is known from the file's header,
 * while drawing a huge picture would hold the page for seconds.
 */
export function loadSkinImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.crossOrigin = "anonymous";
    img.onload = () => {
      if (img.naturalWidth > SKIN_MAX_SIDE || img.naturalHeight > SKIN_MAX_SIDE || img.naturalWidth === 0) {
        img.src = "";
        reject(new Error(`texture de ${img.naturalWidth}×${img.naturalHeight} refusée`));
      } else resolve(img);
    };
    img.onerror = () => reject(new Error("texture illisible"));
    img.src = url;
  });
}
