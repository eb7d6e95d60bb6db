import { create } from "zustand";
import { listen } from "../bridge/bridge";
import { ipc, type SessionSummary, type TenantPair } from "../bridge/ipc";
import { parseLauncherError } from "../bridge/errors";
import { isWindows } from "../platform/platform";
import { useBanNoticeStore } from "./banNotice";

export const TEXT_AUTH_FAILED =
  "La connexion n'a pas abouti. Clique sur « Se connecter avec Tolvan » pour recommencer.";
export const TEXT_AUTH_EXPIRED = "La connexion a expiré. Réessaie.";
export const SIGN_IN_GIVE_UP_MS = 180_000;

export function browserOpenFailedText(): string {
  return (
    "Le launcher n'a pas réussi à ouvrir ton navigateur. Vérifie qu'un navigateur par défaut est choisi dans " +
    (isWindows() ? "Windows" : "ton système") +
    ", puis clique à nouveau sur « Se connecter avec Tolvan »."
  );
}

interface AuthState {
  session: SessionSummary | null;
  loading: boolean;
  error: string | null;
  errorCode: string | null;
  /** The sign-in address of the flow under way, for opening it by hand. */
  signInUrl: string | null;
  restore: () => Promise<void>;
  startOAuth: (tenants: TenantPair[]) => Promise<void>;
  cancelOAuth: () => void;
  logout: () => Promise<void>;
}

let giveUpTimer: ReturnType<typeof setTimeout> | null = null;

function clearGiveUp() {
  if (giveUpTimer !== null) clearTimeout(giveUpTimer);
  giveUpTimer = null;
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function hasUser(s: SessionSummary | null | undefined): s is SessionSummary {
  return !!s && typeof s.user_id === "string" && s.user_id !== "";
}

const signOutHooks: Array<() => Promise<void> | void> = [];

/**
 * Runs `hook` at each sign-out, in the order registered, before the program
 * revokes the session. Areas above the sign-in (the realtime link) register
 * here, so the sign-in never imports them.
 */
export function registerSignOutHook(hook: () => Promise<void> | void): void {
  signOutHooks.push(hook);
}

export const useAuthStore = create<AuthState>((set, get) => ({
  session: null,
  loading: false,
  error: null,
  errorCode: null,
  signInUrl: null,

  restore: async () => {
    set({ loading: true });
    const pauses = [50, 100];
    try {
      for (let attempt = 0; attempt < 3; attempt++) {
        try {
          const session = await ipc.authGetSession();
          if (hasUser(session)) {
            set({ session, loading: false });
            return;
          }
        } catch {
          // A failed try counts like an empty one.
        }
        if (attempt < 2) await wait(pauses[attempt]);
      }
    } finally {
      set({ loading: false });
    }
  },

  startOAuth: async (tenants) => {
    clearGiveUp();
    set({ loading: true, error: null, errorCode: null, signInUrl: null });
    giveUpTimer = setTimeout(() => {
      giveUpTimer = null;
      if (!get().session) set({ loading: false, error: TEXT_AUTH_EXPIRED });
    }, SIGN_IN_GIVE_UP_MS);
    try {
      const started = await ipc.authStartPkce(tenants);
      const url = typeof started?.url === "string" && /^https?:\/\//i.test(started.url) ? started.url : null;
      if (url) set({ signInUrl: url });
      // The browser refused the address: the flow still waits for it, opened by hand.
      if (started?.opened === false && !get().session) {
        clearGiveUp();
        console.warn("[auth] ouverture du navigateur impossible", "xdg-open en échec");
        set({ loading: false, error: browserOpenFailedText(), errorCode: null });
      }
    } catch (err) {
      clearGiveUp();
      console.warn("[auth] ouverture du navigateur impossible", err);
      set({ loading: false, error: browserOpenFailedText(), errorCode: parseLauncherError(err).trace ?? null });
    }
  },

  cancelOAuth: () => {
    // The program is not told: finishing in the browser still signs in.
    clearGiveUp();
    set({ loading: false, error: null, errorCode: null, signInUrl: null });
  },

  logout: async () => {
    useBanNoticeStore.getState().forgetAll();
    // The offline notice goes out with the session's token, so what the hooks
    // stop (the realtime link) stops before the session is revoked.
    for (const hook of signOutHooks) await hook();
    try {
      await ipc.authLogout();
    } catch {
      // Signing out locally matters more than the program's answer.
    }
    set({ session: null });
  },
}));

export function isSignedIn(session: SessionSummary | null): boolean {
  return hasUser(session);
}

let subscribed = false;

/** Follows the program's sign-in outcome; safe to call more than once. */
export function subscribeAuthEvents(): void {
  if (subscribed) return;
  subscribed = true;
  listen<SessionSummary | null>("auth-session-changed", (e) => {
    clearGiveUp();
    const now = hasUser(e.payload) ? e.payload : null;
    useAuthStore.setState({ session: now, loading: false, error: null, errorCode: null });
  }).catch((err) => console.warn("[auth] auth-session-changed listen failed", err));
  listen<{ message?: string; trace?: string } | null>("auth-error", (e) => {
    clearGiveUp();
    const parsed = parseLauncherError(e.payload ?? {});
    useAuthStore.setState({
      loading: false,
      error: parsed.message !== "" ? parsed.message : TEXT_AUTH_FAILED,
      errorCode: parsed.trace ?? null,
    });
  }).catch((err) => console.warn("[auth] auth-error listen failed", err));
}
