// One wrapper per program command. Inside the desktop shell each invokes its
// command; in a browser preview it resolves with a neutral value so screens
// still render. Wrappers with a failure value swallow and log the failure.
import { invoke, isDesktop } from "./bridge";
import type { ClockSkew } from "./errors";

export interface SessionSummary {
  user_id: string;
  handle?: string | null;
  name?: string | null;
  scopes?: string[];
  expires_at?: string | number | null;
}

export interface LostSession {
  user_id: string;
  /** Unix ms of the renewal whose write failed. */
  renewed_at: number;
}

export interface RamBudget {
  totalMb: number | null;
  reserveMb: number;
  minAllowedMb: number;
  maxAllowedMb: number;
}

export interface UpdateInfo {
  available: boolean;
  version?: string | null;
  notes?: string | null;
}

export interface SelfUpdateStatus extends UpdateInfo {
  mandatory?: boolean;
  staged?: boolean;
}

export interface LicenceState {
  version?: string | null;
  corps?: string | null;
  sha256?: string | null;
  version_acceptee?: string | null;
  doit_accepter?: boolean;
  indisponible?: string | null;
}

export interface ActiveGame {
  slug: string;
  pid: number;
  [key: string]: unknown;
}

export interface InstallStatus {
  installed: boolean;
  needs_update?: boolean;
  version?: string | null;
  manifest_size_bytes?: number | null;
}

export interface LaunchResult {
  session_id: string;
  pid: number;
}

export interface LaunchArgs {
  tenant: string;
  channel: string;
  profileId: string;
  ramMinMb: number;
  ramMaxMb: number;
  joinServerHost?: string;
  joinServerPort?: number;
  dockName?: string;
}

export type TenantPair = { tenant: string; channel: string };
export type Permission = "not-determined" | "granted" | "denied" | "restricted" | "not-applicable" | "unknown";

function call<T>(cmd: string, args: Record<string, unknown>, browser: T): Promise<T> {
  if (!isDesktop()) return Promise.resolve(browser);
  return invoke<T>(cmd, args);
}

function callOr<T>(cmd: string, args: Record<string, unknown>, browser: T, onFailure: T): Promise<T> {
  if (!isDesktop()) return Promise.resolve(browser);
  return invoke<T>(cmd, args).catch((err) => {
    console.warn(`[ipc] ${cmd} failed`, err);
    return onFailure;
  });
}

const emptyCleanupReport = { entries: [], total_bytes: 0, freed_bytes: 0, skipped_locked: 0, skipped_other: 0 };

