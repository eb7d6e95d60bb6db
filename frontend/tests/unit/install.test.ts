import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  LAUNCH_CAP_MS,
  LAUNCH_IDLE_MS,
  LAUNCH_JVM_MS,
  NO_PROGRESS_MS,
  onGameExited,
  onInstallProgress,
  emptyRecord,
  onUpdateStatusChanged,
  resetInstallStateForTests,
  subscribeInstallEvents,
  useInstallStore,
} from "../../src/games/installStore";
import { useBanNoticeStore } from "../../src/auth/banNotice";
import { progressHead } from "../../src/games/progressText";
import { installationState } from "../../src/games/GameSettingsPage";
import { updateAppSettings, updateGameSettings } from "../../src/model/settings";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

const store = () => useInstallStore.getState();
const rec = (slug = "vellmoor") => store().byGame[slug];
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  withBridge({ installStatus: { vellmoor: { installed: true, version: "4.2.0" } } });
  resetInstallStateForTests();
  useBanNoticeStore.getState().forgetAll();
});
afterEach(() => {
  resetInstallStateForTests();
  vi.useRealTimers();
  withoutBridge();
});

describe("install progress", () => {
  it("credits the named game, caps the percentage at 99 and never lowers the bytes", async () => {
    void store().startInstall("vellmoor", "stable");
    await flush();
    expect(fake().callsOf("game_install")[0].args).toEqual({ tenant: "vellmoor", channel: "stable" });
    // A progress event naming another game goes to that game, not to the running install.
    onInstallProgress({ stage: "downloading", current: 10, total: 100, tenant: "quorral", channel: "stable" }, 1000);
    expect(rec("vellmoor").progress).toBe(0);
    expect(rec("quorral").progress).toBe(10);

    const steps: Array<[number, number, number | null]> = [
      [500, 1000, 50],
      [400, 1000, 50], // lower bytes are ignored within one install
      [999, 1000, 99],
      [1000, 1000, 99],
      [5, 0, null], // unknown total
    ];
    for (const [current, total, pct] of steps) {
      onInstallProgress({ stage: "verifying", current, total }, 2000);
      expect(rec().progress).toBe(pct);
    }
    onInstallProgress({ stage: "resolving", current: 10, total: 1000, current_file: "Runtime Java" }, 3000);
    expect(rec()).toMatchObject({ progress_bytes: 10, progress: 1, current_file: "Runtime Java" });
  });

  it("starts the game's download at its own bytes after the Java runtime's, and a new install at its own", () => {
    useInstallStore.setState({ currentInstall: "vellmoor" });
    // The build's size is known from the install status: the runtime's 40 MB
    // and the game's 80 MB share one bar.
    useInstallStore.setState((st) => ({
      byGame: { ...st.byGame, vellmoor: { ...emptyRecord(), buildBytesByChannel: { stable: 80_000_000 } } },
    }));
    const java = { current_file: "Runtime Java", total: 40_000_000 };
    onInstallProgress({ stage: "resolving", current: 0, ...java }, 1000);
    onInstallProgress({ stage: "downloading", current: 38_000_000, ...java }, 2000);
    onInstallProgress({ stage: "extracting", current: 40_000_000, ...java }, 3000);
    expect(rec().progress).toBe(33);
    const game = (current: number, t: number) =>
      onInstallProgress(
        { stage: "downloading", current, total: 80_000_000, current_file: "libs/a.jar", tenant: "vellmoor" },
        t,
      );
    game(4_000_000, 4000);
    expect(rec()).toMatchObject({ progress: 36, progress_bytes: 4_000_000 });
    game(3_000_000, 4100); // within one download the bytes never go back
    expect(rec().progress).toBe(36);
    game(60_000_000, 5000);
    expect(rec().progress).toBe(83);
    onInstallProgress({ stage: "done", total: 80_000_000 }, 6000);
    // The same build again (installed anew after an uninstall): the old bytes are not a floor.
    game(8_000_000, 7000);
    expect(rec().progress).toBe(10);
  });

  it("smooths the speed, skips samples under 250 ms and clears it after a 5 s gap", () => {
    useInstallStore.setState({ currentInstall: "vellmoor" });
    const at = (t: number, bytes: number) =>
      onInstallProgress({ stage: "downloading", current: bytes, total: 10_000_000 }, t);
    at(1000, 0);
    expect(rec().speed_bps).toBeNull();
    at(2000, 1_000_000);
    expect(rec().speed_bps).toBe(1_000_000);
    at(2100, 1_500_000); // too close: unchanged
    expect(rec().speed_bps).toBe(1_000_000);
    at(3000, 3_000_000); // 2 MB over 1 s
    expect(rec().speed_bps).toBeCloseTo(0.7 * 1_000_000 + 0.3 * 2_000_000);
    at(9000, 4_000_000);
    expect(rec().speed_bps).toBeNull();
    // A verification once the ticks have stopped for a second.
    onInstallProgress({ stage: "verifying", current: 4_000_000, total: 10_000_000 }, 10_000);
    expect(rec().speed_bps).toBeNull();
  });

  it("reads files started and ended between a download's ticks as the download, with its speed", () => {
    useInstallStore.setState({ currentInstall: "vellmoor" });
    const event = (stage: string, t: number, bytes: number) =>
      onInstallProgress({ stage, current: bytes, total: 100_000_000, current_file: `f${t}` }, t);
    // Byte ticks every 100 ms, the small files' starts and ends in between.
    for (let t = 1000; t <= 3000; t += 100) {
      event("downloading", t, t * 10_000);
      event("verifying", t + 30, t * 10_000 + 5_000);
      event("verifying", t + 60, t * 10_000 + 9_000);
      expect(rec().stage).toBe("downloading");
    }
    expect(rec().speed_bps).toBeGreaterThan(9_000_000);
    expect(progressHead(rec())).toMatch(/^Téléchargement… \d+% · [\d.]+\u00a0Mo\/s · temps restant /);
    // The ticks stopped: what follows is a verification.
    event("verifying", 4100, 30_100_000);
    expect(rec().stage).toBe("verifying");
    expect(rec().speed_bps).toBeNull();
  });

  it("keeps retry counts only while retrying", () => {
    useInstallStore.setState({ currentInstall: "vellmoor" });
    onInstallProgress({
      stage: "retrying",
      current: 1,
      total: 10,
      current_file: "a.jar",
      retry_attempt: 2,
      retry_max: 5,
    });
    expect(rec().retry).toEqual({ attempt: 2, max: 5 });
    onInstallProgress({ stage: "downloading", current: 2, total: 10 });
    expect(rec().retry).toBeNull();
  });

  it("ends on done, on error with its presentation, and silently on cancel", async () => {
    const done = store().startInstall("vellmoor");
    await flush();
    onInstallProgress({ stage: "done", current: 1, total: 1 });
    await done;
    expect(rec()).toMatchObject({ installed: true, progress: null, stage: "done" });
    expect(store().currentInstall).toBeNull();

    const failed = store().startInstall("vellmoor");
    await flush();
    onInstallProgress({
      stage: "error",
      current: 0,
      total: 1,
      error: { kind: "io", io: "disk_full", message: "Plus de place." },
    });
    await failed;
    expect(rec().error).toMatchObject({ title: "Disque plein", detail: "Plus de place." });

    const silent = store().startInstall("vellmoor");
    await flush();
    onInstallProgress({ stage: "error", current: 0, total: 1, error: { kind: "cancelled", message: "" } });
    await silent;
    expect(rec()).toMatchObject({ error: null, stage: null, progress: null });

    const bare = store().startInstall("vellmoor");
    await flush();
    onInstallProgress({ stage: "error", current: 0, total: 1 });
    await bare;
    expect(rec().error?.detail).toBe("Le téléchargement s'est arrêté sans donner de raison. Réessaie.");
  });

  it("fails with the stalled error after 30 s without progress, each event restarting the wait", async () => {
    const ended = store().startInstall("vellmoor");
    await flush();
    await vi.advanceTimersByTimeAsync(NO_PROGRESS_MS - 1);
    onInstallProgress({ stage: "downloading", current: 1, total: 10 }, Date.now());
    await vi.advanceTimersByTimeAsync(NO_PROGRESS_MS - 1);
    expect(rec().error).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await ended;
    expect(rec().error).toMatchObject({ title: "Téléchargement bloqué", kind: "network" });
    expect(store().currentInstall).toBeNull();
  });

  it("appends the current file to a refused install and clears the progress", async () => {
    fake().state.failures.game_install = { kind: "io", io: "file_busy", message: "Fichier ouvert ailleurs." };
    useInstallStore.setState({
      byGame: {
        vellmoor: { ...(await import("../../src/games/installStore")).emptyRecord(), current_file: "client.jar" },
      },
    });
    await store().startInstall("vellmoor");
    expect(rec()).toMatchObject({
      progress: null,
      error: { title: "Fichier utilisé", detail: "Fichier ouvert ailleurs. (fichier : client.jar)" },
    });
  });
});

