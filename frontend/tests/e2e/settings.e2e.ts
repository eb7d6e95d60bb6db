import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { backend, calls, emit, openApp, SESSION, shot, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const CHANNELS = {
  "GET /api/v1/me/launcher-channels": {
    available: [
      { slug: "stable", name: "Stable", is_default: true },
      { slug: "beta", name: "Bêta", is_default: false },
    ],
    preferred: null,
  },
  "PATCH /api/v1/me/launcher-channel-preference": { preferred: "beta" },
};

async function openSettings(page: Page) {
  await page.getByRole("button", { name: "Paramètres", exact: true }).click();
  await page.getByRole("navigation", { name: "Paramètres" }).waitFor();
}

async function entry(page: Page, name: string) {
  await page.getByRole("navigation", { name: "Paramètres" }).getByRole("button", { name }).click();
  await page.getByRole("heading", { name, exact: true }).waitFor();
}

describe("settings page", () => {
  for (const theme of ["dark", "light"] as const) {
    it(`shows every sub-page (${theme})`, async () => {
      const { page, context, errors } = await openApp(h, { session: SESSION, backend: backend(CHANNELS) }, { theme });
      await openSettings(page);
      await page.getByRole("heading", { name: "Social", exact: true }).waitFor();
      await entry(page, "Démarrage");
      expect(await page.getByRole("switch", { name: "Démarrer avec le système" }).count()).toBe(1);
      expect(await page.getByText("Fermer = réduire dans la zone de notification").count()).toBe(1);
      // Linux: no microphone page, no Windows wording.
      expect(await page.getByRole("button", { name: "Confidentialité" }).count()).toBe(0);
      await shot(page, `settings-startup-${theme}`);
      await entry(page, "Application");
      await page.getByText("On t'enverra les builds publiés sur ce canal au prochain check.").waitFor();
      await shot(page, `settings-application-${theme}`);
      await entry(page, "Diagnostics");
      await shot(page, `settings-diagnostics-${theme}`);
      await entry(page, "À propos");
      await page.getByText("Version 0.1.197").waitFor();
      expect(await page.getByText("Tolvan Launcher v0.1.197").count()).toBe(1);
      await shot(page, `settings-about-${theme}`);
      expect(errors).toEqual([]);
      await context.close();
    });
  }

  it("saves the launcher channel once, sends nothing for the one already chosen, and reports a failed check", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(CHANNELS),
      failures: { updater_check: { kind: "internal", message: "x" } },
    });
    await openSettings(page);
    await entry(page, "Application");
    const picker = page.getByRole("button", { name: "Canal préféré" });
    await picker.waitFor();
    expect(await picker.innerText()).toContain("Stable (par défaut)");
    await picker.click();
    await page.getByRole("menuitemradio", { name: "Bêta" }).click();
    await page.getByText("Préférence enregistrée").waitFor();
    const patches = (await calls(page, "api_request")).filter((c) => c.method === "PATCH");
    expect(patches).toEqual([
      expect.objectContaining({ path: "/api/v1/me/launcher-channel-preference", body: { channel: "beta" } }),
    ]);
    await picker.click();
    await page.getByRole("menuitemradio", { name: "Bêta" }).click();
    expect((await calls(page, "api_request")).filter((c) => c.method === "PATCH")).toHaveLength(1);

    await page.getByRole("button", { name: "Vérifier" }).click();
    await page
      .getByText(
        "Impossible de vérifier les mises à jour. Vérifie ta connexion, puis réessaie. Tu peux continuer à utiliser le launcher.",
      )
      .waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Fermer" }).last().click();

    await page.getByRole("button", { name: "Revoir" }).click();
    const viewer = page.getByRole("dialog");
    await viewer.getByText("Version 1, acceptée sur cet ordinateur.").waitFor();
    await shot(page, "settings-terms");
    await viewer.getByRole("button", { name: "Fermer" }).last().click();
    await context.close();
  });
});

