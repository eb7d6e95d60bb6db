// Small skin textures drawn by code for the wardrobe flows: a standard
// 64×64 layout whose face, hat band and shirt colours tell skins apart.
import { deflateSync } from "node:zlib";
import { crc32 } from "../src/skins/skinFile";

function chunk(type: string, data: Uint8Array): Buffer {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** An RGBA PNG; `padTo` adds an ancillary chunk so the file has exactly that many bytes. */
export function encodePng(width: number, height: number, rgba: Uint8Array, padTo?: number): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++)
    Buffer.from(rgba.subarray(y * width * 4, (y + 1) * width * 4)).copy(rows, y * (width * 4 + 1) + 1);
  const parts = [
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
  ];
  const end = chunk("IEND", new Uint8Array(0));
  if (padTo !== undefined) {
    const used = parts.reduce((n, p) => n + p.length, 0) + end.length + 12;
    if (padTo < used) throw new Error(`cannot pad a ${used}-byte PNG to ${padTo}`);
    parts.push(chunk("tlPd", new Uint8Array(padTo - used)));
  }
  return Buffer.concat([...parts, end]);
}

export type Rgb = [number, number, number];

export interface SkinColours {
  face: Rgb;
  hair: Rgb;
  shirt: Rgb;
}

/** A 64×64 skin: face with eyes, a hat band over the face's top two rows, shirt, trousers. */
export function skinPng(colours: SkinColours, padTo?: number): Buffer {
  const size = 64;
  const px = new Uint8Array(size * size * 4);
  const fill = (x0: number, y0: number, x1: number, y1: number, [r, g, b]: Rgb) => {
    for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) px.set([r, g, b, 255], (y * size + x) * 4);
  };
  fill(0, 0, 32, 16, colours.face); // head
  fill(8, 0, 16, 8, colours.hair); // top of the head
  fill(10, 11, 11, 12, [255, 255, 255]); // eyes
  fill(13, 11, 14, 12, [255, 255, 255]);
  fill(11, 14, 13, 15, [120, 40, 40]); // mouth
  fill(40, 8, 48, 10, colours.hair); // hat layer: a band over the forehead, the rest transparent
  fill(16, 16, 40, 32, colours.shirt); // body
  fill(40, 16, 56, 32, colours.shirt); // right arm
  fill(0, 16, 16, 32, [40, 50, 90]); // right leg
  fill(16, 48, 32, 64, [40, 50, 90]); // left leg
  fill(32, 48, 48, 64, colours.shirt); // left arm
  return encodePng(size, size, px, padTo);
}

export function dataUrl(png: Buffer): string {
  return `data:image/png;base64,${png.toString("base64")}`;
}

/** A plain square PNG of the given side. */
export function squarePng(side: number): Buffer {
  return encodePng(side, side, new Uint8Array(side * side * 4).fill(200));
}