describe("launch", () => {
  it("sends game_launch with memory in MB from the game's settings, then marks the game starting", async () => {
    updateAppSettings({ defaultRamMinGb: 2, defaultRamMaxGb: 4 });
    updateGameSettings("vellmoor", { ramMaxGb: 6 });
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    expect(fake().callsOf("game_launch")[0].args).toEqual({
      tenant: "vellmoor",
      channel: "stable",
      profileId: "p-1",
      ramMinMb: 2048,
      ramMaxMb: 6144,
      dockName: "Vellmoor",
    });
    expect(store().runningSet.has("vellmoor")).toBe(true);
    expect(store().startingSet.has("vellmoor")).toBe(true);
    expect(store().launchingSet.has("vellmoor")).toBe(false);
    // Playing again while it runs does nothing.
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    expect(fake().callsOf("game_launch")).toHaveLength(1);
  });

  it("the launch's own disk pass leaves no progress behind, whether the game starts or fails", async () => {
    // The launch's preparation reports progress without a final "done".
    for (const failure of [null, { kind: "internal", message: "Refusé" }]) {
      resetInstallStateForTests();
      const tick = () =>
        onInstallProgress({
          tenant: "vellmoor",
          channel: "stable",
          stage: "verifying",
          current: 99,
          total: 100,
          current_file: "client.jar",
        });
      if (failure) {
        // A refused launch answers at once: its pass reported before.
        fake().state.failures.game_launch = failure;
        tick();
        await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
      } else {
        fake().hold("game_launch");
        const launch = store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
        await flush();
        tick();
        expect(rec().progress).toBe(99);
        fake().release("game_launch", { session_id: "s", pid: 1 });
        await launch;
      }
      expect(rec(), JSON.stringify(failure)).toMatchObject({ progress: null, current_file: null, retry: null });
      expect(rec().stage, JSON.stringify(failure)).not.toBe("verifying");
    }
  });

  it("passes a join target, without a null port", async () => {
    await store().startLaunch("vellmoor", "stable", "p-1", "", { host: "play.example", port: null }, "Vellmoor");
    expect(fake().callsOf("game_launch")[0].args).toMatchObject({ joinServerHost: "play.example" });
    expect(fake().callsOf("game_launch")[0].args).not.toHaveProperty("joinServerPort");
  });

  it("installs first when the game is missing, and stops when the install fails", async () => {
    fake().state.installStatus.vellmoor = { installed: false };
    const launch = store().startLaunch("vellmoor", "beta", "p-1", "4.3.0", null, "Vellmoor");
    await flush();
    expect(fake().callsOf("game_install")[0].args).toEqual({ tenant: "vellmoor", channel: "beta" });
    expect(store().launchingSet.has("vellmoor")).toBe(true);
    onInstallProgress({
      stage: "error",
      current: 0,
      total: 1,
      error: { kind: "network", transport: "cut", message: "Coupé" },
    });
    await launch;
    expect(fake().callsOf("game_launch")).toHaveLength(0);
    expect(store().launchingSet.has("vellmoor")).toBe(false);
    expect(rec().error?.title).toBe("Connexion coupée");
  });

  it("a failed pre-launch status check still launches", async () => {
    fake().state.failures.game_install_status = { kind: "internal", message: "x" };
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    expect(fake().callsOf("game_launch")).toHaveLength(1);
  });

  it("game-exited before the launch answer keeps the game out of the running set", async () => {
    fake().hold("game_launch");
    const launch = store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    await flush();
    expect(store().launching).toBe("vellmoor");
    onGameExited({ tenant_slug: "vellmoor", exit_code: 0, reason: "clean" });
    fake().release("game_launch", { session_id: "s", pid: 1 });
    await launch;
    expect(store().runningSet.has("vellmoor")).toBe(false);
    expect(store().launching).toBeNull();
  });

  it("opens the ban notice on account_banned, and later launches reopen it without asking", async () => {
    fake().state.failures.game_launch = {
      kind: "account_banned",
      message: "Suspendu",
      ban: { reason: "Triche avérée" },
    };
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    expect(useBanNoticeStore.getState().notice?.reason).toBe("Triche avérée");
    expect(rec().error).toBeNull();
    useBanNoticeStore.getState().dismiss();
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    expect(fake().callsOf("game_launch")).toHaveLength(1);
    expect(useBanNoticeStore.getState().notice).not.toBeNull();
  });

  it("a crash exit offers the report with the crash texts; a clean exit shows nothing", async () => {
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    onGameExited({
      tenant_slug: "vellmoor",
      channel: "stable",
      version: "4.2.0",
      exit_code: 1073807364,
      reason: "crash",
    });
    expect(store().runningSet.has("vellmoor")).toBe(false);
    expect(store().crashReport).toMatchObject({ slug: "vellmoor", exitCode: 1073807364 });
    expect(rec().error).toMatchObject({ title: "Jeu fermé par Windows", action: "crash-report" });
    store().dismissCrashReport();
    store().reopenCrashReport("vellmoor");
    expect(store().crashReport?.slug).toBe("vellmoor");
    store().dismissError("vellmoor");
    onGameExited({ tenant_slug: "vellmoor", exit_code: 0, reason: "clean" });
    expect(rec().error).toBeNull();
  });
});