export const ipc = {
  launcherVersion: () => call<string>("launcher_version", {}, "0.0.0-browser"),
  systemRamBudget: () =>
    call<RamBudget>("system_ram_budget", {}, { totalMb: null, reserveMb: 0, minAllowedMb: 512, maxAllowedMb: 8192 }),
  updaterCheck: () => call<UpdateInfo>("updater_check", {}, { available: false }),
  updaterInstall: () => call<void>("updater_install", {}, undefined),
  selfUpdateStatus: () => call<SelfUpdateStatus>("self_update_status", {}, { available: false }),
  selfUpdateApply: () => call<boolean>("self_update_apply", {}, false),
  selfUpdateApplyOnQuit: () => call<boolean>("self_update_apply_on_quit", {}, false),
  openExternalUrl: (url: string) => {
    if (!isDesktop()) {
      window.open(url, "_blank", "noopener,noreferrer");
      return Promise.resolve();
    }
    return invoke<void>("open_external_url", { url });
  },
  openTimeSettings: () => call<void>("open_time_settings", {}, undefined),
  clockSkewCurrent: () => call<ClockSkew | null>("clock_skew_current", {}, null),
  clockSkewProbe: () => call<ClockSkew | null>("clock_skew_probe", {}, null),
  authGetSession: () => call<SessionSummary | null>("auth_get_session", {}, null),
  authKeyringState: () =>
    call<{ locked: boolean; unanswered?: boolean }>("auth_keyring_state", {}, { locked: false, unanswered: false }),
  /** A renewed session the data folder refused, lost at this start (null: none). */
  authSessionLost: () => call<LostSession | null>("auth_session_lost", {}, null),
  /** The sign-in address and whether the browser took it (null from older programs). */
  authStartPkce: (tenants: TenantPair[]) => call<{ url?: string; opened?: boolean } | null>("auth_start_pkce", { args: { tenants } }, null),
  authLogout: () => call<void>("auth_logout", {}, undefined),
  licenceEtat: () => call<LicenceState | null>("licence_etat", {}, null),
  licenceAccepter: (version: string, sha256: string) => call<void>("licence_accepter", { version, sha256 }, undefined),
  setCloseToTray: (enabled: boolean) => call<void>("set_close_to_tray", { enabled }, undefined),
  setStartMinimized: (enabled: boolean) => call<void>("set_start_minimized", { enabled }, undefined),
  setCrashReportsAnonymous: (enabled: boolean) => call<void>("set_crash_reports_anonymous", { enabled }, undefined),
  setAutoCleanLogs: (enabled: boolean) => call<void>("set_auto_clean_logs", { enabled }, undefined),
  centrerSurEcranPrincipal: () => call<boolean>("centrer_sur_ecran_principal", {}, false),
  appQuitAck: () => call<void>("app_quit_ack", {}, undefined),
  appExit: () => call<void>("app_exit", {}, undefined),
  gameListActive: () => call<ActiveGame[]>("game_list_active", {}, []),
  gameUnregisterActive: (slug: string) => call<void>("game_unregister_active", { slug }, undefined),
  gameKillAll: () => call<number>("game_kill_all", {}, 0),
  userIdleSeconds: () => call<number>("user_idle_seconds", {}, 0),
  gameInstall: (tenant: string, channel: string) => call<void>("game_install", { tenant, channel }, undefined),
  gameInstallCancel: (tenant: string) => call<void>("game_install_cancel", { tenant }, undefined),
  gameInstallStatus: (tenant: string, channel: string) =>
    call<InstallStatus>("game_install_status", { tenant, channel }, { installed: false, needs_update: false }),
  gameLaunch: (args: LaunchArgs) => call<LaunchResult | null>("game_launch", { ...args }, null),
  gameUninstall: (tenant: string) => call<void>("game_uninstall", { tenant }, undefined),
  updateCheckerWatch: (tenant: string, channel: string) => call<void>("update_checker_watch", { tenant, channel }, undefined),
  crashReportLatest: (tenant: string, channel: string, version: string, sinceMs: number) =>
    callOr<unknown>("crash_report_latest", { tenant, channel, version, sinceMs }, null, null),
  logsLauncher: () => call<unknown[]>("logs_launcher", {}, []),
  logsGame: (tenant: string) => call<unknown[]>("logs_game", { tenant }, []),
  logsClearLauncher: () => call<void>("logs_clear_launcher", {}, undefined),
  logsClearGame: (tenant: string) => call<void>("logs_clear_game", { tenant }, undefined),
  logsCleanupScan: () => call<unknown>("logs_cleanup_scan", {}, emptyCleanupReport),
  logsCleanupRun: () => call<unknown>("logs_cleanup_run", {}, emptyCleanupReport),
  detectLegacyMigration: () => callOr<unknown>("detect_legacy_migration", {}, null, null),
  runLegacyMigration: (selection: unknown, replaceOptions: unknown) =>
    call<unknown>("run_legacy_migration", { selection, replaceOptions }, null),
  clearLegacyLauncher: () => callOr<boolean>("clear_legacy_launcher", {}, true, false),
  contentRootStatus: () => call<unknown>("content_root_status", {}, null),
  contentRootPreflight: (target: string) => call<unknown>("content_root_preflight", { target }, null),
  contentRootRelocate: (target: string) => call<unknown>("content_root_relocate", { target }, null),
  contentRootCancelRelocation: () => call<void>("content_root_cancel_relocation", {}, undefined),
  realtimeStart: () => call<boolean>("realtime_start", {}, false),
  realtimeStop: () => call<void>("realtime_stop", {}, undefined),
  presenceSetStatus: (payload: { status: string; presence?: unknown; origin?: string }) =>
    call<void>("presence_set_status", { payload }, undefined),
  discordRpSetEnabled: (enabled: boolean) => call<void>("discord_rp_set_enabled", { enabled }, undefined),
  microphoneAccessStatus: () => callOr<Permission>("microphone_access_status", {}, "not-applicable", "unknown"),
  microphoneAccessRequest: () => callOr<Permission>("microphone_access_request", {}, "not-applicable", "unknown"),
  microphoneOpenSystemSettings: () => callOr<void>("microphone_open_system_settings", {}, undefined, undefined),
};
