import { describe, expect, it } from "vitest";
import {
  formatLogTime,
  gameLineText,
  launcherRecordText,
  levelClass,
  nearEnd,
  readLauncherRecords,
} from "../../src/logs/logFormat";
import {
  cleanupConfirmTitle,
  cleanupEntryDetail,
  cleanupResult,
  cleanupRows,
  readCleanupReport,
} from "../../src/logs/logCleanup";
import {
  crashCopyText,
  crashExitCodeText,
  isOutOfMemory,
  readCrashReport,
  sourceLabel,
} from "../../src/crash/crashReport";
import { channelOptions, preferenceErrorText, selectedChannel } from "../../src/settings/launcherChannels";
import { platformWording, termsFooter } from "../../src/settings/wording";
import { ApiRequestError } from "../../src/api/client";

describe("logs viewer lines", () => {
  it.each([
    { level: "ERROR", out: "error" },
    { level: "warn", out: "warn" },
    { level: "Debug", out: "debug" },
    { level: "TRACE", out: "debug" },
    { level: "INFO", out: "info" },
    { level: "NOTICE", out: "info" },
  ])("level $level reads as $out", ({ level, out }) => expect(levelClass(level)).toBe(out));

  it("shows local time with milliseconds, and a timestamp that is not a date as received", () => {
    const local = new Date(2026, 11, 17, 14, 3, 7, 42);
    expect(formatLogTime(local.toISOString())).toBe("14:03:07.042");
    expect(formatLogTime("pas une date")).toBe("pas une date");
    expect(formatLogTime("")).toBe("");
  });

  it("copies a record without an empty target part", () => {
    expect(launcherRecordText({ timestamp: "T", level: "warn", target: "", message: "m" })).toBe("T WARN m");
    expect(launcherRecordText({ timestamp: "T", level: "info", target: "tolvan::x", message: "m" })).toBe(
      "T INFO tolvan::x: m",
    );
    expect(gameLineText({ timestamp: "T", stream: "stderr", line: "boom" })).toBe("T stderr boom");
  });

  it("reads odd answers without throwing", () => {
    expect(readLauncherRecords(null)).toEqual([]);
    expect(readLauncherRecords([null, 3, { level: "INFO", message: 5 }])).toEqual([
      { timestamp: "", level: "INFO", target: "", message: "5" },
    ]);
  });

  it.each([
    { name: "at the end", top: 920, follow: true },
    { name: "79 px above", top: 841, follow: true },
    { name: "80 px above", top: 840, follow: false },
    { name: "scrolled far up", top: 0, follow: false },
  ])("follows new lines only near the end: $name", ({ top, follow }) =>
    expect(nearEnd({ scrollHeight: 1000, clientHeight: 80, scrollTop: top })).toBe(follow),
  );
});

