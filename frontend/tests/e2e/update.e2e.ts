import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backend, calls, emit, openApp, SESSION, shot, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const STAGED = { available: true, version: "0.2.0", notes: "- Plus rapide", mandatory: false, staged: true };
const NOTES =
  "## Nouveautés\n- Démarrage plus rapide\n- Mises à jour signées\n**Corrections**\n* Le panneau des amis ne clignote plus";

describe("launcher updates", () => {
  it("a staged update: banner, countdown once idle, « Plus tard », then a refused restart", async () => {
    const { page, context, errors } = await openApp(
      h,
      { session: SESSION, backend: backend(), selfUpdate: STAGED, idleSeconds: 120 },
      { clock: true },
    );
    const banner = page.getByText("Mise à jour prête (v0.2.0), redémarre pour l'appliquer.");
    await banner.waitFor();
    const toast = page.getByRole("status").filter({ hasText: "Redémarrage automatique dans" });
    await toast.waitFor();
    // The page's clock also runs on its own: compare, do not expect an exact second.
    const seconds = async () =>
      Number(/dans (\d+)s pour appliquer la mise à jour\./.exec(await toast.innerText())?.[1]);
    const first = await seconds();
    expect(first).toBeLessThanOrEqual(10);
    await page.clock.runFor(3000);
    // The last tick's frame may come after runFor answers.
    await expect.poll(seconds, { timeout: 2000 }).toBeLessThanOrEqual(first - 3);
    await shot(page, "self-update-countdown");
    await toast.getByRole("button", { name: "Plus tard" }).click();
    expect(await toast.count()).toBe(0);
    await page.clock.runFor(60_000);
    expect(await toast.count()).toBe(0);
    await page.getByRole("button", { name: "Redémarrer maintenant" }).click();
    await page.waitForFunction(() => (window as any).__fake.callsOf("self_update_apply").length === 1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the « Mise à jour prête » card moves nothing under the pointer when the download ends", async () => {
    for (const size of [
      { width: 1280, height: 800 },
      { width: 720, height: 500 },
    ]) {
      const { page, context } = await openApp(
        h,
        {
          session: SESSION,
          backend: backend(),
          installStatus: { vellmoor: { installed: true, version: "4.2.0" } },
        },
        size,
      );
      const play = page.getByRole("button", { name: "Jouer" });
      await play.waitFor();
      const before = await play.boundingBox();
      await emit(page, "self-update-status", { ...STAGED, staged: false });
      await page.getByText("Une mise à jour est en cours de préparation…").waitFor();
      expect(await play.boundingBox(), `${size.width}x${size.height}, preparing`).toEqual(before);
      await emit(page, "self-update-status", STAGED);
      const card = page.getByRole("status").filter({ hasText: "Mise à jour prête (v0.2.0)" });
      await card.getByRole("button", { name: "Redémarrer maintenant" }).waitFor();
      expect(await play.boundingBox(), `${size.width}x${size.height}, staged`).toEqual(before);
      // The card covers no part of the main button.
      const box = (await card.boundingBox())!;
      const overlaps =
        box.x < before!.x + before!.width &&
        before!.x < box.x + box.width &&
        box.y < before!.y + before!.height &&
        before!.y < box.y + box.height;
      expect(overlaps, `${size.width}x${size.height}`).toBe(false);
      // Drawn in the corner, it comes after the page in the Tab order too.
      const afterMain = await card.evaluate(
        (el) => !!(document.querySelector("main")!.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING),
      );
      expect(afterMain).toBe(true);
      await shot(page, `self-update-card-${size.width}`);
      await context.close();
    }
  });

  it("no countdown runs under the terms gate; once they are accepted, its buttons answer", async () => {
    const { page, context, errors } = await openApp(
      h,
      {
        session: SESSION,
        backend: backend(),
        selfUpdate: STAGED,
        idleSeconds: 120,
        licence: { version: "2", corps: "Texte.", sha256: "abc", doit_accepter: true, indisponible: null },
      },
      { clock: true },
    );
    const gate = page.getByRole("dialog", { name: "Conditions d'utilisation" });
    await gate.waitFor();
    await page.waitForFunction(() => (window as any).__fake.callsOf("self_update_status").length > 0);
    await page.clock.runFor(60_000);
    const checks = (await calls(page, "game_list_active")).length;
    expect(checks).toBeGreaterThanOrEqual(3);
    const toast = page.getByRole("status").filter({ hasText: "Redémarrage automatique dans" });
    expect(await toast.count()).toBe(0);
    await page.clock.runFor(10_000);
    expect(await calls(page, "self_update_apply")).toEqual([]);

    await gate.getByRole("button", { name: "J'accepte" }).click();
    await gate.waitFor({ state: "detached" });
    await page.clock.runFor(20_000);
    await toast.waitFor();
    // A real click reaches the toast's buttons.
    await toast.getByRole("button", { name: "Plus tard" }).click();
    expect(await toast.count()).toBe(0);
    await page.clock.runFor(15_000);
    expect(await calls(page, "self_update_apply")).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a mandatory update blocks the window and retries every 15 s", async () => {
    const { page, context } = await openApp(
      h,
      { session: SESSION, backend: backend(), selfUpdate: { ...STAGED, mandatory: true } },
      { clock: true },
    );
    const notice = page.getByRole("alertdialog", { name: "Mise à jour requise" });
    await notice.waitFor();
    await notice.getByText("Installation…").waitFor();
    expect(await page.getByText("redémarre pour l'appliquer").count()).toBe(0);
    await shot(page, "self-update-mandatory");
    const before = (await calls(page, "self_update_apply")).length;
    await page.clock.runFor(15_000);
    await page.waitForFunction((n) => (window as any).__fake.callsOf("self_update_apply").length === n + 1, before);
    await context.close();
  });

  it("the update dialog: found with its notes, download progress, installed; the rail shows a dot", async () => {
    const { page, context, errors } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      updaterCheck: { available: true, version: "0.2.0", notes: NOTES },
      hold: { updater_install: 1 },
    });
    // The boot check finds it and offers it; « Plus tard » leaves the rail's dot.
    const dialog = page.getByRole("dialog");
    await dialog.getByText("NOUVELLE VERSION DISPONIBLE").waitFor();
    await dialog.getByText("Mises à jour signées").waitFor();
    await shot(page, "launcher-update-found");
    await dialog.getByRole("button", { name: "Plus tard" }).click();
    expect(await dialog.count()).toBe(0);
    // The dot is spoken as the settings button's description.
    const settings = page.getByRole("button", { name: "Paramètres", exact: true });
    await expect
      .poll(() =>
        settings.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent),
      )
      .toBe("Mise à jour disponible");
    await settings.click();
    await page.getByRole("navigation", { name: "Paramètres" }).getByRole("button", { name: "Application" }).click();
    await page.getByRole("button", { name: "Vérifier" }).click();
    await dialog.getByText("NOUVELLE VERSION DISPONIBLE").waitFor();
    await dialog.getByRole("button", { name: /Télécharger et installer/ }).click();
    await dialog.getByText("Téléchargement de la version 0.2.0").waitFor();
    await emit(page, "updater-progress", { downloaded: 3 * 1_048_576, total: 12 * 1_048_576 });
    await dialog.getByText("25%").waitFor();
    await emit(page, "updater-progress", { downloaded: 6 * 1_048_576, total: 12 * 1_048_576 });
    await dialog.getByText("50%").waitFor();
    expect(await dialog.innerText()).toContain("6.0\u00a0/\u00a012.0\u00a0Mo");
    await shot(page, "launcher-update-download");
    await emit(page, "updater-installing", { downloaded: 12 * 1_048_576 });
    await dialog.getByText("Mise à jour installée").waitFor();
    await shot(page, "launcher-update-installed");
    const pending = await page.evaluate(() => window.localStorage.getItem("tolvan.pending_update_notes"));
    expect(JSON.parse(pending!)).toEqual({ version: "0.2.0", notes: NOTES });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("after the restart the notes of the running version are shown once", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      launcherVersion: "0.2.0",
      settings: { "tolvan.pending_update_notes": JSON.stringify({ version: "0.2.0", notes: NOTES }) },
    });
    const dialog = page.getByRole("dialog", { name: "Mise à jour installée" });
    await dialog.getByText("Quoi de neuf").waitFor();
    await shot(page, "launcher-update-notes");
    await dialog.getByRole("button", { name: "Continuer" }).click();
    expect(await page.evaluate(() => window.localStorage.getItem("tolvan.pending_update_notes"))).toBeNull();
    await context.close();
  });
});
