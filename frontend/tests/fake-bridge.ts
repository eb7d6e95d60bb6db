// A stand-in for the desktop shell's bridge, for the browser flows and the
// unit tests. `installFakeBridge` must stay self-contained: Playwright sends
// its source text into the page before the app's scripts run.

export interface FakeConfig {
  platform?: string;
  session?: Record<string, unknown> | null;
  licence?: Record<string, unknown> | null;
  activeGames?: Array<{ slug: string; pid: number }>;
  installStatus?: Record<
    string,
    { installed: boolean; needs_update?: boolean; version?: string; manifest_size_bytes?: number; size_total?: number }
  >;
  ramBudget?: Record<string, unknown>;
  /** Backend answers by "METHOD /path" (the query string included when given);
   * {__fail: payload} rejects, {__status, __body} answers another status through api_request_raw. */
  backend?: Record<string, unknown>;
  /** Program commands that fail, with the payload they reject with. */
  failures?: Record<string, unknown>;
  settings?: Record<string, string>;
  /** Commands whose first calls stay pending until the test releases them. */
  hold?: Record<string, number>;
  launcherLogs?: unknown[];
  gameLogs?: Record<string, unknown[]>;
  /** Answers of logs_cleanup_scan and logs_cleanup_run. */
  cleanup?: { scan: unknown; run: unknown };
  /** Answer of crash_report_latest (null: no report). */
  crashReport?: unknown;
  /** Answer of self_update_status, and of self_update_apply (false: refused). */
  selfUpdate?: Record<string, unknown>;
  selfUpdateApply?: boolean;
  /** Answer of user_idle_seconds. */
  idleSeconds?: number;
  /** Answer of updater_check; updater_install resolves unless listed in failures. */
  updaterCheck?: Record<string, unknown>;
  /** Answer of updater_trial_failure (none by default). */
  trialFailure?: Record<string, unknown> | null;
  launcherVersion?: string;
  /** Answer of auth_start_pkce: the sign-in address and whether a browser took it. */
  signIn?: { url: string; opened: boolean } | null;
  /** The games folder: status, the folder the picker answers, preflight and move answers. */
  contentRoot?: { status?: unknown; picked?: string | null; preflight?: unknown; outcome?: unknown };
  /** The former launcher: detection (null: none), import report, clearing answer. */
  legacy?: { detection?: unknown; report?: unknown; cleared?: boolean };
  /** Answer of auth_keyring_state (an unlocked keyring by default). */
  keyring?: Record<string, unknown>;
}

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function installFakeBridge(config: FakeConfig): void {
  const w = window as unknown as Record<string, any>;
  const listeners: Record<string, Array<(e: { event: string; payload: unknown }) => void>> = {};
  const calls: FakeCall[] = [];
  const held: Record<string, Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }>> = {};
  const holding: Record<string, number> = { ...(config.hold ?? {}) };
  const state = {
    session: config.session ?? null,
    licence: config.licence ?? {
      version: "1",
      corps: "# Conditions",
      sha256: "abc",
      version_acceptee: "1",
      doit_accepter: false,
      indisponible: null,
    },
    activeGames: config.activeGames ?? [],
    installStatus: config.installStatus ?? {},
    ramBudget: config.ramBudget ?? { totalMb: 16384, reserveMb: 3072, minAllowedMb: 1024, maxAllowedMb: 12288 },
    backend: config.backend ?? {},
    failures: config.failures ?? {},
    launcherLogs: config.launcherLogs ?? [],
    gameLogs: config.gameLogs ?? {},
    cleanup: config.cleanup ?? {
      scan: { entries: [], total_bytes: 0, freed_bytes: 0, skipped_locked: 0, skipped_other: 0 },
      run: { entries: [], total_bytes: 0, freed_bytes: 0, skipped_locked: 0, skipped_other: 0 },
    },
    crashReport: config.crashReport ?? null,
    selfUpdate: config.selfUpdate ?? { available: false, version: null, notes: null, mandatory: false, staged: false },
    selfUpdateApply: config.selfUpdateApply ?? false,
    idleSeconds: config.idleSeconds ?? 0,
    updaterCheck: config.updaterCheck ?? { available: false, version: null, notes: null },
    trialFailure: config.trialFailure ?? null,
    launcherVersion: config.launcherVersion ?? "0.1.197",
    signIn: config.signIn ?? null,
    contentRoot: {
      status: { games_dir: "/home/joueur/.local/share/app.tolvan.launcher/games", pending_relocation: null },
      picked: null as string | null,
      preflight: null as unknown,
      outcome: { files: 0, bytes: 0, resumed: false, mtime_failures: 0 } as unknown,
      ...(config.contentRoot ?? {}),
    },
  };
  const legacy = {
    detection: null as unknown,
    report: { per_category: [], ok: true, legacy_removed: false } as unknown,
    cleared: true,
    ...(config.legacy ?? {}),
  };
  if (config.settings) {
    for (const [k, v] of Object.entries(config.settings)) window.localStorage.setItem(k, v);
  }

  const route = (method: string, path: string): unknown => {
    const exact = `${method} ${path}`;
    const bare = `${method} ${path.split("?")[0]}`;
    const key = exact in state.backend ? exact : bare in state.backend ? bare : null;
    if (key === null) throw { kind: "http", message: `Pas de route ${exact}`, detail: "404" };
    const answer = state.backend[key] as any;
    if (answer && typeof answer === "object" && answer.__fail) throw answer.__fail;
    return answer;
  };

  const handlers: Record<string, (args: any) => unknown> = {
    launcher_version: () => state.launcherVersion,
    system_ram_budget: () => state.ramBudget,
    updater_check: () => state.updaterCheck,
    updater_install: () => null,
    updater_trial_failure: () => state.trialFailure,
    self_update_status: () => state.selfUpdate,
    self_update_apply: () => state.selfUpdateApply,
    user_idle_seconds: () => state.idleSeconds,
    self_update_apply_on_quit: () => false,
    open_external_url: () => null,
    open_time_settings: () => null,
    clock_skew_current: () => null,
    clock_skew_probe: () => null,
    auth_get_session: () => state.session,
    auth_keyring_state: () => config.keyring ?? { locked: false },
    auth_session_lost: () => null,
    auth_start_pkce: () => state.signIn,
    auth_logout: () => {
      state.session = null;
      return null;
    },
    licence_etat: () => state.licence,
    licence_accepter: () => null,
    set_close_to_tray: () => null,
    set_start_minimized: () => null,
    set_crash_reports_anonymous: () => null,
    set_auto_clean_logs: () => null,
    centrer_sur_ecran_principal: () => true,
    app_quit_ack: () => null,
    app_exit: () => null,
    game_list_active: () => state.activeGames,
    game_unregister_active: () => null,
    game_kill_all: () => state.activeGames.length,
    game_install: () => null,
    game_install_cancel: () => null,
    game_install_status: (a) => state.installStatus[a.tenant] ?? { installed: false, needs_update: false },
    game_launch: () => ({ session_id: "s-1", pid: 4242 }),
    game_uninstall: () => null,
    update_checker_watch: () => null,
    content_root_status: () => state.contentRoot.status,
    content_root_preflight: () => state.contentRoot.preflight,
    content_root_relocate: () => state.contentRoot.outcome,
    content_root_cancel_relocation: () => null,
    "plugin:dialog|open": () => state.contentRoot.picked,
    logs_launcher: () => state.launcherLogs,
    logs_game: (a) => state.gameLogs[a.tenant] ?? [],
    logs_clear_launcher: () => {
      state.launcherLogs = [];
      return null;
    },
    logs_clear_game: (a) => {
      state.gameLogs[a.tenant] = [];
      return null;
    },
    logs_cleanup_scan: () => state.cleanup.scan,
    logs_cleanup_run: () => state.cleanup.run,
    crash_report_latest: () => state.crashReport,
    detect_legacy_migration: () => legacy.detection,
    run_legacy_migration: () => legacy.report,
    clear_legacy_launcher: () => legacy.cleared,
    realtime_start: () => false,
    realtime_stop: () => null,
    api_request: (a) => route(a.method, a.path),
    api_request_raw: (a) => {
      try {
        const answer = route(a.method, a.path) as any;
        // {__status, __body}: an answer with another status than 200.
        if (answer && typeof answer === "object" && typeof answer.__status === "number") {
          const text =
            answer.__body === undefined
              ? ""
              : typeof answer.__body === "string"
                ? answer.__body
                : JSON.stringify(answer.__body);
          return { status: answer.__status, ok: answer.__status >= 200 && answer.__status < 300, body_text: text };
        }
        return { status: 200, ok: true, body_text: answer === undefined ? "" : JSON.stringify(answer) };
      } catch (e: any) {
        return { status: 404, ok: false, body_text: JSON.stringify({ title: e.message }) };
      }
    },
    // An answer { __status, __body } stands for a refusal with that status and body.
    api_request_raw_upload: (a) => {
      let answer: any;
      try {
        answer = route("POST", a.path);
      } catch (e: any) {
        return { status: 404, ok: false, body_text: JSON.stringify({ title: e.message }) };
      }
      if (answer && typeof answer === "object" && typeof answer.__status === "number") {
        return { status: answer.__status, ok: answer.__status < 300, body_text: JSON.stringify(answer.__body ?? null) };
      }
      return { status: 201, ok: true, body_text: JSON.stringify(answer) };
    },
    "plugin:path|join": (a) => a.paths.join("/"),
    "plugin:autostart|is_enabled": () => false,
    "plugin:notification|is_permission_granted": () => true,
    "plugin:notification|notify": () => null,
  };

  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (holding[cmd]) {
      holding[cmd]--;
      return new Promise((resolve, reject) => (held[cmd] ??= []).push({ resolve, reject }));
    }
    if (cmd in state.failures) return Promise.reject(state.failures[cmd]);
    const h = handlers[cmd];
    if (h) {
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (cmd.startsWith("plugin:window|")) return Promise.resolve(null);
    if (cmd.startsWith("plugin:")) return Promise.reject(`${cmd} refusé`);
    return Promise.reject({ kind: "internal", message: `Commande inconnue : ${cmd}` });
  };

  w.__TOLVAN__ = {
    platform: config.platform ?? "linux",
    invoke,
    listen: (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] ?? []).filter((h) => h !== handler);
      });
    },
  };

  w.__fake = {
    state,
    calls,
    handlers,
    emit: (event: string, payload: unknown) => {
      for (const h of [...(listeners[event] ?? [])]) h({ event, payload });
    },
    listenerCount: (event: string) => (listeners[event] ?? []).length,
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    hold: (cmd: string, count = 1) => {
      holding[cmd] = (holding[cmd] ?? 0) + count;
    },
    release: (cmd: string, value: unknown) => held[cmd]?.shift()?.resolve(value),
    rejectHeld: (cmd: string, err: unknown) => held[cmd]?.shift()?.reject(err),
  };
}

/** Typed access to the in-page controls. */
export interface FakeControls {
  state: Required<FakeConfig>;
  calls: FakeCall[];
  handlers: Record<string, (args: any) => unknown>;
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
  callsOf: (cmd: string) => FakeCall[];
  hold: (cmd: string, count?: number) => void;
  release: (cmd: string, value: unknown) => void;
  rejectHeld: (cmd: string, err: unknown) => void;
}

export function fake(): FakeControls {
  return (window as unknown as { __fake: FakeControls }).__fake;
}
