import { describe, expect, it } from "vitest";
import { durationText, progressHead, remainingText, speedText } from "../../src/games/progressText";
import { formatDecimalSize } from "../../src/bridge/sizes";
import { emptyRecord } from "../../src/games/installStore";
import { NO_BAR } from "../../src/games/install/bar";

// Written with "_" for the no-break space, so the table stays readable.
const nb = (text: string) => text.replace(/_/g, "\u00a0");

describe("time left", () => {
  it.each([
    [0, ""],
    [4.4, ""],
    [5, "5_s"],
    [59, "59_s"],
    [59.6, "1_min"],
    [60, "1_min"],
    [89, "1_min"],
    [90, "2_min"],
    [3569, "59_min"],
    [3570, "1_h"],
    [3599, "1_h"],
    [3600, "1_h"],
    [3629, "1_h"],
    [3630, "1_h_1_min"],
    [7140, "1_h_59_min"],
    [7169, "1_h_59_min"],
    [7170, "2_h"],
    [7199, "2_h"],
    [86400, "24_h"],
    [86401, ""],
    [Number.POSITIVE_INFINITY, ""],
    [Number.NaN, ""],
  ])("%s s reads %j", (seconds, text) => expect(durationText(seconds)).toBe(nb(text)));

  it("is the bytes still to come at the measured speed", () => {
    // 800 MB left at 100 MB/s.
    expect(remainingText(800e6, 100e6)).toBe(nb("temps restant 8_s"));
    // 7199 s left.
    expect(remainingText(1, 1 / 7199)).toBe(nb("temps restant 2_h"));
    expect(remainingText(0, 10)).toBe("");
    expect(remainingText(100, 0)).toBe("");
    expect(remainingText(100, null)).toBe("");
  });
});

describe("sizes and speeds", () => {
  it.each([
    [0, "0_o"],
    [999, "999_o"],
    [999.6, "1000_o"],
    [1000, "1_ko"],
    [999_499, "999_ko"],
    [999_500, "1000_ko"],
    [1e6, "1_Mo"],
    [999_499_999, "999_Mo"],
    [999_999_999, "1000_Mo"],
    [1e9, "1.0_Go"],
    [1.5e9, "1.5_Go"],
    [12.34e9, "12.3_Go"],
  ])("formatDecimalSize(%s) = %j", (bytes, text) => expect(formatDecimalSize(bytes)).toBe(nb(text)));

  it.each([
    [null, ""],
    [0, ""],
    [-5, ""],
    [Number.NaN, ""],
    [Number.POSITIVE_INFINITY, ""],
    [1, "1_o/s"],
    [999, "999_o/s"],
    [999.4, "999_o/s"],
    [999.6, "1000_o/s"],
    [1000, "1_ko/s"],
    [1499, "1_ko/s"],
    [1500, "2_ko/s"],
    [999_499, "999_ko/s"],
    [999_500, "1000_ko/s"],
    [999_999, "1000_ko/s"],
    [1e6, "1.0_Mo/s"],
    [1_049_999, "1.0_Mo/s"],
    [1_050_001, "1.1_Mo/s"],
    [999_949_999, "999.9_Mo/s"],
    [999_950_000, "1000.0_Mo/s"],
    [123.45e6, "123.5_Mo/s"],
  ])("speedText(%s) = %j", (bps, text) => expect(speedText(bps)).toBe(nb(text)));
});

describe("progress line", () => {
  it.each([
    [
      "percentage, speed and time",
      { stage: "downloading", progress: 20, bar: { ...NO_BAR, total: 1e9, bytes: 200e6 }, speed_bps: 100e6 },
      "Téléchargement… 20% · 100.0_Mo/s · temps restant 8_s",
    ],
    [
      "without a speed",
      { stage: "verifying", progress: 99, progress_bytes: 1e9, speed_bps: null },
      "Vérification… 99%",
    ],
    [
      "a retry names the file",
      { stage: "retrying", progress: 40, retry: { attempt: 2, max: 5 }, current_file: "client.jar" },
      "Re-téléchargement de client.jar (tentative 2/5)",
    ],
  ])("%s", (_name, fields, text) => expect(progressHead({ ...emptyRecord(), ...fields })).toBe(nb(text)));
});
