// Long work a restart would cut: the automatic self-update restart waits for
// it like it waits for a running game. A games-folder move and a legacy
// import register here while they run; installs and repairs are kept by the
// games' install store, which registers a check of its own.
let holds = 0;
const checks: Array<() => boolean> = [];

/** Runs `work`, holding the automatic restart until it settles. */
export async function holdingRestart<T>(work: () => Promise<T>): Promise<T> {
  holds += 1;
  try {
    return await work();
  } finally {
    holds -= 1;
  }
}

/** Adds a check of long work kept elsewhere; the restart waits while it answers true. */
export function holdRestartWhile(busy: () => boolean): void {
  checks.push(busy);
}

/** Whether an install, repair, games-folder move or import is in progress. */
export function workInProgress(): boolean {
  return holds > 0 || checks.some((busy) => busy());
}
