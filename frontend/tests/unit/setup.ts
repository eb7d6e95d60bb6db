import { installFakeBridge, type FakeConfig } from "../fake-bridge";

/** Installs a fresh fake bridge on the jsdom window. */
export function withBridge(config: FakeConfig = {}): void {
  window.localStorage.clear();
  installFakeBridge(config);
}

export function withoutBridge(): void {
  delete (window as unknown as Record<string, unknown>).__TOLVAN__;
}
