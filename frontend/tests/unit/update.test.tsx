import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import { resetSelfUpdateForTests, subscribeSelfUpdate, useSelfUpdateStore } from "../../src/update/selfUpdate";
import { SelfUpdatePrompt } from "../../src/update/SelfUpdatePrompt";
import { SelfUpdateBanner } from "../../src/update/SelfUpdateBanner";
import {
  formatSize,
  notesLines,
  parseNotes,
  PENDING_NOTES_KEY,
  resetUpdaterForTests,
  subscribeUpdater,
  useUpdaterStore,
} from "../../src/update/updater";
import { UpdateNotesDialog } from "../../src/update/UpdateNotesDialog";
import { holdingRestart } from "../../src/update/restartHold";
import { emptyRecord, resetInstallStateForTests, useInstallStore } from "../../src/games/installStore";
import { hideOutside } from "../../src/ui/modalLayers";

const STAGED = { available: true, version: "0.2.0", notes: "- mieux", mandatory: false, staged: true };

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const mounted: Array<{ unmount: () => void }> = [];

function mountPrompt() {
  const view = render(createElement("div", null, createElement(SelfUpdatePrompt), createElement(SelfUpdateBanner)));
  mounted.push(view);
  return view;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetSelfUpdateForTests();
  resetUpdaterForTests();
});
afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount();
  vi.useRealTimers();
  withoutBridge();
  document.body.innerHTML = "";
});

