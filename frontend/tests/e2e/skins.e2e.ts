import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Locator, Page } from "playwright-core";
import { backend, calls, openApp, PROFILES, SESSION, shot, startHarness, type Harness } from "./harness";
import { dataUrl, skinPng, squarePng, type Rgb } from "../skinPng";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const KNIGHT = { face: [214, 160, 120] as Rgb, hair: [60, 30, 10] as Rgb, shirt: [200, 40, 40] as Rgb };
const RANGER = { face: [90, 200, 110] as Rgb, hair: [240, 210, 40] as Rgb, shirt: [30, 120, 60] as Rgb };
const KNIGHT_URL = "https://cdn.tolvan.test/skins/knight.png";
const RANGER_DATA = dataUrl(skinPng(RANGER));
const BASE = "/api/v1/me/profiles/p-1/skins";

const skin = (
  id: string,
  name: string | null,
  url: string,
  selected: boolean,
  extra: Record<string, unknown> = {},
) => ({
  id,
  name,
  url,
  model: "classic",
  size_bytes: 3 * 1024,
  created_at: "2026-02-03T10:00:00Z",
  selected,
  ...extra,
});

function wardrobeBackend(items: unknown[], extra: Record<string, unknown> = {}) {
  const profiles = PROFILES.map((p) =>
    p.id === "p-1" ? { ...p, metadata: { skin_url: dataUrl(skinPng(KNIGHT)) } } : p,
  );
  return backend({
    "GET /api/v1/me/profiles": { data: profiles },
    [`GET ${BASE}`]: { data: items, meta: { quota: 5 } },
    ...extra,
  });
}

async function serveKnight(page: Page) {
  // The service's textures live on another host; the viewer fetches them with CORS.
  await page.route(KNIGHT_URL, (route) =>
    route.fulfill({
      status: 200,
      contentType: "image/png",
      headers: { "Access-Control-Allow-Origin": "*" },
      body: skinPng(KNIGHT),
    }),
  );
}

async function openWardrobe(page: Page): Promise<Locator> {
  await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
  await page.getByRole("button", { name: "Apparence" }).first().click();
  const dialog = page.getByRole("dialog", { name: "LysaBuild" });
  await dialog.waitFor();
  return dialog;
}

/** The RGB at (x, y) of a face avatar canvas. */
function pixel(canvas: Locator, x: number, y: number): Promise<number[]> {
  return canvas.evaluate(
    (c: HTMLCanvasElement, [px, py]) => Array.from(c.getContext("2d")!.getImageData(px, py, 1, 1).data.slice(0, 3)),
    [x, y],
  );
}

async function choose(page: Page, name: string, mimeType: string, buffer: Buffer) {
  await page.getByTestId("skin-file").setInputFiles({ name, mimeType, buffer });
}

