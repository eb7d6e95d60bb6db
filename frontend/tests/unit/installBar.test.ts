import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { onInstallProgress, resetInstallStateForTests, useInstallStore } from "../../src/games/installStore";
import { progressHead, progressValueText } from "../../src/games/progressText";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

// The bar of one install as the page shows it, from the reports the program
// sends: its total starts from the jar and the libraries, and the asset
// objects join it once their index is read.

const store = () => useInstallStore.getState();
const rec = () => store().byGame.vellmoor;
const nb = (text: string) => text.replace(/_/g, "\u00a0");

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  withBridge({ installStatus: {} });
  resetInstallStateForTests();
});
afterEach(() => {
  resetInstallStateForTests();
  vi.useRealTimers();
  withoutBridge();
});

type Report = { stage: string; current: number; total: number; current_file?: string | null; at: number };

// A 1,000-file install at 12 MB/s: 100 MB of jar and libraries, then the
// index, whose 300 MB of objects join the total; the last report before
// "done" is the one the final sync waits behind.
function install(): Report[] {
  const out: Report[] = [];
  let at = 1000;
  for (let mb = 0; mb <= 99; mb += 3)
    out.push({ stage: "downloading", current: mb * 1e6, total: 100e6, at: (at += 250) });
  out.push({ stage: "verifying", current: 100e6, total: 100e6, current_file: "indexes/1.json", at: (at += 10) });
  for (let mb = 100; mb <= 400; mb += 3)
    out.push({ stage: "downloading", current: mb * 1e6, total: 400e6, at: (at += 250) });
  out.push({ stage: "preparing", current: 400e6, total: 400e6, current_file: null, at: (at += 10) });
  return out;
}

async function start(sizeTotal: number | null) {
  fake().state.installStatus.vellmoor = {
    installed: false,
    needs_update: false,
    ...(sizeTotal ? { size_total: sizeTotal } : {}),
  };
  await store().refreshInstallStatus("vellmoor", "stable");
  void store().startInstall("vellmoor", "stable");
  await vi.advanceTimersByTimeAsync(0);
}

function run(reports: Report[]) {
  const seen: number[] = [];
  for (const r of reports) {
    onInstallProgress({ current_file: "objects/ab/abcd", tenant: "vellmoor", channel: "stable", ...r }, r.at);
    seen.push(rec().progress ?? -1);
  }
  return seen;
}

describe("the install's bar", () => {
  it.each([
    ["the build's size known from the status", 400e6],
    ["the build's size unknown", null],
  ])("never goes back when the objects join the total (%s)", async (_name, sizeTotal) => {
    await start(sizeTotal);
    const seen = run(install());
    for (let i = 1; i < seen.length; ++i) expect(seen[i]).toBeGreaterThanOrEqual(seen[i - 1]);
    expect(seen.at(-1)).toBe(99);
    if (sizeTotal) {
      // The bar is the share of the whole build from the start: a quarter
      // once the libraries are in, where it read 99 % and then 25 %.
      const libraries = install().findIndex((r) => r.current_file === "indexes/1.json");
      expect(seen[libraries]).toBe(25);
    }
  });

  it("gives the time left from the bytes still to come at the measured speed", async () => {
    await start(400e6);
    const reports = install();
    // The libraries are in: 301 MB left at 12 MB/s, the objects included
    // before the program has counted them.
    const libraries = reports.findIndex((r) => r.current_file === "indexes/1.json");
    run(reports.slice(0, libraries));
    expect(rec().speed_bps).toBeCloseTo(12e6, -5);
    expect(progressHead(rec())).toMatch(nb(" · temps restant 25_s"));
    run(reports.slice(libraries));
    expect(progressHead(rec())).not.toMatch("temps restant");
  });

  it("shows the final sync as a write to the disk, without speed or time left", async () => {
    await start(400e6);
    run(install());
    expect(rec().stage).toBe("syncing");
    expect(progressHead(rec())).toBe("Écriture sur le disque… 99%");
  });

  it("says its phase, its percentage and its speed to assistive technology", async () => {
    await start(400e6);
    const reports = install();
    run(reports.slice(0, 20));
    expect(progressValueText(rec())).toMatch(/^Téléchargement… 14% · 12\.0\u00a0Mo\/s$/);
  });
});