describe("launch watchdogs", () => {
  const cases = [
    {
      name: "idle while the pre-launch check hangs",
      reason: "idle",
      title: "Plus rien ne bouge",
      raw: `launch watchdog fired (idle, ${LAUNCH_IDLE_MS} ms sans event)`,
    },
    {
      name: "jvm after game_launch",
      reason: "jvm",
      title: "Le jeu met trop de temps à démarrer",
      raw: `launch watchdog fired (jvm, ${LAUNCH_JVM_MS} ms après game_launch)`,
    },
    {
      name: "overall cap",
      reason: "hardcap",
      title: "Lancement trop long",
      raw: `launch watchdog fired (hardcap, ${LAUNCH_CAP_MS} ms)`,
    },
  ];

  it.each(cases)("$name", async ({ reason, title, raw }) => {
    if (reason === "jvm") {
      fake().hold("game_launch");
      void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
      await flush();
      await vi.advanceTimersByTimeAsync(LAUNCH_JVM_MS);
    } else if (reason === "idle") {
      fake().hold("game_install_status");
      void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
      await flush();
      await vi.advanceTimersByTimeAsync(LAUNCH_IDLE_MS);
    } else {
      fake().state.installStatus.vellmoor = { installed: false };
      void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
      await flush();
      {
        // Steady progress keeps both the idle and the no-progress waits alive.
        for (let t = 0; t < LAUNCH_CAP_MS; t += 20_000) {
          onInstallProgress({ stage: "downloading", current: t, total: LAUNCH_CAP_MS * 2 }, Date.now());
          await vi.advanceTimersByTimeAsync(20_000);
        }
      }
    }
    expect(rec().error).toMatchObject({ title, raw, kind: "launch_timeout" });
    if (reason === "idle") {
      // The check answering late does not revive the launch.
      fake().release("game_install_status", { installed: true });
      await flush();
      expect(fake().callsOf("game_launch")).toHaveLength(0);
    }
    expect(store().launchingSet.has("vellmoor")).toBe(false);
    expect(store().launching).toBeNull();
  });

  // Every way a launch ends clears its timers there and then: none is left to
  // fire into a later attempt or to hold the page's timers.
  const endings = [
    {
      name: "the game starts, then exits",
      end: async () => {
        await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
        onGameExited({ tenant_slug: "vellmoor", exit_code: 0, reason: "clean" });
      },
    },
    {
      name: "game_launch fails",
      end: async () => {
        fake().state.failures.game_launch = { kind: "io", io: "disk_full", message: "Plus de place." };
        await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
      },
    },
    {
      name: "the game exits before game_launch answers",
      end: async () => {
        fake().hold("game_launch");
        void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
        await flush();
        onGameExited({ tenant_slug: "vellmoor", exit_code: 1, reason: "clean" });
      },
    },
    {
      name: "the launch's own disk pass fails while game_launch is pending",
      end: async () => {
        fake().hold("game_launch");
        void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
        await flush();
        onInstallProgress({ stage: "verifying", tenant: "vellmoor", current: 1, total: 2 });
        onInstallProgress({ stage: "error", tenant: "vellmoor", error: { kind: "io", io: "disk_full", message: "" } });
      },
    },
    {
      name: "the install it needed is cancelled",
      end: async () => {
        fake().state.installStatus.vellmoor = { installed: false };
        void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
        await flush();
        await store().cancelInstall("vellmoor");
      },
    },
    {
      name: "its watchdog fires",
      end: async () => {
        fake().hold("game_install_status");
        void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
        await flush();
        await vi.advanceTimersByTimeAsync(LAUNCH_IDLE_MS);
      },
    },
  ];

  it.each(endings)("$name: no timer is left", async ({ end }) => {
    await end();
    await flush();
    expect(store().launchingSet.has("vellmoor")).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a watchdog of an ended launch does nothing, and an existing error is kept", async () => {
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    await vi.advanceTimersByTimeAsync(LAUNCH_CAP_MS);
    expect(rec()?.error ?? null).toBeNull();

    onGameExited({ tenant_slug: "vellmoor", exit_code: 0, reason: "clean" });
    fake().hold("game_launch");
    void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    await flush();
    useInstallStore.setState((s) => ({
      byGame: {
        ...s.byGame,
        vellmoor: { ...s.byGame.vellmoor, error: { title: "Avant", detail: "", kind: "x", raw: "" } },
      },
    }));
    await vi.advanceTimersByTimeAsync(LAUNCH_JVM_MS);
    expect(rec().error?.title).toBe("Avant");
  });
});

