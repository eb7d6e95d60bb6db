// Reading and writing the program's log records for the logs viewer.

export interface LauncherRecord {
  timestamp: string;
  level: string;
  target: string;
  message: string;
}

export interface GameLine {
  timestamp: string;
  stream: string;
  line: string;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : v === undefined || v === null ? "" : String(v);
}

/** Records from the program, each member read as text (anything else is dropped). */
export function readLauncherRecords(answer: unknown): LauncherRecord[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((r) => r && typeof r === "object")
    .map((r) => ({
      timestamp: text(r.timestamp),
      level: text(r.level),
      target: text(r.target),
      message: text(r.message),
    }));
}

export function readGameLines(answer: unknown): GameLine[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((r) => r && typeof r === "object")
    .map((r) => ({ timestamp: text(r.timestamp), stream: text(r.stream), line: text(r.line) }));
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local time as 14:03:07.042; a timestamp that is not a date is shown as received. */
export function formatLogTime(timestamp: string): string {
  const t = Date.parse(timestamp);
  if (!timestamp || Number.isNaN(t)) return timestamp;
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

export type LevelClass = "error" | "warn" | "debug" | "info";

export function levelClass(level: string): LevelClass {
  const up = level.toUpperCase();
  if (up === "ERROR") return "error";
  if (up === "WARN") return "warn";
  if (up === "DEBUG" || up === "TRACE") return "debug";
  return "info";
}

export function launcherRecordText(r: LauncherRecord): string {
  return `${r.timestamp} ${r.level.toUpperCase()} ${r.target ? `${r.target}: ` : ""}${r.message}`;
}

export function gameLineText(l: GameLine): string {
  return `${l.timestamp} ${l.stream} ${l.line}`;
}

/** Whether new lines may pull the view to its end: the player was within 80 px of it. */
export function nearEnd(el: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight < 80;
}
