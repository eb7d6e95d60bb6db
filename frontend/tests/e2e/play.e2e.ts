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
const progress = (current: number, total: number, stage = "downloading") => ({
  stage,
  current,
  total,
  current_file: "client.jar",
  tenant: "vellmoor",
  channel: "stable",
});

describe("play page", () => {
  it("installs with progress, speed and remaining time, then offers Jouer", async () => {
    const { page, context, errors } = await openApp(
      h,
      {
        session: SESSION,
        backend: backend(),
        installStatus: { vellmoor: { installed: false, manifest_size_bytes: 1_500_000_000 } },
      },
      { clock: true },
    );
    await page.getByRole("heading", title).waitFor();
    const install = page.getByRole("button", { name: "Installer · 1.5 Go" });
    await install.waitFor();
    await shot(page, "play-not-installed");
    await install.click();
    expect(await calls(page, "game_install")).toEqual([{ tenant: "vellmoor", channel: "stable" }]);

    // Hold the page's time still so the speed samples are exactly 1 s apart.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    await emit(page, "game-install-progress", progress(0, 1_000_000_000));
    await page.clock.runFor(1000);
    await emit(page, "game-install-progress", progress(100_000_000, 1_000_000_000));
    await page.clock.runFor(1000);
    await emit(page, "game-install-progress", progress(200_000_000, 1_000_000_000));
    const head = page.getByTestId("progress-head");
    await head.waitFor();
    // 100 MB/s smoothed, 800 MB left.
    expect(await head.innerText()).toBe("Téléchargement… 20% · 100.0\u00a0Mo/s · temps restant 8\u00a0s");
    await shot(page, "play-progress");

    // The verification once the download's ticks have stopped for a second
    // (a "verifying" report between ticks is part of the download).
    await page.clock.runFor(1000);
    await emit(page, "game-install-progress", progress(1_000_000_000, 1_000_000_000, "verifying"));
    expect(await head.innerText()).toBe("Vérification… 99%");
    await page.evaluate(() => {
      (window as any).__fake.state.installStatus.vellmoor = { installed: true };
    });
    await emit(page, "game-install-progress", {
      stage: "done",
      current: 1,
      total: 1,
      tenant: "vellmoor",
      channel: "stable",
    });
    await page.getByRole("button", { name: "Jouer" }).waitFor();
    expect(await page.getByText("À jour · en tant que LysaBuild").count()).toBe(1);
    await shot(page, "play-ready");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("stalls after 30 s without progress on the page clock", async () => {
    const { page, context } = await openApp(
      h,
      { session: SESSION, backend: backend(), installStatus: { vellmoor: { installed: false } } },
      { clock: true },
    );
    await page.getByRole("button", { name: "Installer" }).click();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    await emit(page, "game-install-progress", progress(10, 100));
    await page.clock.runFor(29_000);
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.clock.runFor(1_500);
    await page.getByText("Téléchargement bloqué").waitFor();
    await page.getByRole("button", { name: "Réessayer" }).waitFor();
    await shot(page, "play-install-error");
    await context.close();
  });

  it("launches with the memory settings, shows the launch screen and ends on a crash", async () => {
    const { page, context } = await openApp(
      h,
      {
        session: SESSION,
        backend: backend(),
        installStatus: { vellmoor: { installed: true, version: "4.2.0" } },
        hold: { game_launch: 1 },
        settings: { "tolvan.settings.game.vellmoor": JSON.stringify({ ramMinGb: 3, ramMaxGb: 6 }) },
      },
      { clock: true },
    );
    await page.getByRole("button", { name: "Jouer" }).click();
    const splash = page.getByRole("dialog", { name: "Lancement de Vellmoor" });
    await splash.waitFor();
    expect(await calls(page, "game_launch")).toEqual([
      { tenant: "vellmoor", channel: "stable", profileId: "p-1", ramMinMb: 3072, ramMaxMb: 6144, dockName: "Vellmoor" },
    ]);
    expect(await splash.innerText()).toContain("Stable · 4.2.0");
    await shot(page, "play-launch-screen");

    await page.evaluate(() => (window as any).__fake.release("game_launch", { session_id: "s-1", pid: 77 }));
    await splash.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
    await emit(page, "game-window-ready", { tenant_slug: "vellmoor" });
    await page.getByRole("button", { name: "En jeu" }).waitFor();
    await shot(page, "play-running");

    await emit(page, "game-exited", {
      session_id: "s-1",
      pid: 77,
      tenant_slug: "vellmoor",
      channel: "stable",
      version: "4.2.0",
      exit_code: 134,
      reason: "crash",
    });
    // The report opens over the page and holds it until it is closed; the card stays behind it.
    const report = page.getByRole("dialog", { name: "Le jeu s'est fermé brutalement" });
    await report.waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    await report.getByRole("button", { name: "Fermer", exact: true }).last().click();
    await report.waitFor({ state: "detached" });
    const card = page.getByRole("alert");
    await card.waitFor();
    const text = await card.innerText();
    expect(text).toContain("Le jeu s'est fermé brutalement");
    expect(text).toContain("Code pour le support : 134");
    await card.getByRole("button", { name: "Voir le rapport" }).waitFor();
    await shot(page, "play-crash");
    await context.close();
  });

  it("fires the jvm watchdog on the page clock; its stale twin does nothing", async () => {
    const { page, context } = await openApp(
      h,
      {
        session: SESSION,
        backend: backend(),
        installStatus: { vellmoor: { installed: true } },
        hold: { game_launch: 1 },
      },
      { clock: true },
    );
    await page.getByRole("button", { name: "Jouer" }).click();
    await page.getByRole("dialog", { name: "Lancement de Vellmoor" }).waitFor();
    await page.clock.runFor(180_500);
    await page.getByText("Le jeu met trop de temps à démarrer").waitFor();
    // A late answer still marks the game running, and the cap of the first launch stays quiet.
    await page.evaluate(() => (window as any).__fake.release("game_launch", { session_id: "s", pid: 1 }));
    await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
    await page.clock.runFor(7_200_000);
    expect(await page.getByText("Lancement trop long").count()).toBe(0);
    await context.close();
  });

  // Asking for reduced motion changes nothing here: the dot pulses as it always has.
  it.each(["no-preference", "reduce"] as const)(
    "pulses the players-online dot only while the window is in use (reduced motion: %s)",
    async (motion) => {
      const { page, context, errors } = await openApp(
        h,
        { session: SESSION, backend: backend(), installStatus: { vellmoor: { installed: true } } },
        { clock: true },
      );
      await page.emulateMedia({ reducedMotion: motion });
      const pill = page.getByTestId("players-online");
      await pill.waitFor();
      const dot = async () =>
        pill.evaluate((el) => {
          const d = el.querySelector(".dot-pulse")!;
          return { running: d.getAnimations().length, opacity: getComputedStyle(d).opacity };
        });
      const window = (event: "focus" | "blur") => page.evaluate((e) => dispatchEvent(new FocusEvent(e)), event);
      await window("focus");
      expect((await dot()).running).toBe(1);
      // In the background, then in front untouched for two minutes: still, at full opacity.
      await window("blur");
      expect(await dot()).toEqual({ running: 0, opacity: "1" });
      await window("focus");
      expect((await dot()).running).toBe(1);
      await page.clock.runFor(120_000);
      expect(await dot()).toEqual({ running: 0, opacity: "1" });
      await page.mouse.move(200, 200);
      expect((await dot()).running).toBe(1);
      expect(errors).toEqual([]);
      await context.close();
    },
  );
});

describe("rail, branches, profiles and memory", () => {
  it("switches games, shows branch badges and stores the chosen branch", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      installStatus: { vellmoor: { installed: true } },
    });
    await page.getByRole("heading", title).waitFor();
    await page.getByRole("button", { name: "Branche" }).click();
    const options = page.getByRole("menuitemradio");
    expect(await options.allInnerTexts()).toEqual([expect.stringContaining("STABLE"), expect.stringContaining("BETA")]);
    await page.getByRole("menuitemradio", { name: /Beta/ }).click();
    expect(await page.evaluate(() => localStorage.getItem("tolvan.selected_branch"))).toBe('{"vellmoor":"beta"}');
    await page.waitForFunction(() =>
      (window as any).__fake.callsOf("game_install_status").some((c: any) => c.args.channel === "beta"),
    );

    await page.getByRole("button", { name: "QUO — Quorral", exact: true }).click();
    await page.getByRole("heading", { name: "Quorral", exact: true }).waitFor();
    await page.getByText("56 joueurs en ligne").waitFor();
    await page.getByText("Pas d'actualité pour le moment").waitFor();
    // A single branch: no selector.
    expect(await page.getByRole("button", { name: "Branche" }).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("tolvan.selected_game"))).toBe("quorral");
    await context.close();
  });

  it("shows the no-profile panel for a game without profile", async () => {
    const onlyVellmoor = {
      data: [
        { id: "p-1", tenant: "vellmoor", username: "LysaBuild", created_at: "2025-11-03T10:00:00Z", archived_at: null },
      ],
    };
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend({ "GET /api/v1/me/profiles": onlyVellmoor }),
    });
    await page.getByRole("button", { name: "QUO — Quorral", exact: true }).click();
    await page.getByText("Aucun profil sur Quorral").waitFor();
    await page.getByRole("button", { name: "Rafraîchir la liste" }).waitFor();
    await shot(page, "play-no-profile");
    await context.close();
  });

  it("takes a migration's profile only when it is one of the player's profiles for that game", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      installStatus: { vellmoor: { installed: true } },
    });
    await page.getByRole("heading", title).waitFor();
    const activeFor = (tenant: string) =>
      page.evaluate((t) => JSON.parse(localStorage.getItem("tolvan.active_profile_by_tenant") ?? "{}")[t], tenant);
    await page.waitForFunction(
      () => JSON.parse(localStorage.getItem("tolvan.active_profile_by_tenant") ?? "{}").vellmoor === "p-1",
    );
    // Any page can open tolvan://migrate/done with the ids it likes.
    for (const [name, tenant, id] of [
      ["an id the backend never listed", "vellmoor", "p-foreign"],
      ["the player's profile of another game", "vellmoor", "p-3"],
      ["a game the player has no profile on", "nulgarde", "p-1"],
    ]) {
      // Either the refusal is logged or the id was stored (the fault).
      const settled = Promise.race([
        page.waitForEvent("console", (m) => m.text().includes("[profiles] active profile refused")),
        page.waitForFunction(
          ([t, i]) => JSON.parse(localStorage.getItem("tolvan.active_profile_by_tenant") ?? "{}")[t] === i,
          [tenant, id] as const,
        ),
      ]);
      await emit(page, "migrate-done", { status: "success", tenant, profile_id: id, username: "x" });
      await settled;
      expect(await activeFor("vellmoor"), name).toBe("p-1");
      expect(await activeFor("nulgarde"), name).toBeUndefined();
    }
    await emit(page, "migrate-done", { status: "success", tenant: "vellmoor", profile_id: "p-2", username: "LysaPvP" });
    await page.waitForFunction(
      () => JSON.parse(localStorage.getItem("tolvan.active_profile_by_tenant") ?? "{}").vellmoor === "p-2",
    );
    await context.close();
  });

  it("bounds the memory sliders by the machine budget and launches with the chosen maximum", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      installStatus: { vellmoor: { installed: true } },
      ramBudget: { totalMb: 16384, reserveMb: 3072, minAllowedMb: 1024, maxAllowedMb: 12288 },
    });
    await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
    await page.getByRole("button", { name: "Performance" }).click();
    const max = page.getByLabel("RAM maximum");
    await max.waitFor({ state: "attached" });
    expect([await max.getAttribute("min"), await max.getAttribute("max")]).toEqual(["2", "12"]);
    await max.fill("10");
    await page.getByText("10 Go · recommandé pour Vellmoor : 6 Go").waitFor();
    await page
      .getByText(
        "Plafond 12 Go : 3 Go restent au système, au launcher et à la part hors-tas du jeu (natives, code compilé), qui ne compte pas dans le Xmx.",
      )
      .waitFor();
    await shot(page, "game-settings-performance");
    await page.getByRole("button", { name: "Retour au jeu" }).click();
    await page.getByRole("button", { name: "Jouer" }).click();
    await page.waitForFunction(() => (window as any).__fake.callsOf("game_launch").length === 1);
    expect((await calls(page, "game_launch"))[0]).toMatchObject({ ramMinMb: 2048, ramMaxMb: 10240 });
    await context.close();
  });
});
