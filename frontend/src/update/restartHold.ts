import { useInstallStore } from "../games/installStore";

// Long work a restart would cut: the automatic self-update restart waits for
// it like it waits for a running game. Installs and repairs are read from the
// install store; a games-folder move and a legacy import register here.
let holds = 0;

/** Runs `work`, holding the automatic restart until it settles. */
export async function holdingRestart<T>(work: () => Promise<T>): Promise<T> {
  holds += 1;
  try {
    return await work();
  } finally {
    holds -= 1;
  }
}

/** Whether an install, repair, games-folder move or import is in progress. */
export function workInProgress(): boolean {
  if (holds > 0) return true;
  const st = useInstallStore.getState();
  if (st.currentInstall !== null || st.launchingSet.size > 0) return true;
  return Object.values(st.byGame).some((r) => r.progress !== null);
}
