import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backend, calls, emit, openApp, SESSION, shot, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const title = { name: "Vellmoor", exact: true } as const;

describe("quit handshake", () => {
  it("acknowledges at once and exits with no game running", async () => {
    const { page, context } = await openApp(h, { session: SESSION, backend: backend() });
    await page.getByRole("heading", title).waitFor();
    await emit(page, "tray-quit-requested", null);
    await page.waitForFunction(() => (window as any).__fake.callsOf("app_exit").length === 1);
    const order = await page.evaluate(() => (window as any).__fake.calls.map((c: any) => c.cmd));
    const tail = order.slice(order.indexOf("app_quit_ack"));
    expect(tail.filter((c: string) => ["app_quit_ack", "self_update_apply_on_quit", "app_exit"].includes(c))).toEqual([
      "app_quit_ack",
      "self_update_apply_on_quit",
      "app_exit",
    ]);
    await context.close();
  });

  it("asks before closing running games, and a second request opens no second dialog", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      activeGames: [
        { slug: "vellmoor", pid: 11 },
        { slug: "quorral", pid: 12 },
      ],
    });
    await page.getByRole("heading", title).waitFor();
    await emit(page, "tray-quit-requested", null);
    const dialog = page.getByRole("dialog", { name: "Fermer le launcher ?" });
    await dialog.waitFor();
    await emit(page, "tray-quit-requested", null);
    expect(await page.getByRole("dialog").count()).toBe(1);
    expect((await calls(page, "app_quit_ack")).length).toBe(2);
    const text = await dialog.innerText();
    expect(text).toContain("Les jeux Tolvan en cours seront fermés :");
    expect(text).toContain("Vellmoor");
    expect(text).toContain("Quorral");
    await shot(page, "quit-confirm");
    await dialog.getByRole("button", { name: "Quitter et fermer les jeux" }).click();
    await page.waitForFunction(() => (window as any).__fake.callsOf("app_exit").length === 1);
    expect((await calls(page, "game_kill_all")).length).toBe(1);
    expect((await calls(page, "self_update_apply_on_quit")).length).toBe(0);
    await context.close();
  });
});

describe("terms of use", () => {
  it("gates the main screen until accepted", async () => {
    const licence = {
      version: "3",
      corps: "# Conditions\n\nTu joues **loyalement** : merci.",
      sha256: "f00d",
      version_acceptee: "2",
      doit_accepter: true,
      indisponible: null,
    };
    const { page, context } = await openApp(h, { session: SESSION, backend: backend(), licence });
    const gate = page.getByRole("dialog", { name: "Conditions d'utilisation" });
    await gate.waitFor();
    expect(await gate.innerText()).toContain(
      "Version 3. En continuant, tu acceptes ces conditions. Ton acceptation est enregistrée avec sa date.",
    );
    await shot(page, "terms-gate");
    await gate.getByRole("button", { name: "J'accepte" }).click();
    await gate.waitFor({ state: "detached" });
    expect(await calls(page, "licence_accepter")).toEqual([{ version: "3", sha256: "f00d" }]);
    await context.close();
  });

  it("offers only a retry without a text, and reports a failed acceptance", async () => {
    const { page, context } = await openApp(
      h,
      {
        session: SESSION,
        backend: backend(),
        licence: { version: "3", corps: null, sha256: "f00d", doit_accepter: true, indisponible: null },
      },
      { clock: true },
    );
    const gate = page.getByRole("dialog", { name: "Conditions d'utilisation" });
    await gate.waitFor();
    expect(await gate.innerText()).toContain("Conditions d'utilisation indisponibles");
    expect(await gate.getByRole("button", { name: "J'accepte" }).count()).toBe(0);
    await page.evaluate(() => {
      const f = (window as any).__fake;
      f.state.licence = { version: "3", corps: "Texte", sha256: "f00d", doit_accepter: true };
      f.state.failures.licence_accepter = { kind: "io", message: "disque" };
    });
    await gate.getByRole("button", { name: "Réessayer" }).click();
    await gate.getByRole("button", { name: "J'accepte" }).click();
    await gate.getByText("L'acceptation n'a pas pu être enregistrée. Vérifie ta connexion, puis réessaie.").waitFor();
    await context.close();
  });
});

describe("games list placeholder and launch notices", () => {
  it("explains an empty list, and a failed one with a way back", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend({ "GET /api/v1/games": { data: [] } }),
    });
    await page.getByText("Aucun jeu n'est disponible sur ton compte pour l'instant.").waitFor();
    expect(await page.getByRole("button", { name: "Se reconnecter" }).count()).toBe(0);
    await context.close();

    const failed = await openApp(h, {
      session: SESSION,
      backend: backend({ "GET /api/v1/games": { __fail: { kind: "session_expired", message: "expirée" } } }),
    });
    await failed.page.getByText("Ta session a expiré. Clique sur « Se reconnecter ».").waitFor({ timeout: 10_000 });
    await failed.context.close();
  });

  it("turns launch notices into toasts", async () => {
    const { page, context } = await openApp(h, { session: SESSION, backend: backend() });
    await page.getByRole("heading", title).waitFor();
    await emit(page, "launch-sanitized", { total: 1, items: [{ kind: "unmanaged_file_removed" }] });
    await page.getByText("1 élément retiré du dossier de jeu. Détail dans les journaux.").waitFor();
    await emit(page, "launch-ram-clamped", { message: "Mémoire ramenée à 8 Go." });
    await page.getByText("Mémoire ramenée à 8 Go.").waitFor();
    await context.close();
  });
});
