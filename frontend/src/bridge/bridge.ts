// The desktop shell injects `window.__TOLVAN__` before any page script runs
// (the preview server and the tests inject a fake one the same way).

export type BridgeEvent<T = unknown> = { event: string; payload: T };
export type Unlisten = () => void;

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<Unlisten>;
  platform?: string;
}

declare global {
  interface Window {
    __TOLVAN__?: ShellBridge;
  }
}

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TOLVAN__;
}

/** Calls a program command; rejects with the program's error payload. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(`desktop bridge unavailable (${cmd})`));
  return b.invoke(cmd, args) as Promise<T>;
}

/** Calls a shell plug-in command ("plugin:<plugin>|<command>"). */
export function invokePlugin<T = unknown>(
  plugin: string,
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return invoke<T>(`plugin:${plugin}|${command}`, args);
}

/** Subscribes to a program event; resolves with the function that unsubscribes. */
export function listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(`desktop bridge unavailable (${event})`));
  return b.listen(event, handler as (e: BridgeEvent) => void);
}

/**
 * Subscribes for the life of a component: the returned cleanup also removes a
 * subscription that completes after the component has gone.
 */
export function listenScoped<T = unknown>(
  event: string,
  handler: (e: BridgeEvent<T>) => void,
  onError: (err: unknown) => void,
): () => void {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  listen<T>(event, handler).then(
    (fn) => {
      if (disposed) fn();
      else unlisten = fn;
    },
    (err) => onError(err),
  );
  return () => {
    disposed = true;
    if (unlisten) unlisten();
  };
}

/** The operating system name the shell places in the page, or undefined. */
export function shellPlatform(): string | undefined {
  try {
    const p = bridge()?.platform;
    return typeof p === "string" ? p : undefined;
  } catch {
    return undefined;
  }
}