describe("logs viewer", () => {
  const records = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      timestamp: "2026-03-02T10:00:00.042Z",
      level: i % 7 === 0 ? "WARN" : i % 11 === 0 ? "ERROR" : "INFO",
      target: i % 5 === 0 ? "" : "tolvan::download",
      message: `ligne ${i}`,
    }));

  it("polls every 2 s, follows the end only while near it, copies and clears", async () => {
    const { page, context } = await openApp(
      h,
      { session: SESSION, backend: backend(), launcherLogs: records(120) },
      { clock: true },
    );
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await openSettings(page);
    await entry(page, "Diagnostics");
    await page.getByRole("button", { name: "Voir les logs" }).click();
    const viewer = page.getByRole("dialog", { name: "Logs" });
    await viewer.getByText("ligne 119").waitFor();
    // Only the launcher tab without a game.
    expect(await viewer.getByRole("tab").count()).toBe(1);
    expect(await viewer.getByText("11:00:00.042").count()).toBeGreaterThan(0);
    const list = viewer.getByTestId("logs-list");
    const atEnd = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 2);
    expect(await atEnd()).toBe(true);
    await shot(page, "logs-viewer");

    const polls = (await calls(page, "logs_launcher")).length;
    await page.evaluate(() =>
      (window as any).__fake.state.launcherLogs.push({
        timestamp: "x",
        level: "INFO",
        target: "",
        message: "nouvelle",
      }),
    );
    await page.clock.runFor(2000);
    await viewer.getByText("nouvelle").waitFor();
    expect((await calls(page, "logs_launcher")).length).toBe(polls + 1);
    expect(await atEnd()).toBe(true);

    // Scrolled up: new lines leave the view where the player put it.
    await list.evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
    });
    await page.evaluate(() =>
      (window as any).__fake.state.launcherLogs.push({ timestamp: "x", level: "INFO", target: "", message: "encore" }),
    );
    await page.clock.runFor(2000);
    await viewer.getByText("encore").waitFor();
    expect(await list.evaluate((el) => el.scrollTop)).toBe(0);

    await viewer.getByRole("button", { name: "Copier tout" }).click();
    await page.getByText("Journaux copiés. Colle-les dans ton message au support.").waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split("\n")[0]).toBe("2026-03-02T10:00:00.042Z WARN ligne 0");
    expect(copied.split("\n")[1]).toBe("2026-03-02T10:00:00.042Z INFO tolvan::download: ligne 1");

    await viewer.getByRole("button", { name: "Vider" }).click();
    await viewer.getByText("Aucune entrée.").waitFor();
    expect(await calls(page, "logs_clear_launcher")).toHaveLength(1);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    const after = (await calls(page, "logs_launcher")).length;
    await page.clock.runFor(6000);
    expect((await calls(page, "logs_launcher")).length).toBe(after);
    await context.close();
  });

  it("opens on the game's output from the game settings", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      gameLogs: { vellmoor: [{ timestamp: "t", stream: "stderr", line: "Exception in thread main" }] },
    });
    await page.getByRole("heading", { name: "Vellmoor", exact: true }).waitFor();
    await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
    await page.getByRole("button", { name: "Logs", exact: true }).click();
    await page.getByRole("button", { name: "Voir les logs" }).click();
    const viewer = page.getByRole("dialog", { name: "Logs" });
    await viewer.getByText("Exception in thread main").waitFor();
    expect(await calls(page, "logs_game")).toEqual([{ tenant: "vellmoor" }]);
    await viewer.getByRole("tab", { name: "Launcher" }).click();
    await viewer.getByText("Aucune entrée.").waitFor();
    await context.close();
  });
});

describe("log clean-up", () => {
  const entries = [
    {
      path: "/d/logs/launcher.log.2026-01-05",
      label: "launcher.log.2026-01-05",
      bytes: 2_000_000,
      kind: "launcher",
      age_days: 12,
    },
    {
      path: "/d/games/vellmoor/stable/jvm-output.log",
      label: "stable/jvm-output.log",
      bytes: 500_000,
      kind: "game-session",
      age_days: 9,
    },
  ];

  it("asks nothing when there is nothing old", async () => {
    const { page, context } = await openApp(h, { session: SESSION, backend: backend() });
    await openSettings(page);
    await entry(page, "Diagnostics");
    await page.getByRole("button", { name: "Nettoyer…" }).click();
    await page.getByText("Rien à nettoyer : aucun journal de plus de sept jours.").waitFor();
    expect(await calls(page, "logs_cleanup_run")).toHaveLength(0);
    await context.close();
  });

  it("lists the files with their sizes, then tells what was freed and what was locked", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      cleanup: {
        scan: { entries, total_bytes: 2_500_000, freed_bytes: 0, skipped_locked: 0, skipped_other: 0 },
        run: {
          entries: [entries[0]],
          total_bytes: 2_000_000,
          freed_bytes: 2_000_000,
          skipped_locked: 1,
          skipped_other: 0,
        },
      },
    });
    await openSettings(page);
    await entry(page, "Diagnostics");
    await page.getByRole("button", { name: "Nettoyer…" }).click();
    const dialog = page.getByRole("dialog", { name: "Supprimer 2 journaux (3 Mo) ?" });
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain("Vellmoor · stable/jvm-output.log 500\u00a0ko · 9 j");
    await shot(page, "logs-cleanup-confirm");
    await dialog.getByRole("button", { name: "Supprimer" }).click();
    await page
      .getByText(
        "2 Mo libérés. 1 fichier(s) verrouillés (jeu ouvert ou antivirus), repris au prochain nettoyage. Ferme le jeu puis relance le nettoyage pour finir.",
      )
      .waitFor();
    expect(await calls(page, "logs_cleanup_run")).toHaveLength(1);
    await context.close();
  });
});

