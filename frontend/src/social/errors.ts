// Error classes of the social client. The pipeline picks one from the status
// and the body of a failed answer.

export class SocialApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, body: unknown, message: string) {
    super(message);
    this.name = "SocialApiError";
    this.status = status;
    this.body = body;
  }
}

export class TwoFactorRequiredError extends SocialApiError {
  readonly code = "two_factor_enrollment_required";
  readonly enrollUrl: string | null;
  constructor(status: number, body: unknown, message: string, enrollUrl: string | null) {
    super(status, body, message);
    this.name = "TwoFactorRequiredError";
    this.enrollUrl = enrollUrl;
  }
}

export class ScopeError extends SocialApiError {
  constructor(body: unknown) {
    super(403, body, "insufficient_scope");
    this.name = "ScopeError";
  }
}

export class SocialDisabledError extends SocialApiError {
  readonly code: string;
  constructor(status: number, body: unknown, code: string) {
    super(status, body, `social disabled: ${code}`);
    this.name = "SocialDisabledError";
    this.code = code;
  }
}

export const TWO_FACTOR_CODE = "two_factor_enrollment_required";
export const TWO_FACTOR_TEXT = "La double authentification est obligatoire sur Tolvan. Active-la pour continuer.";

function field(body: unknown, key: string): unknown {
  return body && typeof body === "object" && !Array.isArray(body) ? (body as Record<string, unknown>)[key] : undefined;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** The error a failed answer raises, in the pipeline's order of tests. */
export function classifyFailure(status: number, body: unknown): SocialApiError {
  const m = field(body, "message");
  const message = typeof m === "string" ? m : `HTTP ${status}`;
  const error = text(field(body, "error"));
  if (error === TWO_FACTOR_CODE) {
    const url = field(body, "redirect_url");
    const trimmed = typeof url === "string" ? url.trim() : "";
    return new TwoFactorRequiredError(status, body, message, trimmed === "" ? null : trimmed);
  }
  if (status === 403) {
    const joined = `${error} ${text(m)}`.toLowerCase();
    if (["scope", "insufficient", "invalid_scope"].some((w) => joined.includes(w))) return new ScopeError(body);
  }
  if (status === 409) {
    const lower = error.toLowerCase();
    if (["link", "revoked", "disabled", "refresh"].some((w) => lower.includes(w)))
      return new SocialDisabledError(status, body, error);
  }
  return new SocialApiError(status, body, message);
}

/** What a screen shows for a two-factor refusal. */
export function twoFactorText(err: TwoFactorRequiredError): string {
  const shown = text(field(err.body, "message")) || text(field(err.body, "error"));
  return shown !== "" && shown !== TWO_FACTOR_CODE ? shown : TWO_FACTOR_TEXT;
}

/** A refusal because the player is banned from the social features. */
export function isSocialBanRefusal(err: unknown): boolean {
  if (err instanceof Error && err.name === "SocialBannedError") return true;
  if (err instanceof SocialApiError && err.status === 403) {
    if (field(err.body, "message") === "social_banned" || field(err.body, "error") === "social_banned") return true;
  }
  const message = err && typeof err === "object" ? (err as { message?: unknown }).message : undefined;
  return typeof message === "string" && message.includes("social_banned");
}

/** Errors that look like the token was not ready yet, right after a sign-in. */
export function looksLikeAuthRace(err: unknown): boolean {
  if (!err || typeof err !== "object") return false;
  const o = err as { kind?: unknown; message?: unknown };
  if (o.kind === "unauthorized" || o.kind === "auth") return true;
  if (typeof o.message !== "string") return false;
  const m = o.message.toLowerCase();
  return ["401", "unauthorized", "unauthenticated", "token"].some((w) => m.includes(w));
}

export const AUTH_RETRY_MAX = 3;
export const AUTH_RETRY_PAUSE_MS = 500;

/** Runs a load again, up to 3 times 500 ms apart, while it fails like an authorisation race. */
export async function withAuthRetry<T>(name: string, load: () => Promise<T>): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await load();
    } catch (err) {
      if (attempt >= AUTH_RETRY_MAX || !looksLikeAuthRace(err)) throw err;
      console.info(`[social] ${name} auth retry ${attempt + 1}/${AUTH_RETRY_MAX} after race`);
      await new Promise<void>((r) => setTimeout(r, AUTH_RETRY_PAUSE_MS));
    }
  }
}

/** The text the social service gave with a refusal, when it gave one. */
export function serverText(err: unknown): string | null {
  if (!(err instanceof SocialApiError)) return null;
  const b = err.body as unknown;
  if (typeof b === "string" && b.trim() !== "") return b;
  if (b && typeof b === "object") {
    const o = b as Record<string, unknown>;
    if (typeof o.message === "string" && o.message) return o.message;
    if (typeof o.error === "string" && o.error) return o.error;
  }
  return null;
}

/** The code the social service gave with a refusal, when it gave one. */
export function errorCode(err: unknown): string | null {
  if (!(err instanceof SocialApiError)) return null;
  const b = err.body as Record<string, unknown> | null;
  return b && typeof b === "object" && typeof b.error === "string" ? b.error : null;
}