describe("skins wardrobe", () => {
  it("keeps three.js out of the first script and fetches it only when a viewer needs it", async () => {
    const dist = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../dist/assets");
    const scripts = readdirSync(dist).filter((f) => f.endsWith(".js"));
    const main = scripts.find((f) => f.startsWith("index-"))!;
    expect(readFileSync(join(dist, main), "utf8")).not.toContain("WebGLRenderer");
    expect(scripts.filter((f) => readFileSync(join(dist, f), "utf8").includes("WebGLRenderer"))).toEqual([
      expect.stringMatching(/^viewerEngine-/),
    ]);

    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: wardrobeBackend([skin("k", "Chevalier", KNIGHT_URL, true)]),
    });
    await serveKnight(page);
    const fetched: string[] = [];
    page.on("request", (r) => fetched.push(r.url()));
    await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
    await page.getByRole("button", { name: "Apparence" }).first().waitFor();
    expect(fetched.filter((u) => u.includes("viewerEngine"))).toEqual([]);
    await page.getByRole("button", { name: "Apparence" }).first().click();
    await page.locator('[data-viewer="ready"]').first().waitFor();
    expect(fetched.filter((u) => u.includes("viewerEngine"))).toHaveLength(1);
    await context.close();
  });

  it("shows the skin in 3D turning by itself, thumbnails still, and the face with its hat layer", async () => {
    const { page, context, errors } = await openApp(h, {
      session: SESSION,
      backend: wardrobeBackend([
        skin("k", "Chevalier", KNIGHT_URL, true),
        skin("r", null, RANGER_DATA, false, { model: "slim", size_bytes: 0 }),
      ]),
    });
    await serveKnight(page);
    const dialog = await openWardrobe(page);
    await dialog.getByText("Garde-robe · Vellmoor").waitFor();
    await dialog.getByText("Modèle standard · 3.0 Ko").waitFor();
    await dialog.getByText("2 / 5 skins utilisés").waitFor();
    await dialog.getByText("PNG · 128×128 · 100 Ko max").waitFor();
    await dialog.getByText("Mes skins sauvegardés (2)").waitFor();
    await dialog.getByText("Ajouté le 03/02/2026 · 3.0 Ko").waitFor();
    await dialog.getByTitle("Sans nom").getByText("Sans nom").waitFor();
    await dialog.getByText("En cours d’utilisation").waitFor();

    const viewers = dialog.locator('[data-viewer="ready"]');
    await expect.poll(() => viewers.count(), { timeout: 30_000 }).toBe(3);
    const main = viewers.first();
    expect(await main.boundingBox()).toMatchObject({ width: 220, height: 360 });
    const first = await main.screenshot();
    await expect.poll(async () => (await main.screenshot()).equals(first), { timeout: 10_000 }).toBe(false);
    // A thumbnail stays as drawn, even when dragged. The main viewer turns on
    // its own: once it has drawn a new frame, a turning thumbnail would have too.
    const thumb = viewers.nth(2);
    const mainMoved = async () => {
      const before = await main.screenshot();
      await expect.poll(async () => (await main.screenshot()).equals(before), { timeout: 10_000 }).toBe(false);
    };
    const t1 = await thumb.screenshot();
    await mainMoved();
    expect((await thumb.screenshot()).equals(t1)).toBe(true);
    const box = (await thumb.boundingBox())!;
    await page.mouse.move(box.x + 30, box.y + 44);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 44, { steps: 5 });
    await page.mouse.up();
    await mainMoved();
    expect((await thumb.screenshot()).equals(t1)).toBe(true);
    await shot(page, "skins-wardrobe");

    await dialog.getByRole("button", { name: "Fermer" }).click();
    await dialog.waitFor({ state: "detached" });
    const avatar = page.locator("canvas[data-skin-face]").first();
    expect(await avatar.evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([40, 40]);
    // Hat band over the two top rows of the face, the face's own colour below it.
    expect(await pixel(avatar, 20, 2)).toEqual(KNIGHT.hair);
    expect(await pixel(avatar, 2, 37)).toEqual(KNIGHT.face);
    expect(await pixel(avatar, 12, 17)).toEqual([255, 255, 255]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("checks files before sending, uploads a valid one, and selects, renames and deletes skins", async () => {
    const { page, context, errors } = await openApp(h, {
      session: SESSION,
      backend: wardrobeBackend([skin("k", "Chevalier", KNIGHT_URL, true), skin("r", "Rôdeur", RANGER_DATA, false)], {
        [`POST ${BASE}`]: { data: skin("n", "limite", RANGER_DATA, false, { size_bytes: 102_400 }) },
        [`POST ${BASE}/r/select`]: { data: { url: RANGER_DATA } },
        [`PATCH ${BASE}/r`]: { data: { name: null } },
        [`DELETE ${BASE}/n`]: null,
      }),
    });
    await serveKnight(page);
    const dialog = await openWardrobe(page);
    await dialog.getByText("Téléverser un skin").waitFor();

    const cases: Array<[string, string, Buffer, string]> = [
      [
        "photo.jpg",
        "image/jpeg",
        Buffer.from([0xff, 0xd8, 0xff, 0xe0, ...new Array(200).fill(0)]),
        "Le fichier doit être un PNG.",
      ],
      ["grand.png", "image/png", squarePng(256), "Dimensions trop grandes (256×256, max 128×128)."],
      ["lourd.png", "image/png", skinPng(RANGER, 102_401), "Trop volumineux (100.0 Ko, max 100 Ko)."],
      [
        "faux.png",
        "image/png",
        Buffer.from("pas une image, juste du texte"),
        "Impossible de lire les dimensions de l’image.",
      ],
      ["coupé.png", "image/png", skinPng(RANGER).subarray(0, 60), "Impossible de lire les dimensions de l’image."],
    ];
    for (const [name, mime, bytes, message] of cases) {
      await choose(page, name, mime, bytes);
      await dialog.getByText(message).waitFor();
    }
    expect(await calls(page, "api_request_raw_upload")).toEqual([]);

    await choose(page, "limite.png", "image/png", skinPng(RANGER, 102_400));
    await dialog.getByText("Mes skins sauvegardés (3)").waitFor();
    const [upload] = await calls(page, "api_request_raw_upload");
    expect(upload).toMatchObject({ path: `${BASE}?name=limite`, mime: "image/png", filename: "limite.png" });
    expect(Buffer.from(upload.b64 as string, "base64").length).toBe(102_400);

    // The chosen skin changes, and with it the profile's face.
    const ranger = dialog.locator('[data-skin-row="r"]');
    await ranger.getByRole("button", { name: "Utiliser" }).click();
    await ranger.getByText("En cours d’utilisation").waitFor();
    expect(await ranger.getByRole("button", { name: "Supprimer" }).count()).toBe(0);
    await dialog.locator('[data-skin-row="k"]').getByRole("button", { name: "Supprimer" }).waitFor();
    await dialog.getByText("Rôdeur", { exact: true }).first().waitFor();

    // Rename: Escape gives the name back and leaves the dialog open; spaces send null.
    await ranger.getByRole("button", { name: "Renommer" }).click();
    const input = ranger.getByRole("textbox", { name: "Nom du skin" });
    expect(await input.inputValue()).toBe("Rôdeur");
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    await input.fill("Autre");
    await input.press("Escape");
    await ranger.getByText("Rôdeur").waitFor();
    expect(await dialog.isVisible()).toBe(true);
    await ranger.getByRole("button", { name: "Renommer" }).click();
    await input.fill("   ");
    await input.press("Enter");
    await ranger.getByText("Sans nom").waitFor();
    expect((await calls(page, "api_request")).filter((c) => c.method === "PATCH")).toEqual([
      expect.objectContaining({ path: `${BASE}/r`, body: { name: null } }),
    ]);

    // Delete at once, without a confirmation.
    await dialog.locator('[data-skin-row="n"]').getByRole("button", { name: "Supprimer" }).click();
    await dialog.getByText("Mes skins sauvegardés (2)").waitFor();
    expect((await calls(page, "api_request")).filter((c) => c.method === "DELETE").map((c) => c.path)).toEqual([
      `${BASE}/n`,
    ]);
    await shot(page, "skins-wardrobe-after-actions");

    // A refused action shows the generic text in its row and changes nothing.
    await dialog.locator('[data-skin-row="k"]').getByRole("button", { name: "Supprimer" }).click();
    await dialog
      .locator('[data-skin-row="k"]')
      .getByText("Impossible d'envoyer ce skin. Réessaie dans un instant.")
      .waitFor();
    await dialog.getByText("Mes skins sauvegardés (2)").waitFor();

    await dialog.getByRole("button", { name: "Fermer" }).click();
    const avatar = page.locator("canvas[data-skin-face]").first();
    await expect.poll(() => pixel(avatar, 2, 37)).toEqual(RANGER.face);
    await shot(page, "skins-profile-faces");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("locks the upload at the quota and shows the service's own refusal", async () => {
    const five = ["a", "b", "c", "d", "e"].map((id, i) => skin(id, `Skin ${id}`, RANGER_DATA, i === 0));
    const { page, context } = await openApp(h, { session: SESSION, backend: wardrobeBackend(five) });
    const dialog = await openWardrobe(page);
    const zone = dialog.getByRole("button", { name: /Quota atteint \(5\/5\)/ });
    await zone.waitFor();
    expect(await zone.isDisabled()).toBe(true);
    expect(await zone.getAttribute("title")).toBe("Quota atteint (5/5)");
    await dialog.getByText("Supprime un skin pour en ajouter un nouveau").waitFor();
    await dialog.getByText("5 / 5 skins utilisés").waitFor();
    await shot(page, "skins-wardrobe-quota");
    await context.close();

    const refused = await openApp(h, {
      session: SESSION,
      backend: wardrobeBackend([], {
        [`POST ${BASE}`]: {
          __status: 422,
          __body: {
            type: "about:blank",
            title: "Skin refusé",
            status: 422,
            errors: { file: ["Le skin doit mesurer 64×64 ou 64×32."] },
          },
        },
      }),
    });
    const d2 = await openWardrobe(refused.page);
    await d2.getByText("Aucun skin pour l’instant.").waitFor();
    await d2.getByText("Aucun skin sélectionné. Téléverse un PNG pour commencer.").waitFor();
    await d2.locator('[data-viewer="empty"]').waitFor();
    await choose(refused.page, "petit.png", "image/png", squarePng(16));
    await d2.getByText("Le skin doit mesurer 64×64 ou 64×32.").waitFor();
    await d2.getByText("Mes skins sauvegardés (0)").waitFor();
    await refused.context.close();
  });

  it("shows a still face and the reason when the machine has no WebGL", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: wardrobeBackend([skin("r", "Rôdeur", RANGER_DATA, true)]),
    });
    await page.addInitScript(() => {
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
        return kind.startsWith("webgl") || kind === "experimental-webgl"
          ? null
          : (original as any).call(this, kind, ...rest);
      } as typeof original;
    });
    await page.reload();
    const dialog = await openWardrobe(page);
    await dialog.getByText("Aperçu 3D indisponible : WebGL n’est pas disponible ici.").waitFor();
    const still = dialog.locator('[data-viewer="failed"]').first().locator("canvas[data-skin-face]");
    await expect.poll(() => pixel(still, 4, 80)).toEqual(RANGER.face);
    await shot(page, "skins-wardrobe-no-webgl");
    await context.close();
  });

  it("says so for a game that does not handle skins", async () => {
    const games = [
      { slug: "vellmoor", name: "Vellmoor", color: "#ff7a1a", max_profiles_per_user: 3, asset_types: ["cape"] },
    ];
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: wardrobeBackend([], { "GET /api/v1/games": { data: games } }),
    });
    const dialog = await openWardrobe(page);
    await dialog.getByText("Ce jeu ne gère pas les skins côté launcher.").waitFor();
    expect(await calls(page, "api_request").then((c) => c.filter((x) => String(x.path).includes("/skins")))).toEqual(
      [],
    );
    // A press on the backdrop closes it.
    await page.mouse.click(5, 400);
    await dialog.waitFor({ state: "detached" });
    await context.close();
  });
});
