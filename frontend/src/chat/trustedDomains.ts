// The web domains whose links open without a warning: the service's list,
// read through the program from the API host, or the built-in list when that
// read fails or holds no list. A failure never trusts more than the built-in list.
import { create } from "zustand";
import { apiRequest } from "../api/client";
import { BUILT_IN_TRUSTED_SUFFIXES } from "../config";

interface TrustedState {
  suffixes: string[];
  fromService: boolean;
  load: () => Promise<void>;
}

const DOMAIN = /^[a-z0-9-]+(\.[a-z0-9-]+)+$/;

/** The answer's data.trusted_suffixes, lower-cased, keeping only domain names; null without a list. */
export function suffixesOf(answer: unknown): string[] | null {
  const data = answer && typeof answer === "object" ? (answer as { data?: unknown }).data : undefined;
  const list = data && typeof data === "object" ? (data as { trusted_suffixes?: unknown }).trusted_suffixes : undefined;
  if (!Array.isArray(list)) return null;
  const out = list
    .filter((s): s is string => typeof s === "string")
    .map((s) => s.trim().toLowerCase())
    .filter((s) => DOMAIN.test(s));
  return out.length > 0 ? out : null;
}

let loading: Promise<void> | null = null;

export const useTrustedDomains = create<TrustedState>((set) => ({
  suffixes: BUILT_IN_TRUSTED_SUFFIXES.map((s) => s.toLowerCase()),
  fromService: false,
  load: () => {
    if (loading) return loading;
    loading = (async () => {
      try {
        const list = suffixesOf(await apiRequest("/api/v1/safe-domains"));
        if (list) set({ suffixes: list, fromService: true });
      } catch (err) {
        console.warn("[chat] safe-domains load failed, built-in list kept", err);
        loading = null;
      }
    })();
    return loading;
  },
}));