describe("crash report dialog", () => {
  const crash = {
    session_id: "s-1",
    pid: 77,
    tenant_slug: "vellmoor",
    channel: "stable",
    version: "4.2.0",
    exit_code: 137,
    reason: "crash",
  };
  const play = async (page: Page) => {
    await page.getByRole("button", { name: "Jouer" }).click();
    await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
    await emit(page, "game-exited", crash);
  };

  for (const theme of ["dark", "light"] as const) {
    it(`names an out-of-memory death and offers the game settings (${theme})`, async () => {
      const { page, context } = await openApp(
        h,
        {
          session: SESSION,
          backend: backend(),
          installStatus: { vellmoor: { installed: true, version: "4.2.0" } },
          crashReport: {
            filename: "crash-2026-03-02_11.00.00-client.txt",
            whitelisted_excerpt:
              "---- Minecraft Crash Report ----\njava.lang.OutOfMemoryError: Java heap space\n\tat a.b.C.d(C.java:1)",
            source: "crash-report",
            cause: { summary: "Un mod a planté", source: "crash-report" },
          },
        },
        { theme },
      );
      await play(page);
      const dialog = page.getByRole("dialog", { name: "Le jeu a manqué de mémoire" });
      await dialog.waitFor();
      expect(await calls(page, "crash_report_latest")).toEqual([
        expect.objectContaining({ tenant: "vellmoor", channel: "stable", version: "4.2.0" }),
      ]);
      await dialog.getByText("Détails pour le support").click();
      expect(await dialog.innerText()).toContain("137");
      await shot(page, `crash-oom-${theme}`);
      await dialog.getByRole("button", { name: "Ouvrir les réglages du jeu" }).click();
      await dialog.waitFor({ state: "detached" });
      await page.getByRole("heading", { name: "Performance", exact: false }).first().waitFor();
      await context.close();
    });
  }

  it("explains a native crash from its cause", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      installStatus: { vellmoor: { installed: true, version: "4.2.0" } },
      crashReport: {
        filename: "hs_err_pid77.log",
        whitelisted_excerpt: "# A fatal error has been detected by the Java Runtime Environment:\n# SIGSEGV (0xb)",
        source: "hs-err",
        cause: {
          summary: "Le pilote graphique a planté.",
          hint: "Mets à jour le pilote de ta carte graphique.",
          source: "hs-err",
          excerpt: "C  [libGL.so.1+0x1234]",
        },
      },
    });
    await play(page);
    const dialog = page.getByRole("dialog", { name: "Le jeu s'est fermé brutalement" });
    await dialog.getByText("Le pilote graphique a planté.").waitFor();
    expect(await dialog.getByRole("button", { name: "Ouvrir les réglages du jeu" }).count()).toBe(0);
    await dialog.getByText("Détails pour le support").click();
    expect(await dialog.innerText()).toContain("rapport Java (hs_err)");
    await shot(page, "crash-native");
    await context.close();
  });

  it("says there is no report for this attempt and keeps copy disabled, then reopens from the play page", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      installStatus: { vellmoor: { installed: true, version: "4.2.0" } },
    });
    await play(page);
    const dialog = page.getByRole("dialog", { name: "Le jeu s'est fermé brutalement" });
    await dialog.getByText("Aucun rapport pour cette tentative").waitFor();
    expect(await dialog.getByRole("button", { name: "Copier le rapport" }).isDisabled()).toBe(true);
    // The advice sends the player to what works without a report.
    const advice = await dialog.innerText();
    expect(advice).not.toMatch(/«\s*Copier le rapport/);
    expect(advice).toMatch(/«\s*Contacter le support\s*»/);
    await shot(page, "crash-no-report");
    await dialog.getByRole("button", { name: "Fermer" }).last().click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("alert").getByRole("button", { name: "Voir le rapport" }).click();
    await page.getByRole("dialog", { name: "Le jeu s'est fermé brutalement" }).waitFor();
    expect(await calls(page, "crash_report_latest")).toHaveLength(2);
    await context.close();
  });
});