describe("status and events", () => {
  it("refreshes the install status with the channel's size", async () => {
    fake().state.installStatus.vellmoor = { installed: false, needs_update: false, manifest_size_bytes: 1_500_000_000 };
    await store().refreshInstallStatus("vellmoor", "beta");
    expect(fake().callsOf("update_checker_watch")[0].args).toEqual({ tenant: "vellmoor", channel: "beta" });
    expect(rec()).toMatchObject({
      installed: false,
      size_label: "1.5\u00a0Go",
      sizeByChannel: { beta: "1.5\u00a0Go" },
    });
  });

  it("update-status-changed marks an update and leaves unknown games alone", () => {
    onUpdateStatusChanged({ tenant: "quorral", needs_update: false });
    expect(rec("quorral")).toBeUndefined();
    onUpdateStatusChanged({ tenant: "quorral", needs_update: true });
    expect(rec("quorral")).toMatchObject({ needs_update: true, installed: false });
  });

  it("an installed game with an update pending stays installed for its Installation tab and uninstall", async () => {
    fake().state.installStatus.vellmoor = { installed: true, needs_update: true, version: "1.2.0" };
    await store().refreshInstallStatus("vellmoor", "stable");
    onUpdateStatusChanged({ tenant: "vellmoor", needs_update: true });
    expect(rec()).toMatchObject({ installed: false, on_disk: true, needs_update: true });
    expect(installationState(rec()!)).toBe("Installé — une mise à jour est disponible");
    fake().state.installStatus.vellmoor = { installed: false, needs_update: false, version: "1.2.0" };
    await store().refreshInstallStatus("vellmoor", "stable");
    expect(installationState(rec()!)).toBe("Pas encore installé sur cette machine");
  });

  it("follows window-ready and re-attach events", () => {
    subscribeInstallEvents();
    fake().emit("game-reattached", { slug: "quorral", launched_at_ms: 1234 });
    expect(store().runningSet.has("quorral")).toBe(true);
    expect(store().sessionStartedAt.quorral).toBe(1234);
    useInstallStore.setState({ startingSet: new Set(["quorral"]) });
    fake().emit("game-window-ready", { tenant_slug: "quorral" });
    expect(store().startingSet.has("quorral")).toBe(false);
  });
});