describe("automatic restart of a staged update", () => {
  it("waits for the game to end and the player to be idle 60 s, then counts down from 10 and applies", async () => {
    withBridge({ selfUpdate: STAGED, activeGames: [{ slug: "vellmoor", pid: 1 }], idleSeconds: 75 });
    const view = mountPrompt();
    await advance(0);
    expect(view.container.textContent).not.toContain("Redémarrage automatique");
    expect(fake().callsOf("user_idle_seconds")).toHaveLength(0);
    expect(view.container.textContent).toContain("Ferme ton jeu d’abord");

    fake().state.activeGames = [];
    await advance(20_000);
    expect(view.container.textContent).toContain("Redémarrage automatique dans 10s pour appliquer la mise à jour.");
    expect(view.container.textContent).toContain("Mise à jour prête (v0.2.0)");
    for (let s = 9; s >= 1; s--) {
      await advance(1_000);
      expect(view.container.textContent, `after ${10 - s} s`).toContain(`dans ${s}s`);
    }
    expect(fake().callsOf("self_update_apply")).toHaveLength(0);
    await advance(1_000);
    expect(fake().callsOf("self_update_apply")).toHaveLength(1);
  });

  it("a tick that comes late (a busy or hidden window) shows the seconds left, and the restart keeps its time", async () => {
    withBridge({ selfUpdate: STAGED, idleSeconds: 300 });
    const view = mountPrompt();
    await advance(0);
    expect(view.container.textContent).toContain("Redémarrage automatique dans 10s");
    // Four seconds pass with no timer run, as in a throttled window.
    vi.setSystemTime(Date.now() + 4_000);
    await advance(1_000);
    expect(view.container.textContent).toContain("Redémarrage automatique dans 5s");
    await advance(4_000);
    expect(fake().callsOf("self_update_apply")).toHaveLength(0);
    await advance(1_000);
    expect(fake().callsOf("self_update_apply")).toHaveLength(1);
  });

  describe("long work holds the restart like a running game", () => {
    // Each case starts the work and answers how to end it.
    const cases: Array<[string, () => () => void]> = [
      [
        "a game install",
        () => {
          useInstallStore.setState({ currentInstall: "vellmoor" });
          return () => useInstallStore.setState({ currentInstall: null });
        },
      ],
      [
        "a second install whose progress still runs",
        () => {
          useInstallStore.setState({ byGame: { vellmoor: { ...emptyRecord(), progress: 40 } } });
          return () => useInstallStore.setState({ byGame: { vellmoor: { ...emptyRecord(), installed: true } } });
        },
      ],
      [
        "a repair before launch",
        () => {
          useInstallStore.setState({ launchingSet: new Set(["vellmoor"]) });
          return () => useInstallStore.setState({ launchingSet: new Set() });
        },
      ],
      [
        "a games-folder move or a legacy import",
        () => {
          let finish!: () => void;
          void holdingRestart(() => new Promise<void>((resolve) => (finish = resolve)));
          return () => finish();
        },
      ],
    ];
    afterEach(() => resetInstallStateForTests());

    it.each(cases)("%s: no countdown while it runs, one once it ends", async (_name, start) => {
      withBridge({ selfUpdate: STAGED, idleSeconds: 300 });
      const end = start();
      const view = mountPrompt();
      await advance(0);
      await advance(60_000);
      expect(view.container.textContent).not.toContain("Redémarrage automatique");
      expect(fake().callsOf("self_update_apply")).toHaveLength(0);
      end();
      await advance(20_000);
      expect(view.container.textContent).toContain("Redémarrage automatique dans 10s");
    });

    it.each(cases)("%s begun during the countdown stops it before the restart", async (_name, start) => {
      withBridge({ selfUpdate: STAGED, idleSeconds: 300 });
      const view = mountPrompt();
      await advance(0);
      expect(view.container.textContent).toContain("Redémarrage automatique dans 10s");
      const end = start();
      for (let i = 0; i < 10; i++) await advance(1_000);
      expect(fake().callsOf("self_update_apply")).toHaveLength(0);
      expect(view.container.textContent).not.toContain("Redémarrage automatique");
      end();
      await advance(20_000);
      expect(view.container.textContent).toContain("Redémarrage automatique dans 10s");
    });
  });

  it("runs no countdown whose buttons a modal layer puts out of reach", async () => {
    withBridge({ selfUpdate: STAGED, idleSeconds: 300 });
    const gate = document.createElement("div");
    gate.setAttribute("role", "dialog");
    document.body.appendChild(gate);
    let closeGate = hideOutside(gate);
    const view = mountPrompt();
    await advance(0);
    await advance(60_000);
    expect(fake().callsOf("game_list_active").length).toBeGreaterThanOrEqual(3);
    expect(view.container.textContent).not.toContain("Redémarrage automatique");

    // The layer gone, the next check starts it; a layer opening then drops it.
    closeGate();
    await advance(20_000);
    expect(view.container.textContent).toContain("Redémarrage automatique dans 10s");
    closeGate = hideOutside(gate);
    await advance(0);
    expect(view.container.textContent).not.toContain("Redémarrage automatique");
    await advance(30_000);
    expect(fake().callsOf("self_update_apply")).toHaveLength(0);
    closeGate();
  });

  it("an active player gets no countdown", async () => {
    withBridge({ selfUpdate: STAGED, idleSeconds: 59 });
    const view = mountPrompt();
    await advance(0);
    await advance(60_000);
    expect(fake().callsOf("user_idle_seconds").length).toBeGreaterThanOrEqual(3);
    expect(view.container.textContent).not.toContain("Redémarrage automatique");
  });

  it("« Plus tard » defers 90 minutes; a refused restart defers 5 minutes", async () => {
    withBridge({ selfUpdate: STAGED, idleSeconds: 300, selfUpdateApply: false });
    const view = mountPrompt();
    await advance(0);
    const later = [...view.container.querySelectorAll("button")].find((b) => b.textContent === "Plus tard")!;
    act(() => later.click());
    expect(view.container.textContent).not.toContain("Redémarrage automatique");
    await advance(89 * 60_000);
    expect(view.container.textContent).not.toContain("Redémarrage automatique");
    await advance(2 * 60_000);
    expect(view.container.textContent).toContain("Redémarrage automatique");

    const now = [...view.container.querySelectorAll("[role=status] button")].find(
      (b) => b.textContent === "Redémarrer maintenant",
    )!;
    await act(async () => now.click());
    await advance(0);
    expect(fake().callsOf("self_update_apply")).toHaveLength(1);
    expect(view.container.textContent).not.toContain("Redémarrage automatique");
    await advance(4 * 60_000);
    expect(view.container.textContent).not.toContain("Redémarrage automatique");
    await advance(60_000);
    expect(view.container.textContent).toContain("Redémarrage automatique");
  });

  it("a mandatory update blocks the window and retries every 15 s while refused, with no toast and no banner", async () => {
    withBridge({ selfUpdate: { ...STAGED, mandatory: true }, idleSeconds: 300, selfUpdateApply: false });
    const view = mountPrompt();
    await advance(0);
    const notice = view.container.querySelector("[role=alertdialog]");
    expect(notice?.textContent).toContain("Mise à jour requise");
    expect(notice?.textContent).toContain("La version 0.2.0 est obligatoire pour continuer.");
    expect(notice?.textContent).toContain("(jamais pendant une partie en cours).");
    expect(notice?.querySelector("button")).toBeNull();
    expect(fake().callsOf("self_update_apply")).toHaveLength(1);
    await advance(14_999);
    expect(fake().callsOf("self_update_apply")).toHaveLength(1);
    await advance(1);
    expect(fake().callsOf("self_update_apply")).toHaveLength(2);
    await advance(30_000);
    expect(fake().callsOf("self_update_apply")).toHaveLength(4);
    expect(view.container.querySelector("[role=status]")).toBeNull();
    expect(fake().callsOf("user_idle_seconds")).toHaveLength(0);
  });

  it("the banner says an update is being prepared, without a button, until it is staged", async () => {
    withBridge({ selfUpdate: { ...STAGED, staged: false } });
    const view = mountPrompt();
    await advance(0);
    expect(view.container.textContent).toContain("Une mise à jour est en cours de préparation…");
    expect(view.container.querySelector("button")).toBeNull();
  });
});