describe("log clean-up texts", () => {
  const report = readCleanupReport({
    entries: [
      { path: "/a", label: "launcher.log.2026-01-05", bytes: 2_500_000, age_days: 12, kind: "launcher" },
      { path: "/b", label: "stable/jvm-output.log", bytes: 1500, age_days: 7 },
    ],
    total_bytes: 2_501_500,
    freed_bytes: 0,
    skipped_locked: 0,
    skipped_other: 0,
  });

  it("titles the confirmation and details each entry", () => {
    expect(cleanupConfirmTitle(report)).toBe("Supprimer 2 journaux (3\u00a0Mo) ?");
    expect(cleanupEntryDetail(report.entries[1])).toBe("2\u00a0ko · 7 j");
  });

  it.each([
    { name: "all deleted", locked: 0, other: 0, kind: "success", text: "3\u00a0Mo libérés." },
    {
      name: "two locked",
      locked: 2,
      other: 0,
      kind: "info",
      text: "3\u00a0Mo libérés. 2 fichier(s) verrouillés (jeu ouvert ou antivirus), repris au prochain nettoyage. Ferme le jeu puis relance le nettoyage pour finir.",
    },
    {
      name: "locked and refused",
      locked: 1,
      other: 3,
      kind: "info",
      text: "3\u00a0Mo libérés. 1 fichier(s) verrouillés (jeu ouvert ou antivirus), repris au prochain nettoyage, 3 fichier(s) n'ont pas pu être supprimés. Ferme le jeu puis relance le nettoyage pour finir.",
    },
  ])("result toast: $name", ({ locked, other, kind, text }) =>
    expect(cleanupResult({ ...report, freed_bytes: 2_501_500, skipped_locked: locked, skipped_other: other })).toEqual({
      kind,
      text,
    }),
  );

  it("lists the largest first, equal sizes as found, each game's logs under the game's name", () => {
    const found = readCleanupReport({
      entries: [
        { path: "/data/logs/launcher.log.2026-01-05", label: "launcher.log.2026-01-05", bytes: 2_000, age_days: 12 },
        {
          path: "/data/games/vellmoor/stable/jvm-output.log",
          label: "stable/jvm-output.log",
          bytes: 842_000_000,
          age_days: 9,
        },
        {
          path: "/data/games/quorral/stable/jvm-output.log",
          label: "stable/jvm-output.log",
          bytes: 2_000,
          age_days: 8,
        },
        {
          path: "/data/games/inconnu/beta/jvm-output.log.1",
          label: "beta/jvm-output.log.1",
          bytes: 5_000_000,
          age_days: 30,
        },
      ],
    });
    expect(
      cleanupRows(found, { vellmoor: "Vellmoor", quorral: "Quorral" }).map((e) => [e.game, e.label, e.bytes]),
    ).toEqual([
      ["Vellmoor", "stable/jvm-output.log", 842_000_000],
      // A game the list does not know keeps its folder's name.
      ["inconnu", "beta/jvm-output.log.1", 5_000_000],
      [null, "launcher.log.2026-01-05", 2_000],
      ["Quorral", "stable/jvm-output.log", 2_000],
    ]);
  });

  it("reads a malformed report as empty", () => {
    expect(readCleanupReport("x")).toEqual({
      entries: [],
      total_bytes: 0,
      freed_bytes: 0,
      skipped_locked: 0,
      skipped_other: 0,
    });
  });
});

describe("crash report", () => {
  it.each([
    { excerpt: "java.lang.OutOfMemoryError: Java heap space", oom: true },
    { excerpt: "x\njava.lang.OutOfMemoryError: GC overhead limit exceeded\n", oom: true },
    { excerpt: "java.lang.OutOfMemoryError: Metaspace", oom: false },
    { excerpt: "java.lang.NullPointerException", oom: false },
  ])("out of memory: $excerpt", ({ excerpt, oom }) => expect(isOutOfMemory(excerpt)).toBe(oom));

  it.each([
    { code: 1073807364, platform: "windows" as const, out: "1073807364 (0x40010004)" },
    { code: -805306369, platform: "windows" as const, out: "-805306369 (0xCFFFFFFF)" },
    { code: 137, platform: "other" as const, out: "137" },
  ])("exit code $code on $platform", ({ code, platform, out }) => expect(crashExitCodeText(code, platform)).toBe(out));

  it("labels sources, a latest-log report as the game's journal", () => {
    expect([
      sourceLabel("crash-report"),
      sourceLabel("hs-err"),
      sourceLabel("journal"),
      sourceLabel("latest-log"),
    ]).toEqual(["rapport Minecraft", "rapport Java (hs_err)", "journal du jeu", "journal du jeu"]);
  });

  it("copies the report with the known lines only", () => {
    const report = readCrashReport({
      filename: "crash-2026.txt",
      whitelisted_excerpt: "at a.b()",
      source: "hs-err",
      cause: { summary: "Pilote graphique", hint: "Mets-le à jour", source: "hs-err" },
    })!;
    expect(
      crashCopyText({ name: "Vellmoor", channel: "stable", version: "2", exitCode: 1, platform: "other", report }),
    ).toBe(
      "Jeu : Vellmoor (stable, 2)\nCode de sortie : 1\nCause : Pilote graphique\nConseil : Mets-le à jour\nSource : rapport Java (hs_err)\nExtrait :\nat a.b()",
    );
    const bare = readCrashReport({ filename: "f", whitelisted_excerpt: "e", source: "latest-log", cause: null })!;
    expect(
      crashCopyText({ name: null, channel: null, version: null, exitCode: null, platform: "other", report: bare }),
    ).toBe("Jeu : inconnu (?, ?)\nSource : journal du jeu\nExtrait :\ne");
    expect(readCrashReport(null)).toBeNull();
  });
});

