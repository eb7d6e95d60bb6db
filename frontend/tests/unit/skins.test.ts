import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkSkinFile, readPngSize, type Decoder } from "../../src/skins/skinFile";
import {
  actionErrorText,
  addedOn,
  nameFromFile,
  quotaReason,
  readQuota,
  readSkins,
  renameValue,
  sizePart,
  textureUrl,
  TEXT_ACTION_FAILED,
} from "../../src/skins/wardrobe";
import { TEXT_SKINS_FAILED, useSkinsStore } from "../../src/skins/skinsStore";
import { profilesKey, type ProfilesByTenant } from "../../src/model/profilesStore";
import { queryClient } from "../../src/model/queryClient";
import { ApiRequestError } from "../../src/api/client";
import { fake } from "../fake-bridge";
import { encodePng, skinPng, squarePng, type SkinColours } from "../skinPng";
import { withBridge, withoutBridge } from "./setup";

// jsdom's Blob has no arrayBuffer(); the page's has.
if (typeof Blob.prototype.arrayBuffer !== "function") {
  Blob.prototype.arrayBuffer = function arrayBuffer(this: Blob) {
    return new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
}

/** A PNG signature and IHDR chunk announcing the size, padded with zeros to `total` bytes: a header without a body. */
function headerOnly(width: number, height: number, total = 64): Uint8Array {
  const bytes = new Uint8Array(Math.max(total, 0));
  const head = new Uint8Array(33);
  head.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  const view = new DataView(head.buffer);
  view.setUint32(16, width);
  view.setUint32(20, height);
  head.set([8, 6, 0, 0, 0], 24);
  bytes.set(head.subarray(0, Math.min(33, bytes.length)));
  return bytes;
}

function file(bytes: Uint8Array, type = "image/png", name = "skin.png"): File {
  return new File([bytes], name, { type });
}

/** A decoder that reads what the header says, as a browser would for a sound file. */
const headerDecoder: Decoder = async (blob) => {
  const size = readPngSize(new Uint8Array(await blob.arrayBuffer()));
  if (!size) throw new Error("undecodable");
  return size;
};

const COLOURS = { face: [200, 150, 120], hair: [60, 30, 10], shirt: [200, 40, 40] } as SkinColours;
const SKIN_PNG = skinPng(COLOURS);
function flipped(bytes: Uint8Array, at: number): Uint8Array {
  const copy = new Uint8Array(bytes);
  copy[at] ^= 0xff;
  return copy;
}
const UNREADABLE = "Impossible de lire les dimensions de l’image.";

describe("skin file checks", () => {
  const JPEG = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, ...new Array(60).fill(0)]);
  it.each([
    { name: "64×64 of 3 KiB", f: file(skinPng(COLOURS, 3 * 1024)), expected: null },
    { name: "exactly 102 400 bytes", f: file(skinPng(COLOURS, 102_400)), expected: null },
    { name: "128×128 at the limit", f: file(squarePng(128)), expected: null },
    { name: "bytes after IEND", f: file(new Uint8Array([...SKIN_PNG, 1, 2, 3])), expected: null },
    {
      name: "102 401 bytes",
      f: file(skinPng(COLOURS, 102_401)),
      expected: "Trop volumineux (100.0\u00a0Ko, max 100\u00a0Ko).",
    },
    { name: "a JPEG, small", f: file(JPEG, "image/jpeg", "a.jpg"), expected: "Le fichier doit être un PNG." },
    {
      name: "a JPEG, too heavy too",
      f: file(new Uint8Array(500_000), "image/jpeg", "a.jpg"),
      expected: "Le fichier doit être un PNG.",
    },
    { name: "no type at all", f: file(SKIN_PNG, ""), expected: "Le fichier doit être un PNG." },
    { name: "JPEG bytes named .png", f: file(JPEG), expected: UNREADABLE },
    { name: "shorter than a header", f: file(SKIN_PNG.subarray(0, 20)), expected: UNREADABLE },
    { name: "empty file", f: file(new Uint8Array(0)), expected: UNREADABLE },
    {
      name: "truncated inside the image data",
      f: file(SKIN_PNG.subarray(0, SKIN_PNG.length - 30)),
      expected: UNREADABLE,
    },
    { name: "without its IEND", f: file(SKIN_PNG.subarray(0, SKIN_PNG.length - 12)), expected: UNREADABLE },
    { name: "a damaged byte in the image data", f: file(flipped(SKIN_PNG, 45)), expected: UNREADABLE },
    { name: "a header and zeros", f: file(headerOnly(64, 64, 200)), expected: UNREADABLE },
    { name: "zero width", f: file(headerOnly(0, 64)), expected: UNREADABLE },
    { name: "width past 2^31 - 1", f: file(headerOnly(0x80000000, 64)), expected: UNREADABLE },
    { name: "256×256", f: file(squarePng(256)), expected: "Dimensions trop grandes (256×256, max 128×128)." },
    {
      name: "129 wide only",
      f: file(encodePng(129, 64, new Uint8Array(129 * 64 * 4))),
      expected: "Dimensions trop grandes (129×64, max 128×128).",
    },
    {
      name: "a huge announced image",
      f: file(headerOnly(0x7fffffff, 0x7fffffff)),
      expected: "Dimensions trop grandes (2147483647×2147483647, max 128×128).",
    },
  ])("$name", async ({ f, expected }) => {
    const result = await checkSkinFile(f, headerDecoder);
    expect(result.ok ? null : result.message).toBe(expected);
  });

  it("never decodes a file refused before the decoding step", async () => {
    const decode = vi.fn(headerDecoder);
    for (const f of [
      file(headerOnly(4096, 4096)),
      file(skinPng(COLOURS, 200_000)),
      file(SKIN_PNG, "image/gif"),
      file(SKIN_PNG.subarray(0, 100)),
    ]) {
      expect((await checkSkinFile(f, decode)).ok).toBe(false);
    }
    expect(decode).not.toHaveBeenCalled();
  });

  it.each([
    { name: "a body the page cannot decode", decode: (async () => Promise.reject(new Error("x"))) as Decoder },
    {
      name: "a body that decodes to other dimensions than its header",
      decode: (async () => ({ width: 64, height: 32 })) as Decoder,
    },
  ])("refuses $name", async ({ decode }) => {
    expect(await checkSkinFile(file(SKIN_PNG), decode)).toEqual({ ok: false, message: UNREADABLE });
  });
});

