// The install's bar: one percentage over everything the install fetches (the
// Java runtime's archive, then the game's files), which never goes back. The
// program's own totals grow during an install (the asset objects join the
// game's total once their index is read), so the bar takes the build's size
// from the install status as its total from the start where it is known,
// and when its total grows all the same, the part of the bar still to fill
// is spread over the bytes still to come.

export interface Bar {
  /** The bytes of downloads finished before the current one (the Java runtime's). */
  before: number;
  /** The bar's total, in bytes (0 before the first report). */
  total: number;
  /** The bytes counted so far toward it. */
  bytes: number;
  /** The percentage shown, not rounded: never lower than the last. */
  percent: number;
  /** Where the part still to fill starts: the percentage and the bytes when the total last grew. */
  basePercent: number;
  baseBytes: number;
  /** The last report was the Java runtime's, of this total. */
  java: boolean;
  javaTotal: number;
}

export const NO_BAR: Bar = {
  before: 0,
  total: 0,
  bytes: 0,
  percent: 0,
  basePercent: 0,
  baseBytes: 0,
  java: false,
  javaTotal: 0,
};

export interface BarReport {
  /** The bytes of the current download, as the install counts them (never lower within it). */
  current: number;
  /** The current download's total as the program knows it now. */
  total: number;
  /** A report of the Java runtime's download, which comes before the game's files. */
  java: boolean;
  /** The build's size from the install status, when known. */
  buildBytes: number | null;
}

/** The bar after one report. */
export function advanceBar(bar: Bar, r: BarReport): Bar {
  // The game's files start once the runtime is in place: its bytes stay counted.
  const before = bar.java && !r.java ? bar.before + bar.javaTotal : bar.before;
  const game = Math.max(r.total, r.buildBytes ?? 0);
  const total = r.java ? before + r.total + (r.buildBytes ?? 0) : before + game;
  const bytes = Math.min(total, Math.max(before + r.current, bar.bytes));
  let { basePercent, baseBytes } = bar;
  if (bar.total !== 0 && total !== bar.total) {
    basePercent = bar.percent;
    baseBytes = bytes;
  }
  const share = total > baseBytes ? (bytes - baseBytes) / (total - baseBytes) : 0;
  const percent = Math.max(bar.percent, basePercent + (100 - basePercent) * Math.max(0, share));
  return { before, total, bytes, percent, basePercent, baseBytes, java: r.java, javaTotal: r.java ? r.total : 0 };
}

/** The bytes the bar still waits for. */
export function barBytesLeft(bar: Bar): number {
  return Math.max(0, bar.total - bar.bytes);
}