describe("cancelling a launch", () => {
  const launch = () => void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
  const cases = [
    {
      name: "while the status check hangs",
      hold: "game_install_status",
      late: { installed: true, version: "4.2.0" },
      launches: 0,
    },
    {
      name: "while the program prepares the game",
      hold: "game_launch",
      late: { __reject: { kind: "cancelled", message: "Opération annulée." } },
      launches: 1,
    },
  ];

  it.each(cases)("$name: the page and the program stop, the answer stays silent", async ({ hold, late, launches }) => {
    fake().hold(hold);
    launch();
    await flush();
    expect(store().launchingSet.has("vellmoor")).toBe(true);
    await store().cancelLaunch("vellmoor");
    expect(
      fake()
        .callsOf("game_install_cancel")
        .map((c) => c.args),
    ).toEqual([{ tenant: "vellmoor" }]);
    expect(store().launchingSet.has("vellmoor")).toBe(false);
    expect(store().launching).toBeNull();

    if ("__reject" in late) fake().rejectHeld(hold, late.__reject);
    else fake().release(hold, late);
    await flush();
    expect(fake().callsOf("game_launch")).toHaveLength(launches);
    expect(rec().error).toBeNull();
    expect(store().runningSet.has("vellmoor")).toBe(false);
    // No watchdog of the cancelled launch fires later.
    await vi.advanceTimersByTimeAsync(LAUNCH_CAP_MS);
    expect(rec().error).toBeNull();
  });

  it("a game spawned before the cancel reached the program keeps running", async () => {
    fake().hold("game_launch");
    launch();
    await flush();
    await store().cancelLaunch("vellmoor");
    fake().release("game_launch", { session_id: "s-1", pid: 9 });
    await flush();
    expect(store().runningSet.has("vellmoor")).toBe(true);
    expect(store().startingSet.has("vellmoor")).toBe(true);
  });

  it("does nothing for a game that is not launching", async () => {
    await store().cancelLaunch("vellmoor");
    expect(fake().callsOf("game_install_cancel")).toHaveLength(0);
  });
});