describe("self-update-status", () => {
  it("notifies once when the update becomes staged, only without focus", async () => {
    withBridge();
    subscribeSelfUpdate();
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    fake().emit("self-update-status", STAGED);
    await advance(0);
    expect(fake().callsOf("plugin:notification|notify")).toHaveLength(0);
    useSelfUpdateStore.setState({ staged: false });
    focus.mockReturnValue(false);
    fake().emit("self-update-status", STAGED);
    fake().emit("self-update-status", STAGED);
    await advance(0);
    const sent = fake().callsOf("plugin:notification|notify");
    expect(sent).toHaveLength(1);
    expect(sent[0].args).toEqual({
      options: {
        title: "Mise à jour Tolvan Launcher",
        body: "Version 0.2.0 prête, redémarrage à la prochaine occasion.",
      },
    });
  });
});

describe("launcher update store", () => {
  it("progress: a total of 0 gives 0, never above 99 before installing, 100 once installing", async () => {
    withBridge();
    subscribeUpdater();
    useUpdaterStore.setState({ phase: "dl" });
    const cases: Array<[number, number | null, number]> = [
      [500, 0, 0],
      [500, null, 0],
      [250, 1000, 25],
      [999, 1000, 99],
      [1000, 1000, 99],
    ];
    for (const [downloaded, total, progress] of cases) {
      fake().emit("updater-progress", { downloaded, total });
      expect(useUpdaterStore.getState().progress, `${downloaded}/${total}`).toBe(progress);
    }
    fake().emit("updater-installing", { downloaded: 1000 });
    expect(useUpdaterStore.getState()).toMatchObject({ phase: "apply", progress: 100, speedMbps: 0 });
  });

  it("a user check during a download does nothing; a failed boot check shows nothing; a failed user check shows the error", async () => {
    withBridge({ failures: { updater_check: { kind: "network", message: "hors ligne" } } });
    useUpdaterStore.setState({ phase: "dl" });
    await useUpdaterStore.getState().triggerCheck("user");
    expect(fake().callsOf("updater_check")).toHaveLength(0);
    useUpdaterStore.setState({ phase: null });
    await useUpdaterStore.getState().triggerCheck("boot");
    expect(useUpdaterStore.getState().phase).toBeNull();
    await useUpdaterStore.getState().triggerCheck("user");
    expect(useUpdaterStore.getState()).toMatchObject({ phase: "err", errorKind: "check" });
  });

  it("an install stores the pending notes; a failed install gives the download page wording", async () => {
    withBridge({
      updaterCheck: { available: true, version: "0.2.0", notes: "- a" },
      failures: { updater_install: { kind: "network" } },
    });
    await useUpdaterStore.getState().triggerCheck("user");
    expect(useUpdaterStore.getState()).toMatchObject({ phase: "found", version: "0.2.0", available: true });
    await useUpdaterStore.getState().startInstall();
    expect(JSON.parse(window.localStorage.getItem(PENDING_NOTES_KEY)!)).toEqual({ version: "0.2.0", notes: "- a" });
    expect(useUpdaterStore.getState().phase).toBe("err");
    expect(useUpdaterStore.getState().error).toMatch(
      /^Réessaie\. Si ça recommence, télécharge la dernière version sur .+\.$/,
    );
    // The download's last events may arrive after the refusal (a package whose
    // signature fails is refused right after its last chunk): the error stays.
    subscribeUpdater();
    fake().emit("updater-progress", { downloaded: 10, total: 10 });
    fake().emit("updater-installing", { downloaded: 10 });
    expect(useUpdaterStore.getState()).toMatchObject({ phase: "err", errorKind: "install" });
  });

  it("a failed install is told in the words of what happened", async () => {
    const signature =
      "Tolvan n'a pas pu vérifier que les fichiers de cette version viennent bien de nous, alors on a tout arrêté.";
    const cases = [
      {
        name: "a refused package signature",
        failure: { kind: "invalid_signature", message: signature },
        text: signature,
      },
      { name: "a cut download", failure: { kind: "network", message: "network error: cut" }, text: /^Réessaie\./ },
    ];
    for (const c of cases) {
      resetUpdaterForTests();
      withBridge({ updaterCheck: { available: true, version: "0.2.0" }, failures: { updater_install: c.failure } });
      await useUpdaterStore.getState().triggerCheck("user");
      await useUpdaterStore.getState().startInstall();
      expect(useUpdaterStore.getState(), c.name).toMatchObject({ phase: "err", errorKind: "install" });
      expect(useUpdaterStore.getState().error, c.name).toMatch(c.text);
    }
  });

  it("parses notes into titles and items", () => {
    expect(
      parseNotes(
        "## Nouveautés\n- Plus rapide\n  au démarrage\n* Moins de bugs\n**Corrections**\ntexte libre\nsuite\n#pas un titre",
      ),
    ).toEqual([
      { kind: "title", text: "Nouveautés" },
      { kind: "item", text: "Plus rapide au démarrage" },
      { kind: "item", text: "Moins de bugs" },
      { kind: "title", text: "Corrections" },
      { kind: "item", text: "texte libre suite #pas un titre" },
    ]);
    expect(notesLines("- a\n\n *  b \nc\n**gras**")).toEqual(["a", "b", "c", "**gras**"]);
    expect(formatSize(1_048_576 * 12.34)).toBe("12.3\u00a0Mo");
    expect(formatSize(1_048_576 * 1536)).toBe("1.5\u00a0Go");
  });
});