describe("settings", () => {
  it.each([
    {
      name: "preference",
      list: {
        available: [
          { slug: "a", name: "A", is_default: false },
          { slug: "b", name: "B", is_default: true },
        ],
        preferred: "a",
      },
      out: "a",
    },
    {
      name: "default",
      list: {
        available: [
          { slug: "a", name: "A", is_default: false },
          { slug: "b", name: "B", is_default: true },
        ],
        preferred: null,
      },
      out: "b",
    },
    { name: "first", list: { available: [{ slug: "a", name: "A", is_default: false }], preferred: null }, out: "a" },
    { name: "none", list: { available: [], preferred: null }, out: "" },
  ])("selected channel: $name", ({ list, out }) => expect(selectedChannel(list)).toBe(out));

  it("labels the default channel and offers one empty entry when there is none", () => {
    expect(channelOptions({ available: [{ slug: "s", name: "Stable", is_default: true }], preferred: null })).toEqual([
      { value: "s", label: "Stable (par défaut)" },
    ]);
    expect(channelOptions({ available: [], preferred: null })).toEqual([
      { value: "", label: "Aucun canal disponible" },
    ]);
  });

  it.each([
    {
      name: "403",
      err: new ApiRequestError({ type: "t", title: "Interdit", status: 403 }),
      out: "Tu n’as pas accès à ce canal.",
    },
    { name: "422", err: new ApiRequestError({ type: "t", title: "X", status: 422 }), out: "Canal invalide." },
    { name: "detail", err: new ApiRequestError({ type: "t", title: "X", status: 500, detail: "Panne" }), out: "Panne" },
    { name: "title", err: new ApiRequestError({ type: "t", title: "X", status: 500 }), out: "X" },
    { name: "other", err: new Error("réseau"), out: "Échec de l’enregistrement" },
  ])("preference error: $name", ({ err, out }) => expect(preferenceErrorText(err)).toBe(out));

  it.each([
    {
      current: "4",
      accepted: "3",
      out: "Version 4 en vigueur. Tu as accepté la version 3 : la nouvelle te sera présentée au prochain démarrage.",
    },
    { current: "3", accepted: "3", out: "Version 3, acceptée sur cet ordinateur." },
    { current: null, accepted: "3", out: "Version 3, acceptée sur cet ordinateur." },
    { current: "4", accepted: null, out: "Version 4 en vigueur." },
    { current: null, accepted: null, out: "" },
  ])("terms footer $current/$accepted", ({ current, accepted, out }) =>
    expect(termsFooter(current, accepted)).toBe(out),
  );

  it("words the start-up rows for the desktop", () => {
    expect(platformWording("other").autostartTitle).toBe("Démarrer avec le système");
    expect(platformWording("other").trayTarget).toBe("la zone de notification");
    expect(platformWording("windows").autostartHeading).toBe("Démarrage Windows");
  });
});

import { pendingDescription, relocationCounter, relocationPercent } from "../../src/games/gamesFolder";

describe("games-folder move texts", () => {
  it.each([
    { name: "before the first report", p: null, percent: 0, counter: "—" },
    {
      name: "nothing to copy",
      p: { phase: "copying", files: 0, total_files: 0, bytes: 0, total_bytes: 0 },
      percent: 0,
      counter: "0\u00a0o / 0\u00a0o · 0%",
    },
    {
      name: "a third",
      p: { phase: "copying", files: 1, total_files: 3, bytes: 1_000_000, total_bytes: 3_000_000 },
      percent: 33,
      counter: "1\u00a0Mo / 3\u00a0Mo · 33%",
    },
    {
      name: "more than the total",
      p: { phase: "purging", files: 3, total_files: 3, bytes: 4_000_000_000, total_bytes: 3_000_000_000 },
      percent: 100,
      counter: "4.0\u00a0Go / 3.0\u00a0Go · 100%",
    },
  ])("$name", ({ p, percent, counter }) => {
    expect(relocationPercent(p)).toBe(percent);
    expect(relocationCounter(p)).toBe(counter);
  });

  it("describes an interrupted move", () => {
    expect(pendingDescription({ to: "/mnt/jeux", files_done: 128, files_total: 300 })).toBe(
      "128 / 300 fichiers déjà copiés vers /mnt/jeux. Rien n'a été supprimé.",
    );
  });
});