describe("wardrobe texts", () => {
  it.each([
    [0, 5, null],
    [4, 5, null],
    [5, 5, "Quota atteint (5/5)"],
    [7, 5, "Quota atteint (7/5)"],
    [0, 0, "Quota atteint (0/0)"],
  ])("quota with %i of %i skins", (count, quota, expected) => {
    expect(quotaReason(count, quota)).toBe(expected);
  });

  it.each([
    ["Chevalier.png", "Chevalier"],
    ["mon.skin.final.png", "mon.skin.final"],
    ["sans-extension", "sans-extension"],
    [".png", ""],
    [`${"é".repeat(70)}.png`, "é".repeat(60)],
    [`${"😀".repeat(61)}.png`, "😀".repeat(60)],
  ])("names %s as %s", (fileName, expected) => {
    expect(nameFromFile(fileName)).toBe(expected);
  });

  it.each([
    ["  Chevalier  ", "Chevalier"],
    ["   ", null],
    ["", null],
  ])("renames %j to %j", (text, expected) => {
    expect(renameValue(text)).toBe(expected);
  });

  it.each([
    [3 * 1024, " · 3.0\u00a0Ko"],
    [102_400, " · 100.0\u00a0Ko"],
    [1536, " · 1.5\u00a0Ko"],
    [0, ""],
    [-5, ""],
    [Number.NaN, ""],
    ["2048", ""],
  ])("size part of %j", (bytes, expected) => {
    expect(sizePart(bytes)).toBe(expected);
  });

  it("dates a skin as two-digit day and month, on the player's own calendar", () => {
    // Without an offset the time is the player's own, whatever zone the tests run in.
    expect(addedOn("2026-03-05T10:00:00")).toBe("05/03/2026");
    // The backend's instants fall on the day they are where the player is
    // (already the 6th on Kiritimati, still the 5th in Paris).
    const late = new Date("2026-03-05T23:30:00Z");
    const day = (n: number) => String(n).padStart(2, "0");
    expect(addedOn("2026-03-05T23:30:00Z")).toBe(
      `${day(late.getDate())}/${day(late.getMonth() + 1)}/${late.getFullYear()}`,
    );
    expect(addedOn("pas une date")).toBe("");
    expect(addedOn(undefined)).toBe("");
  });

  const problem = (status: number, extra: Record<string, unknown> = {}) =>
    new ApiRequestError({ type: "about:blank", title: "Titre", status, ...extra });
  it.each([
    {
      name: "the first file error",
      err: problem(422, { detail: "Détail", errors: { file: ["Le skin doit faire 64×64.", "autre"] } }),
      expected: "Le skin doit faire 64×64.",
    },
    { name: "file errors even on 403", err: problem(403, { errors: { file: ["Refusé"] } }), expected: "Refusé" },
    {
      name: "the detail",
      err: problem(413, { detail: "Trop lourd pour le service." }),
      expected: "Trop lourd pour le service.",
    },
    { name: "the title without a detail", err: problem(409), expected: "Titre" },
    { name: "nothing from a 401", err: problem(401, { detail: "jeton" }), expected: TEXT_ACTION_FAILED },
    { name: "nothing from a 403", err: problem(403, { detail: "interdit" }), expected: TEXT_ACTION_FAILED },
    { name: "an empty file list", err: problem(422, { errors: { file: [] }, detail: "D" }), expected: "D" },
    {
      name: "a made-up problem",
      err: new ApiRequestError({ type: "about:blank", title: "Upload failed", status: 502 }, false),
      expected: TEXT_ACTION_FAILED,
    },
    { name: "a program error", err: { kind: "network", message: "réseau" }, expected: TEXT_ACTION_FAILED },
  ])("row error from $name", ({ err, expected }) => {
    expect(actionErrorText(err)).toBe(expected);
  });

  it.each([
    ["https://cdn.tolvan.test/skins/a.png", "https://cdn.tolvan.test/skins/a.png"],
    ["http://cdn.tolvan.test/skins/a.png", null],
    ["https://127.0.0.1:8080/a.png", null],
    ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data:image/svg+xml;base64,PHN2Zz4=", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ['data:image/png;base64,iVBOR"w0', null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["blob:https://x/1", null],
    ["/relative.png", null],
    ["", null],
    [null, null],
    [42, null],
  ])("texture address %j", (url, expected) => {
    expect(textureUrl(url)).toBe(expected);
  });

  it("keeps the list's skins and drops what is not one", () => {
    const skins = readSkins([
      {
        id: "a",
        name: "A",
        url: "https://x/a.png",
        model: "slim",
        size_bytes: 10,
        created_at: "2026-01-01T00:00:00Z",
        selected: true,
      },
      null,
      "b",
      { name: "sans id" },
      { id: 7, name: 3, selected: "yes" },
    ]);
    expect(skins.map((k) => [k.id, k.name, k.selected])).toEqual([
      ["a", "A", true],
      ["7", null, false],
    ]);
    expect(readSkins({ not: "a list" })).toEqual([]);
  });

  it.each([
    [{ quota: 8 }, 8],
    [{ quota: 0 }, 0],
    [{ quota: -1 }, 5],
    [{ quota: "8" }, 5],
    [{ quota: 2.5 }, 5],
    [undefined, 5],
  ])("quota from meta %j", (meta, expected) => {
    expect(readQuota(meta, 5)).toBe(expected);
  });
});