describe("notes after the restart", () => {
  it("shows the notes of the running version, removes an entry for another one", async () => {
    withBridge({
      launcherVersion: "0.2.0",
      settings: { [PENDING_NOTES_KEY]: JSON.stringify({ version: "0.2.0", notes: "- Plus rapide\n* Moins de bugs" }) },
    });
    render(createElement(UpdateNotesDialog));
    await advance(0);
    expect(document.body.textContent).toContain("Mise à jour installée");
    expect([...document.body.querySelectorAll("li")].map((l) => l.textContent)).toEqual([
      "Plus rapide",
      "Moins de bugs",
    ]);
    const go = [...document.body.querySelectorAll("button")].find((b) => b.textContent === "Continuer")!;
    act(() => go.click());
    expect(window.localStorage.getItem(PENDING_NOTES_KEY)).toBeNull();

    withBridge({
      launcherVersion: "0.1.197",
      settings: { [PENDING_NOTES_KEY]: JSON.stringify({ version: "0.2.0", notes: "" }) },
    });
    render(createElement(UpdateNotesDialog));
    await advance(0);
    expect(document.body.textContent).not.toContain("Mise à jour installée");
    expect(window.localStorage.getItem(PENDING_NOTES_KEY)).toBeNull();
  });
});

describe("the update dialog", () => {
  it("names the found version once, and its size when known", async () => {
    const { UpdateDialog } = await import("../../src/update/UpdateDialog");
    const meta = () => document.body.querySelector("h2")?.nextElementSibling?.textContent;
    const versions = () => document.body.textContent?.split("0.1.198").length ?? 0;
    useUpdaterStore.setState({
      phase: "found",
      version: "0.1.198",
      notes: "- mieux",
      available: true,
      sizeBytes: null,
    });
    const view = render(createElement(UpdateDialog));
    mounted.push(view);
    expect(document.body.querySelector("h2")?.textContent).toBe("Version 0.1.198");
    expect(versions()).toBe(2);
    act(() => useUpdaterStore.setState({ sizeBytes: 12.5 * 1_048_576 }));
    expect(meta()).toBe("12.5\u00a0Mo");
    expect(versions()).toBe(2);
  });

  it.each([
    {
      name: "size and speed known",
      state: { downloadedBytes: 12.3 * 1_048_576, sizeBytes: 45.6 * 1_048_576, speedMbps: 2.1 },
      line: "12.3_/_45.6_Mo · 2.1_Mo/s · 16s restantes",
    },
    {
      name: "size unknown",
      state: { downloadedBytes: 3 * 1_048_576, sizeBytes: null, speedMbps: 1.5 },
      line: "3.0_Mo · 1.5_Mo/s",
    },
    {
      name: "no speed yet",
      state: { downloadedBytes: 0, sizeBytes: 45.6 * 1_048_576, speedMbps: 0 },
      line: "0.0_/_45.6_Mo",
    },
  ])("writes the download line with its units held: $name", async ({ state, line }) => {
    const { UpdateDialog } = await import("../../src/update/UpdateDialog");
    useUpdaterStore.setState({ phase: "dl", version: "0.1.198", progress: 10, ...state });
    const view = render(createElement(UpdateDialog));
    mounted.push(view);
    const text = document.body.querySelector("[data-testid=update-download-line]")?.textContent;
    expect(text).toBe(line.replaceAll("_", "\u00a0"));
  });

  it("says why an install or a first start failed, and offers « Réessayer » only where it can mend it", async () => {
    const { UpdateDialog } = await import("../../src/update/UpdateDialog");
    const doesNotStart = "La mise à jour n'a pas pu s'installer : la version 0.2.0 ne démarre pas (code 127)";
    const cases = [
      {
        name: "a version that cannot start here",
        failure: { kind: "runtime", code: "update_does_not_start", message: doesNotStart },
        text: doesNotStart,
        retry: false,
      },
      {
        name: "a full disk",
        failure: { kind: "runtime", message: "Ton disque est plein." },
        text: "Ton disque est plein.",
        retry: true,
      },
      { name: "a cut download", failure: { kind: "network", message: "coupé" }, text: "Réessaie.", retry: true },
    ];
    for (const c of cases) {
      resetUpdaterForTests();
      withBridge({
        updaterCheck: { available: true, version: "0.2.0", notes: null },
        failures: { updater_install: c.failure },
      });
      await useUpdaterStore.getState().triggerCheck("user");
      await useUpdaterStore.getState().startInstall();
      const view = render(createElement(UpdateDialog));
      expect(document.body.textContent, c.name).toContain(c.text);
      expect(document.body.textContent?.includes("Réessayer"), c.name).toBe(c.retry);
      view.unmount();
    }

    // The start after a version that did not open its window: the dialog
    // says so at boot, and the boot check waits.
    resetUpdaterForTests();
    const undone = "La version 0.2.0 ne démarre pas (le programme s'est arrêté sur le signal 11)";
    withBridge({
      trialFailure: { version: "0.2.0", message: undone, retry: false },
      updaterCheck: { available: true, version: "0.2.0", notes: null },
    });
    expect(await useUpdaterStore.getState().showTrialFailure()).toBe(true);
    const view = render(createElement(UpdateDialog));
    mounted.push(view);
    expect(document.body.textContent).toContain("La mise à jour n'a pas pu s'installer");
    expect(document.body.textContent).toContain(undone);
    expect(document.body.textContent).not.toContain("Réessayer");
    expect(fake().callsOf("updater_check")).toHaveLength(0);
  });
});
