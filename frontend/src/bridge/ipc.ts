// One wrapper per program command. Wrappers with a failure value swallow and
// log the failure.
import { invoke } from "./bridge";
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

/** A launcher version that did not start here; its start put the previous one back. */
export interface TrialFailure {
  version: string;
  message: string;
  retry: boolean;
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
  /** The build's whole size (the manifest's `size_total`), when the manifest was read. */
  size_total?: number | null;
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

function call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return invoke<T>(cmd, args);
}

function callOr<T>(cmd: string, args: Record<string, unknown>, onFailure: T): Promise<T> {
  return invoke<T>(cmd, args).catch((err) => {
    console.warn(`[ipc] ${cmd} failed`, err);
    return onFailure;
  });
}

export const ipc = {
  launcherVersion: () => call<string>("launcher_version", {}),
  systemRamBudget: () => call<RamBudget>("system_ram_budget", {}),
  updaterCheck: () => call<UpdateInfo>("updater_check", {}),
  updaterInstall: () => call<void>("updater_install", {}),
  updaterTrialFailure: () => call<TrialFailure | null>("updater_trial_failure", {}),
  selfUpdateStatus: () => call<SelfUpdateStatus>("self_update_status", {}),
  selfUpdateApply: () => call<boolean>("self_update_apply", {}),
  selfUpdateApplyOnQuit: () => call<boolean>("self_update_apply_on_quit", {}),
  openExternalUrl: (url: string) => call<void>("open_external_url", { url }),
  openTimeSettings: () => call<void>("open_time_settings", {}),
  clockSkewCurrent: () => call<ClockSkew | null>("clock_skew_current", {}),
  clockSkewProbe: () => call<ClockSkew | null>("clock_skew_probe", {}),
  authGetSession: () => call<SessionSummary | null>("auth_get_session", {}),
  authKeyringState: () =>
    call<{ locked: boolean; unanswered?: boolean; unsaved?: boolean; new_key?: boolean; key_file?: boolean }>(
      "auth_keyring_state",
      {},
    ),
  /** A renewed session the data folder refused, lost at this start (null: none). */
  authSessionLost: () => call<LostSession | null>("auth_session_lost", {}),
  /** The sign-in address and whether the browser took it (null from older programs). */
  authStartPkce: (tenants: TenantPair[]) =>
    call<{ url?: string; opened?: boolean } | null>("auth_start_pkce", { args: { tenants } }),
  authLogout: () => call<void>("auth_logout", {}),
  licenceEtat: () => call<LicenceState | null>("licence_etat", {}),
  licenceAccepter: (version: string, sha256: string) => call<void>("licence_accepter", { version, sha256 }),
  setCloseToTray: (enabled: boolean) => call<void>("set_close_to_tray", { enabled }),
  setStartMinimized: (enabled: boolean) => call<void>("set_start_minimized", { enabled }),
  setCrashReportsAnonymous: (enabled: boolean) => call<void>("set_crash_reports_anonymous", { enabled }),
  setAutoCleanLogs: (enabled: boolean) => call<void>("set_auto_clean_logs", { enabled }),
  centrerSurEcranPrincipal: () => call<boolean>("centrer_sur_ecran_principal", {}),
  appQuitAck: () => call<void>("app_quit_ack", {}),
  appExit: () => call<void>("app_exit", {}),
  gameListActive: () => call<ActiveGame[]>("game_list_active", {}),
  gameUnregisterActive: (slug: string) => call<void>("game_unregister_active", { slug }),
  gameKillAll: () => call<number>("game_kill_all", {}),
  userIdleSeconds: () => call<number>("user_idle_seconds", {}),
  gameInstall: (tenant: string, channel: string) => call<void>("game_install", { tenant, channel }),
  gameInstallCancel: (tenant: string) => call<void>("game_install_cancel", { tenant }),
  gameInstallStatus: (tenant: string, channel: string) =>
    call<InstallStatus>("game_install_status", { tenant, channel }),
  gameLaunch: (args: LaunchArgs) => call<LaunchResult | null>("game_launch", { ...args }),
  gameUninstall: (tenant: string) => call<void>("game_uninstall", { tenant }),
  updateCheckerWatch: (tenant: string, channel: string) => call<void>("update_checker_watch", { tenant, channel }),
  crashReportLatest: (tenant: string, channel: string, version: string, sinceMs: number) =>
    callOr<unknown>("crash_report_latest", { tenant, channel, version, sinceMs }, null),
  logsLauncher: () => call<unknown[]>("logs_launcher", {}),
  logsGame: (tenant: string) => call<unknown[]>("logs_game", { tenant }),
  logsClearLauncher: () => call<void>("logs_clear_launcher", {}),
  logsClearGame: (tenant: string) => call<void>("logs_clear_game", { tenant }),
  logsCleanupScan: () => call<unknown>("logs_cleanup_scan", {}),
  logsCleanupRun: () => call<unknown>("logs_cleanup_run", {}),
  detectLegacyMigration: () => callOr<unknown>("detect_legacy_migration", {}, null),
  runLegacyMigration: (selection: unknown, replaceOptions: unknown) =>
    call<unknown>("run_legacy_migration", { selection, replaceOptions }),
  clearLegacyLauncher: () => callOr<boolean>("clear_legacy_launcher", {}, false),
  contentRootStatus: () => call<unknown>("content_root_status", {}),
  contentRootPreflight: (target: string) => call<unknown>("content_root_preflight", { target }),
  contentRootRelocate: (target: string) => call<unknown>("content_root_relocate", { target }),
  contentRootCancelRelocation: () => call<void>("content_root_cancel_relocation", {}),
  realtimeStart: () => call<boolean>("realtime_start", {}),
  realtimeStop: () => call<void>("realtime_stop", {}),
  presenceSetStatus: (payload: { status: string; presence?: unknown; origin?: string }) =>
    call<void>("presence_set_status", { payload }),
  discordRpSetEnabled: (enabled: boolean) => call<void>("discord_rp_set_enabled", { enabled }),
  microphoneAccessStatus: () => callOr<Permission>("microphone_access_status", {}, "unknown"),
  microphoneAccessRequest: () => callOr<Permission>("microphone_access_request", {}, "unknown"),
  microphoneOpenSystemSettings: () => callOr<void>("microphone_open_system_settings", {}, undefined),
};