describe("one state at a time", () => {
  it("a new launch drops the previous crash card", async () => {
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    onGameExited({ tenant_slug: "vellmoor", channel: "stable", version: "4.2.0", exit_code: 134, reason: "crash" });
    expect(rec().error?.action).toBe("crash-report");
    fake().hold("game_launch");
    void store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    await flush();
    expect(store().launching).toBe("vellmoor");
    expect(rec().error).toBeNull();
    fake().release("game_launch", { session_id: "s-2", pid: 10 });
    await flush();
    expect(store().runningSet.has("vellmoor")).toBe(true);
    expect(rec().error).toBeNull();
  });

  it("a new install drops the previous error and stage", async () => {
    useInstallStore.setState({
      byGame: {
        vellmoor: { ...emptyRecord(), stage: "error", error: { title: "Avant", detail: "", kind: "x", raw: "" } },
      },
    });
    void store().startInstall("vellmoor");
    await flush();
    expect(rec()).toMatchObject({ error: null, stage: null, progress: 0 });
  });

  it("the stall cancels the program's install, and its late events leave the card alone until a retry", async () => {
    void store().startInstall("vellmoor");
    await flush();
    onInstallProgress({ stage: "downloading", current: 10, total: 100, tenant: "vellmoor" }, Date.now());
    await vi.advanceTimersByTimeAsync(NO_PROGRESS_MS);
    expect(rec().error?.title).toBe("Téléchargement bloqué");
    expect(
      fake()
        .callsOf("game_install_cancel")
        .map((c) => c.args),
    ).toEqual([{ tenant: "vellmoor" }]);

    onInstallProgress({ stage: "downloading", current: 20, total: 100, tenant: "vellmoor" }, Date.now());
    onInstallProgress(
      { stage: "error", error: { kind: "cancelled", message: "Opération annulée." }, tenant: "vellmoor" },
      Date.now(),
    );
    expect(rec()).toMatchObject({ progress: null, error: { title: "Téléchargement bloqué" } });

    void store().startInstall("vellmoor");
    await flush();
    onInstallProgress({ stage: "downloading", current: 30, total: 100, tenant: "vellmoor" }, Date.now());
    expect(rec()).toMatchObject({ progress: 30, error: null });
  });

  it("an install that finished after the stall after all clears the card", async () => {
    void store().startInstall("vellmoor");
    await flush();
    await vi.advanceTimersByTimeAsync(NO_PROGRESS_MS);
    onInstallProgress({ stage: "done", current: 1, total: 1, tenant: "vellmoor" }, Date.now());
    expect(rec()).toMatchObject({ installed: true, error: null, progress: null });
  });
});

