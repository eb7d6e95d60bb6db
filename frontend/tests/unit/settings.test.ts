import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook, act } from "./render";
import {
  readAppSettings,
  readGameSettings,
  setAutoCleanLogs,
  setCloseToTray,
  setCrashReportsAnonymous,
  setStartMinimized,
  updateAppSettings,
  updateGameSettings,
  useGameSettings,
  readBackAutostart,
  setStartWithSystem,
} from "../../src/model/settings";
import { KEYS, readTextMap } from "../../src/model/keys";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

beforeEach(() => withBridge());
afterEach(() => withoutBridge());

describe("application settings", () => {
  it("read with defaults, overlay and theme check", () => {
    expect(readAppSettings()).toMatchObject({
      defaultRamMinGb: 2,
      defaultRamMaxGb: 4,
      theme: "dark",
      closeToTray: true,
      autoCleanLogs: true,
      startMinimized: false,
    });
    localStorage.setItem(KEYS.app, JSON.stringify({ theme: "light" }));
    expect(readAppSettings()).toMatchObject({ theme: "light", defaultRamMaxGb: 4, closeToTray: true });
    localStorage.setItem(KEYS.app, JSON.stringify({ theme: "blue" }));
    expect(readAppSettings().theme).toBe("dark");
    localStorage.setItem(KEYS.app, "{oops");
    expect(readAppSettings().theme).toBe("dark");
  });

  it("writes the whole object, keeping fields written meanwhile, and announces the key", () => {
    const seen: string[] = [];
    window.addEventListener("tolvan:settings-changed", (e) => seen.push((e as CustomEvent).detail));
    localStorage.setItem(KEYS.app, JSON.stringify({ verboseLogs: true }));
    updateAppSettings({ theme: "light" });
    const stored = JSON.parse(localStorage.getItem(KEYS.app)!);
    expect(stored).toMatchObject({ verboseLogs: true, theme: "light", defaultRamMinGb: 2, parallelDownloads: 4 });
    expect(seen).toEqual([KEYS.app]);
  });

  it("drops per-game fields set to an absent value", () => {
    updateGameSettings("vellmoor", { ramMinGb: 3, ramMaxGb: 6 });
    updateGameSettings("vellmoor", { ramMinGb: undefined });
    expect(readGameSettings("vellmoor")).toEqual({ ramMaxGb: 6 });
    expect(readGameSettings("quorral")).toEqual({});
  });

  it("a per-game hook re-reads only for its own key", () => {
    const { result } = renderHook(() => useGameSettings("vellmoor"));
    act(() => updateGameSettings("quorral", { ramMaxGb: 8 }));
    expect(result.current[0]).toEqual({});
    act(() => updateGameSettings("vellmoor", { ramMaxGb: 5 }));
    expect(result.current[0]).toEqual({ ramMaxGb: 5 });
  });

  it("reads the branch map, dropping non-text entries and arrays", () => {
    localStorage.setItem(KEYS.selectedBranch, JSON.stringify({ vellmoor: "beta", quorral: 3 }));
    expect(readTextMap(KEYS.selectedBranch)).toEqual({ vellmoor: "beta" });
    localStorage.setItem(KEYS.selectedBranch, JSON.stringify(["beta"]));
    expect(readTextMap(KEYS.selectedBranch)).toEqual({});
  });
});

describe("start-up choices handed to the program", () => {
  const switches = [
    {
      name: "close to tray",
      flip: setCloseToTray,
      cmd: "set_close_to_tray",
      field: "closeToTray",
      log: "setCloseToTray sync failed",
    },
    {
      name: "start minimised",
      flip: setStartMinimized,
      cmd: "set_start_minimized",
      field: "startMinimized",
      log: "setStartMinimized sync failed",
    },
    {
      name: "anonymous reports",
      flip: setCrashReportsAnonymous,
      cmd: "set_crash_reports_anonymous",
      field: "crashReportsAnonymous",
      log: "setCrashReportsAnonymous sync failed",
    },
    {
      name: "automatic clean-up",
      flip: setAutoCleanLogs,
      cmd: "set_auto_clean_logs",
      field: "autoCleanLogs",
      log: "setAutoCleanLogs sync failed",
    },
  ] as const;

  it("nothing is sent until a switch is flipped", () => {
    readAppSettings();
    updateAppSettings({ theme: "light" });
    expect(fake().calls.filter((c) => c.cmd.startsWith("set_"))).toEqual([]);
  });

  it.each(switches)("$name: stores first, then sends the new value", async ({ flip, cmd, field }) => {
    await flip(false);
    expect(readAppSettings()[field]).toBe(false);
    expect(fake().calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, { enabled: false }]]);
  });

  it.each(switches)(
    "$name: an unreachable program keeps the new value and only logs",
    async ({ flip, cmd, field, log }) => {
      fake().state.failures[cmd] = { kind: "internal", message: "down" };
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      await flip(true);
      expect(readAppSettings()[field]).toBe(true);
      expect(warn).toHaveBeenCalledWith(log, expect.anything());
    },
  );

  it("start with the system calls the autostart plug-in and reads its state back", async () => {
    await setStartWithSystem(true);
    expect(fake().calls.map((c) => c.cmd)).toEqual(["plugin:autostart|enable"]);
    expect(readAppSettings().startWithWindows).toBe(true);
    await readBackAutostart(); // the fake says disabled
    expect(readAppSettings().startWithWindows).toBe(false);
  });
});
