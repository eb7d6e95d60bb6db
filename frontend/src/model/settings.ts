import { useCallback, useEffect, useState } from "react";
import { ipc } from "../bridge/ipc";
import { invokePlugin } from "../bridge/bridge";
import { gameKey, KEYS, readJson, SETTINGS_CHANGED_EVENT, storage } from "./keys";

export type Theme = "dark" | "light";

export interface AppSettings {
  defaultRamMinGb: number;
  defaultRamMaxGb: number;
  parallelDownloads: number;
  verboseLogs: boolean;
  crashReportsAnonymous: boolean;
  theme: Theme;
  locale: "fr" | "en";
  startWithWindows: boolean;
  startMinimized: boolean;
  closeToTray: boolean;
  updateNotifications: boolean;
  autoCleanLogs: boolean;
}

export interface GameSettings {
  ramMinGb?: number;
  ramMaxGb?: number;
  defaultProfileId?: string;
  defaultBranch?: string;
}

function defaultLocale(): "fr" | "en" {
  const lang = (typeof navigator !== "undefined" && navigator.language ? navigator.language : "fr").toLowerCase();
  return lang.startsWith("fr") ? "fr" : "en";
}

export function defaultAppSettings(): AppSettings {
  return {
    defaultRamMinGb: 2,
    defaultRamMaxGb: 4,
    parallelDownloads: 4,
    verboseLogs: false,
    crashReportsAnonymous: false,
    theme: "dark",
    locale: defaultLocale(),
    startWithWindows: false,
    startMinimized: false,
    closeToTray: true,
    updateNotifications: true,
    autoCleanLogs: true,
  };
}

function asObject(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function readAppSettings(): AppSettings {
  const merged = { ...defaultAppSettings(), ...asObject(readJson(KEYS.app)) } as AppSettings;
  if (merged.theme !== "light") merged.theme = "dark";
  return merged;
}

export function readGameSettings(slug: string): GameSettings {
  return asObject(readJson(gameKey(slug))) as GameSettings;
}

function dropAbsent<T extends object>(o: T): T {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (v !== undefined && v !== null) out[k] = v;
  return out as T;
}

function write(key: string, value: unknown): void {
  // A failed write is left to reach the page-wide error handler.
  storage()?.setItem(key, JSON.stringify(value));
  window.dispatchEvent(new CustomEvent(SETTINGS_CHANGED_EVENT, { detail: key }));
}

export function updateAppSettings(patch: Partial<AppSettings>): AppSettings {
  const next = dropAbsent({ ...readAppSettings(), ...patch });
  write(KEYS.app, next);
  return readAppSettings();
}

export function updateGameSettings(slug: string, patch: Partial<GameSettings>): GameSettings {
  const next = dropAbsent({ ...readGameSettings(slug), ...patch });
  write(gameKey(slug), next);
  return next;
}

function useKeyedSettings<T>(key: string, read: () => T): T {
  const [value, setValue] = useState<T>(read);
  useEffect(() => {
    setValue(read());
    const onChange = (e: Event) => {
      if ((e as CustomEvent<string>).detail === key) setValue(read());
    };
    window.addEventListener(SETTINGS_CHANGED_EVENT, onChange);
    return () => window.removeEventListener(SETTINGS_CHANGED_EVENT, onChange);
    // Callers pass a new `read` closure each render; it reads only `key`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return value;
}

export function useAppSettings(): [AppSettings, (patch: Partial<AppSettings>) => void] {
  const settings = useKeyedSettings(KEYS.app, readAppSettings);
  const update = useCallback((patch: Partial<AppSettings>) => void updateAppSettings(patch), []);
  return [settings, update];
}

export function useGameSettings(slug: string): [GameSettings, (patch: Partial<GameSettings>) => void] {
  const settings = useKeyedSettings(gameKey(slug), () => readGameSettings(slug));
  const update = useCallback((patch: Partial<GameSettings>) => void updateGameSettings(slug, patch), [slug]);
  return [settings, update];
}

// The program keeps its own copy of these four choices for its start; each is
// handed over only when the player flips the switch.
async function mirror(
  field: keyof AppSettings,
  enabled: boolean,
  send: (v: boolean) => Promise<void>,
  failure: string,
) {
  updateAppSettings({ [field]: enabled } as Partial<AppSettings>);
  try {
    await send(enabled);
  } catch (err) {
    console.warn(failure, err);
  }
}

export const setCloseToTray = (enabled: boolean) =>
  mirror("closeToTray", enabled, ipc.setCloseToTray, "setCloseToTray sync failed");
export const setStartMinimized = (enabled: boolean) =>
  mirror("startMinimized", enabled, ipc.setStartMinimized, "setStartMinimized sync failed");
export const setCrashReportsAnonymous = (enabled: boolean) =>
  mirror("crashReportsAnonymous", enabled, ipc.setCrashReportsAnonymous, "setCrashReportsAnonymous sync failed");
export const setAutoCleanLogs = (enabled: boolean) =>
  mirror("autoCleanLogs", enabled, ipc.setAutoCleanLogs, "setAutoCleanLogs sync failed");

export async function setStartWithSystem(enabled: boolean): Promise<void> {
  updateAppSettings({ startWithWindows: enabled });
  try {
    await invokePlugin("autostart", enabled ? "enable" : "disable");
  } catch (err) {
    console.warn("autostart sync failed", err);
  }
}

/** Corrects the stored choice to the system's actual state. */
export async function readBackAutostart(): Promise<void> {
  try {
    const enabled = Boolean(await invokePlugin<boolean>("autostart", "is_enabled"));
    if (enabled !== readAppSettings().startWithWindows) updateAppSettings({ startWithWindows: enabled });
  } catch (err) {
    console.warn("autostart readback failed", err);
  }
}