const SKIN = (id: string, selected = false, name: string | null = id) => ({
  id,
  name,
  url: `https://cdn.tolvan.test/skins/${id}.png`,
  model: "classic",
  size_bytes: 2048,
  created_at: "2026-02-01T10:00:00Z",
  selected,
});
const BASE = "/api/v1/me/profiles/p%2F1/skins";

describe("skins store", () => {
  const store = () => useSkinsStore.getState();
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    useSkinsStore.setState({ byProfile: {} });
    queryClient.setQueryData<ProfilesByTenant>(profilesKey("u-1"), {
      vellmoor: [{ id: "p/1", tenant: "vellmoor", username: "Lysa", metadata: { other: 1 } }],
      quorral: [{ id: "p/1", tenant: "quorral", username: "Lysa", metadata: null }],
    });
  });
  afterEach(() => withoutBridge());

  it("reads an unknown profile as an empty wardrobe of five", () => {
    withBridge();
    expect(store().getFor("nobody")).toEqual({ items: [], quota: 5, loading: false, error: null });
  });

  it("lists with the service's quota, then keeps the list when a later listing fails", async () => {
    withBridge({ backend: { [`GET ${BASE}`]: { data: [SKIN("a", true), SKIN("b")], meta: { quota: 3 } } } });
    await store().fetchFor("p/1");
    expect(store().getFor("p/1")).toMatchObject({ quota: 3, loading: false, error: null });
    expect(
      store()
        .getFor("p/1")
        .items.map((k) => k.id),
    ).toEqual(["a", "b"]);

    fake().state.backend[`GET ${BASE}`] = { __fail: { kind: "network", message: "hors ligne" } };
    await store().fetchFor("p/1");
    expect(store().getFor("p/1")).toMatchObject({ quota: 3, loading: false, error: TEXT_SKINS_FAILED });
    expect(store().getFor("p/1").items).toHaveLength(2);
    expect(console.warn).toHaveBeenCalledWith("[skins] chargement impossible", expect.anything());
  });

  it("uploads through the program with the name encoded in the query, and appends the answer", async () => {
    withBridge({ backend: { [`POST ${BASE}`]: { data: SKIN("new") } } });
    const png = file(headerOnly(64, 64, 100), "image/png", "x.png");
    const skin = await store().upload("p/1", png, "Chevalier & Dragon #2 ?");
    expect(skin.id).toBe("new");
    expect(
      store()
        .getFor("p/1")
        .items.map((k) => k.id),
    ).toEqual(["new"]);
    const [call] = fake()
      .callsOf("api_request_raw_upload")
      .map((c) => c.args);
    expect(call.path).toBe(`${BASE}?name=Chevalier%20%26%20Dragon%20%232%20%3F`);
    expect(call).toMatchObject({ mime: "image/png", filename: "x.png" });
    expect(atob(call.b64 as string).length).toBe(100);
  });

  it("sends no name field for an empty name and hands the service's refusal to the caller", async () => {
    withBridge({
      backend: {
        [`POST ${BASE}`]: {
          __status: 422,
          __body: { type: "about:blank", title: "Invalide", status: 422, errors: { file: ["Format refusé"] } },
        },
      },
    });
    const failure = await store()
      .upload("p/1", file(headerOnly(64, 64)), "")
      .catch((e) => e);
    expect(actionErrorText(failure)).toBe("Format refusé");
    expect(fake().callsOf("api_request_raw_upload")[0].args.path).toBe(BASE);
    expect(store().getFor("p/1").items).toEqual([]);
  });

  it("selects one skin, unselects the others and gives the profile its new face in every game", async () => {
    withBridge({
      backend: {
        [`GET ${BASE}`]: { data: [SKIN("a", true), SKIN("b")], meta: { quota: 5 } },
        [`POST ${BASE}/b/select`]: { data: { url: "https://cdn.tolvan.test/skins/b.png" } },
      },
    });
    await store().fetchFor("p/1");
    await store().select("p/1", "b");
    expect(
      store()
        .getFor("p/1")
        .items.map((k) => [k.id, k.selected]),
    ).toEqual([
      ["a", false],
      ["b", true],
    ]);
    const profiles = queryClient.getQueryData<ProfilesByTenant>(profilesKey("u-1"))!;
    expect(profiles.vellmoor[0].metadata).toEqual({ other: 1, skin_url: "https://cdn.tolvan.test/skins/b.png" });
    expect(profiles.quorral[0].metadata).toEqual({ skin_url: "https://cdn.tolvan.test/skins/b.png" });
  });

  it("merges a rename's answer, sends null for a blank name, and removes without touching the others", async () => {
    withBridge({
      backend: {
        [`GET ${BASE}`]: { data: [SKIN("a", true), SKIN("b")] },
        [`PATCH ${BASE}/b`]: { data: { name: null, url: 12 } },
        [`DELETE ${BASE}/b`]: null,
      },
    });
    await store().fetchFor("p/1");
    const merged = await store().rename("p/1", "b", renameValue("   "));
    expect(
      fake()
        .callsOf("api_request")
        .find((c) => c.args.method === "PATCH")?.args.body,
    ).toEqual({ name: null });
    expect(merged).toMatchObject({ id: "b", name: null, url: "https://cdn.tolvan.test/skins/b.png" });
    await store().remove("p/1", "b");
    expect(
      store()
        .getFor("p/1")
        .items.map((k) => k.id),
    ).toEqual(["a"]);
  });

  it.each(["select", "rename", "remove"] as const)("leaves the list as it was when %s fails", async (action) => {
    withBridge({ backend: { [`GET ${BASE}`]: { data: [SKIN("a", true), SKIN("b")] } } });
    await store().fetchFor("p/1");
    const before = store().getFor("p/1").items;
    const run = {
      select: () => store().select("p/1", "b"),
      rename: () => store().rename("p/1", "b", "X"),
      remove: () => store().remove("p/1", "b"),
    }[action];
    await expect(run()).rejects.toBeTruthy();
    expect(store().getFor("p/1").items).toEqual(before);
    expect(queryClient.getQueryData<ProfilesByTenant>(profilesKey("u-1"))!.vellmoor[0].metadata).toEqual({ other: 1 });
  });
});