describe("the first status answer settles the record", () => {
  // Whatever the answer, the play page stops holding the action's place once it came:
  // a placeholder that waited for an answer that never comes would leave no button at all.
  const CASES: Array<{ name: string; arrange: () => void; installed: boolean }> = [
    { name: "an answer", arrange: () => {}, installed: true },
    {
      name: "an answer without the latest release",
      arrange: () =>
        void (fake().state.installStatus.vellmoor = { installed: false, needs_update: false, version: "" }),
      installed: false,
    },
    {
      name: "a failure",
      arrange: () => void (fake().state.failures.game_install_status = { kind: "internal", message: "x" }),
      installed: false,
    },
    {
      name: "an install already running",
      arrange: () => void useInstallStore.setState({ currentInstall: "vellmoor" }),
      installed: false,
    },
  ];
  for (const c of CASES) {
    it(c.name, async () => {
      c.arrange();
      expect(rec()?.statusSettled ?? false).toBe(false);
      await store().refreshInstallStatus("vellmoor", "stable");
      expect(rec()).toMatchObject({ statusSettled: true, installed: c.installed });
    });
  }
});

describe("status without the latest release", () => {
  const offline = { installed: false, needs_update: false, version: "" };

  it("keeps the last known state instead of offering an install", async () => {
    await store().refreshInstallStatus("vellmoor", "stable");
    expect(rec()).toMatchObject({ installed: true });
    fake().state.installStatus.vellmoor = offline;
    await store().refreshInstallStatus("vellmoor", "stable");
    expect(rec()).toMatchObject({ installed: true, needs_update: false });
  });

  it("launches without installing first", async () => {
    fake().state.installStatus.vellmoor = offline;
    await store().startLaunch("vellmoor", "stable", "p-1", "4.2.0", null, "Vellmoor");
    expect(fake().callsOf("game_install")).toHaveLength(0);
    expect(fake().callsOf("game_launch")).toHaveLength(1);
  });
});
