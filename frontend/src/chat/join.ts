// Join requests: the token and address rules, and the store that holds the one
// request waiting for the player's answer. The same tenant and server asked
// again within 15 s (a deep link and a realtime event for one join) asks once.
import { create } from "zustand";
import { SERVICE_WEB } from "../config";

export interface JoinRequest {
  tenant: string;
  target_server: string;
  channel: string | null;
  source: "friend" | "invite" | string;
  issuer: { handle?: string | null } | null;
  invite_id?: string | null;
}

export const JOIN_DEDUPE_MS = 15_000;
const TOKEN_CHARS = "A-Za-z0-9._-";
const TOKEN_FORM = new RegExp(`^[${TOKEN_CHARS}]{8,128}$`);

/** A join token: 8 to 128 of A-Z a-z 0-9 . _ - */
export function isJoinToken(token: unknown): token is string {
  return typeof token === "string" && TOKEN_FORM.test(token);
}

export const DEEP_JOIN_PREFIX = "tolvan://join?token=";
export function webJoinPrefix(): string {
  return `${SERVICE_WEB}/join/`;
}
export function webJoinLink(token: string): string {
  return webJoinPrefix() + token;
}

/**
 * The target's host and port: the part after the last ":" is the port when it
 * is digits only; both trimmed. Null when the host is empty or has no dot.
 */
export function splitTarget(target: string): { host: string; port: number | null } | null {
  const colon = target.lastIndexOf(":");
  let host = target;
  let port: number | null = null;
  if (colon >= 0) {
    const after = target.slice(colon + 1).trim();
    host = target.slice(0, colon);
    if (/^[0-9]+$/.test(after)) {
      const n = Number(after);
      // A port the launch cannot carry is no port at all.
      port = n >= 1 && n <= 65535 ? n : null;
    }
  }
  host = host.trim();
  if (host === "" || !host.includes(".")) return null;
  return { host, port };
}

interface JoinRequestState {
  pending: JoinRequest | null;
  /** Increases with every request taken, so a replaced flow can tell. */
  serial: number;
  requestJoin: (request: Partial<JoinRequest> | null | undefined) => boolean;
  clear: () => void;
}

// The memory of the last request taken survives clear().
let last: { key: string; at: number } | null = null;
let now: () => number = () => Date.now();

/** Tests only: the clock and the memory of the last request. */
export function setJoinClockForTests(clock: (() => number) | null): void {
  now = clock ?? (() => Date.now());
  last = null;
}

export const useJoinRequestStore = create<JoinRequestState>((set) => ({
  pending: null,
  serial: 0,
  requestJoin: (request) => {
    if (!request || typeof request.tenant !== "string" || !request.tenant) return false;
    if (typeof request.target_server !== "string" || !request.target_server) return false;
    const key = `${request.tenant}|${request.target_server}`;
    const at = now();
    if (last && last.key === key && at - last.at < JOIN_DEDUPE_MS) return false;
    last = { key, at };
    const taken: JoinRequest = {
      tenant: request.tenant,
      target_server: request.target_server,
      channel: typeof request.channel === "string" ? request.channel : null,
      source: typeof request.source === "string" ? request.source : "friend",
      issuer: request.issuer && typeof request.issuer === "object" ? request.issuer : null,
      invite_id: typeof request.invite_id === "string" ? request.invite_id : null,
    };
    set((st) => ({ pending: taken, serial: st.serial + 1 }));
    return true;
  },
  clear: () => set({ pending: null }),
}));

/** The confirmation's texts. */
export function joinConfirmText(request: JoinRequest, serverName: string): { title: string; body: string } {
  const who = request.issuer?.handle || (request.source === "invite" ? "une invitation" : "un ami");
  return {
    title: request.source === "friend" ? "Rejoindre mon ami" : "Rejoindre une partie",
    body: `Rejoindre ${who} sur ${serverName} · Canal : ${request.channel || "stable"}. Le jeu va se lancer et se connecter automatiquement.`,
  };
}
