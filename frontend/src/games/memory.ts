import type { RamBudget } from "../bridge/ipc";

export interface MemoryBounds {
  lower: number;
  upper: number;
}

export function memoryBounds(budget: RamBudget | null | undefined): MemoryBounds {
  const maxMb = budget?.maxAllowedMb ?? 4096;
  const minMb = budget?.minAllowedMb ?? 512;
  const upper = Math.max(1, Math.floor(maxMb / 1024));
  const floor = Math.max(1, Math.floor(minMb / 1024));
  const lower = Math.min(upper, Math.max(floor, 2));
  return { lower, upper: Math.max(lower, upper) };
}

export function clampGb(v: unknown, lo: number, hi: number): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return lo;
  return Math.min(hi, Math.max(lo, Math.round(v)));
}
