// Reading the newest crash report of a launch and the texts the dialog shows.
import type { HostPlatform } from "../games/launchError";

export type ReportSource = "crash-report" | "hs-err" | "latest-log";

export interface CrashCause {
  summary: string;
  hint?: string;
  source: string;
  excerpt?: string;
}

export interface CrashReport {
  filename: string;
  whitelisted_excerpt: string;
  source: ReportSource;
  cause: CrashCause | null;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** The program's answer, or null when there is no usable report. */
export function readCrashReport(answer: unknown): CrashReport | null {
  if (!answer || typeof answer !== "object") return null;
  const o = answer as Record<string, unknown>;
  const source = str(o.source);
  const c = o.cause && typeof o.cause === "object" ? (o.cause as Record<string, unknown>) : null;
  return {
    filename: str(o.filename),
    whitelisted_excerpt: str(o.whitelisted_excerpt),
    source: source === "hs-err" || source === "latest-log" ? source : "crash-report",
    cause:
      c && str(c.summary)
        ? {
            summary: str(c.summary),
            hint: str(c.hint) || undefined,
            source: str(c.source),
            excerpt: str(c.excerpt) || undefined,
          }
        : null,
  };
}

const OOM = /java\.lang\.OutOfMemoryError: (Java heap space|GC overhead limit exceeded)/;

export function isOutOfMemory(excerpt: string): boolean {
  return OOM.test(excerpt);
}

export function sourceLabel(source: string): string {
  if (source === "crash-report") return "rapport Minecraft";
  if (source === "hs-err") return "rapport Java (hs_err)";
  return "journal du jeu";
}

/** On Windows the code and its 32-bit hexadecimal form; elsewhere the decimal code. */
export function crashExitCodeText(code: number, platform: HostPlatform): string {
  if (platform !== "windows") return String(code);
  return `${code} (0x${(code >>> 0).toString(16).toUpperCase().padStart(8, "0")})`;
}

export function crashCopyText(args: {
  name: string | null;
  channel: string | null;
  version: string | null;
  exitCode: number | null;
  platform: HostPlatform;
  report: CrashReport;
}): string {
  const { report } = args;
  const lines = [`Jeu : ${args.name || "inconnu"} (${args.channel || "?"}, ${args.version || "?"})`];
  if (args.exitCode !== null) lines.push(`Code de sortie : ${crashExitCodeText(args.exitCode, args.platform)}`);
  if (report.cause) {
    lines.push(`Cause : ${report.cause.summary}`);
    if (report.cause.hint) lines.push(`Conseil : ${report.cause.hint}`);
  }
  lines.push(`Source : ${sourceLabel(report.source)}`);
  lines.push("Extrait :");
  lines.push(report.whitelisted_excerpt);
  return lines.join("\n");
}
