import { create } from "zustand";

export interface BanNotice {
  publicReasonCode?: string;
  reason?: string;
  expiresAt?: string;
  supportUrl?: string;
  message?: string;
  scope?: string;
  scopeLabel?: string;
}

export const REASON_LABELS: Record<string, string> = {
  triche: "Triche",
  comportement: "Comportement",
  fraude_paiement: "Fraude au paiement",
  securite_compte: "Sécurité du compte",
  violation_conditions: "Conditions d'utilisation",
  decision_moderation: "Décision de modération",
};

function text(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.trim();
  return t === "" ? undefined : t;
}

export function parseBanNotice(err: unknown): BanNotice | null {
  if (!err || typeof err !== "object") return null;
  const payload = err as Record<string, unknown>;
  if (payload.kind !== "account_banned") return null;
  const ban = payload.ban && typeof payload.ban === "object" ? (payload.ban as Record<string, unknown>) : {};
  return {
    publicReasonCode: text(ban.public_reason_code),
    reason: text(ban.reason),
    expiresAt: text(ban.expires_at),
    supportUrl: text(ban.support_url),
    message: text(ban.message) ?? text(payload.message),
    scope: text(ban.scope),
    scopeLabel: text(ban.scope_label),
  };
}

/** A notice stays in force without an end date, with an unreadable one, or before it. */
export function banInForce(notice: BanNotice, now: number = Date.now()): boolean {
  if (!notice.expiresAt) return true;
  const end = Date.parse(notice.expiresAt);
  if (Number.isNaN(end)) return true;
  return end > now;
}

type Retry = (() => void) | null;

interface BanState {
  notice: BanNotice | null;
  tenant: string | null;
  bySlug: Record<string, BanNotice>;
  retry: Retry;
  refuse: (slug: string, notice: BanNotice, retry: Retry) => void;
  reopenFor: (slug: string, retry: Retry) => boolean;
  dismiss: () => void;
  forget: (slug: string) => void;
  forgetAll: () => void;
}

export const useBanNoticeStore = create<BanState>((set, get) => ({
  notice: null,
  tenant: null,
  bySlug: {},
  retry: null,
  refuse: (slug, notice, retry) =>
    set((st) => ({ notice, tenant: slug, retry, bySlug: { ...st.bySlug, [slug]: notice } })),
  reopenFor: (slug, retry) => {
    const stored = get().bySlug[slug];
    if (!stored) return false;
    if (!banInForce(stored)) {
      get().forget(slug);
      return false;
    }
    set({ notice: stored, tenant: slug, retry });
    return true;
  },
  dismiss: () => set({ notice: null, retry: null }),
  forget: (slug) =>
    set((st) => {
      const bySlug = { ...st.bySlug };
      delete bySlug[slug];
      return { bySlug };
    }),
  forgetAll: () => set({ bySlug: {}, notice: null, retry: null, tenant: null }),
}));
