// Turns whatever a failed command or request gave into something a player
// can read. Program commands reject with their error payload object, shell
// plug-ins with a plain string, and code bugs with exceptions.

export const TRANSPORT_CLASSES = ["offline", "slow", "cut", "intercepted", "stalled"] as const;
export const IO_CLASSES = ["disk_full", "access_denied", "file_busy", "path_too_long", "other"] as const;

export type TransportClass = (typeof TRANSPORT_CLASSES)[number];
export type IoClass = (typeof IO_CLASSES)[number];

export interface ClockSkew {
  skew_seconds: number;
  sign?: "ahead" | "behind" | "unknown" | string;
  suspended?: boolean;
  [key: string]: unknown;
}

export interface ParsedError {
  kind: string;
  message: string;
  detail?: string;
  trace?: string;
  code?: string;
  transport?: TransportClass;
  io?: IoClass;
  os_error?: number;
  clock_skew?: ClockSkew;
}

export const UNKNOWN_ERROR_TEXT = "Erreur inconnue";

function nonEmpty(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

function textForm(v: unknown): string {
  try {
    return String(v);
  } catch {
    return "";
  }
}

export function parseLauncherError(err: unknown): ParsedError {
  if (err instanceof Error) return { kind: "unknown", message: err.message };
  if (typeof err === "string") return { kind: "unknown", message: err };
  if (err === null || typeof err !== "object") return { kind: "unknown", message: textForm(err) };

  const o = err as Record<string, unknown>;
  const parsed: ParsedError = {
    kind: nonEmpty(o.kind) ?? "unknown",
    message: nonEmpty(o.message) ?? "",
  };
  const detail = nonEmpty(o.detail);
  if (detail !== undefined) parsed.detail = detail;
  const trace = nonEmpty(o.trace);
  if (trace !== undefined) parsed.trace = trace;
  const code = nonEmpty(o.code);
  if (code !== undefined) parsed.code = code;
  if ((TRANSPORT_CLASSES as readonly unknown[]).includes(o.transport)) parsed.transport = o.transport as TransportClass;
  if ((IO_CLASSES as readonly unknown[]).includes(o.io)) parsed.io = o.io as IoClass;
  if (typeof o.os_error === "number") parsed.os_error = o.os_error;
  const skew = o.clock_skew;
  if (skew && typeof skew === "object" && typeof (skew as ClockSkew).skew_seconds === "number") {
    parsed.clock_skew = skew as ClockSkew;
  }
  return parsed;
}

export function errorMessage(err: unknown, fallback: string = UNKNOWN_ERROR_TEXT): string {
  const { message } = parseLauncherError(err);
  return message !== "" && message !== "[object Object]" ? message : fallback;
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (err !== null && typeof err === "object") {
    const m = (err as Record<string, unknown>).message;
    if (typeof m === "string") return m;
    try {
      const json = JSON.stringify(err);
      return json === undefined ? UNKNOWN_ERROR_TEXT : json;
    } catch {
      return UNKNOWN_ERROR_TEXT;
    }
  }
  return textForm(err);
}

/** True for an exception object (as opposed to a command's payload). */
export function isException(err: unknown): err is Error {
  return err instanceof Error;
}
