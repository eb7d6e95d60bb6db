import { afterEach, describe, expect, it, vi } from "vitest";
import { boundWindowSize, setWindowSizeBounded } from "../../src/platform/window";
import { titleBarPlatform } from "../../src/platform/platform";
import { isWebUrl, openExternal } from "../../src/platform/links";
import { frenchTypography, parseInline, parseMarkdown } from "../../src/ui/markdown";
import { badgeLabel, badgeText } from "../../src/ui/IconButton";
import { phraseMatches } from "../../src/ui/Confirm";
import { isHexColor } from "../../src/ui/color";
import { viewerFileName } from "../../src/ui/ImageViewer";
import { launchSanitizedText } from "../../src/app/launchNotices";
import { clockSkewTitle } from "../../src/app/clockSkew";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

afterEach(() => withoutBridge());

describe("bounded window size", () => {
  it.each([
    { name: "inside bounds", w: 1280, h: 800, min: undefined, out: { width: 1280, height: 800 } },
    { name: "too small, default minimum", w: 500, h: 200, min: undefined, out: { width: 720, height: 500 } },
    { name: "height under a 300 minimum", w: 720, h: 250, min: 300, out: { width: 720, height: 300 } },
    { name: "minimum never below 300", w: 720, h: 100, min: 100, out: { width: 720, height: 300 } },
    { name: "too large", w: 9000, h: 9000, min: undefined, out: { width: 6000, height: 4000 } },
    { name: "not finite", w: NaN, h: Infinity, min: 300, out: { width: 720, height: 300 } },
  ])("$name", ({ w, h, min, out }) => expect(boundWindowSize(w, h, min)).toEqual(out));

  it("logs once when it corrects the size and sends logical pixels", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const setSize = vi.fn().mockResolvedValue(undefined);
    await setWindowSizeBounded({ setSize }, 500, 200);
    expect(setSize).toHaveBeenCalledWith(720, 500);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toBe("[window] taille hors bornes, ramenee dans les clous");
    await setWindowSizeBounded({ setSize }, 1280, 800);
    expect(warn).toHaveBeenCalledTimes(1);
  });
});

describe("platform and links", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit", "linux"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "win"],
  ])("%s → %s", (ua, p) => expect(titleBarPlatform(ua)).toBe(p));

  it("opens only http and https addresses, through the program", async () => {
    withBridge();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const bad of ["javascript:alert(1)", "file:///etc/passwd", "tolvan://join?x", "", 42]) {
      expect(await openExternal(bad)).toBe(false);
    }
    expect(await openExternal("https://tolvan.app/news/1")).toBe(true);
    expect(fake().calls).toEqual([{ cmd: "open_external_url", args: { url: "https://tolvan.app/news/1" } }]);
    expect(isWebUrl("HTTP://EXAMPLE.ORG")).toBe(true);
  });

  it.each([
    ["#ff7a1a", true],
    ["#abc", true],
    ["red", false],
    ["#ff7a1a;background:url(x)", false],
    ["var(--x)", false],
  ])("hex colour %s → %s", (c, ok) => expect(isHexColor(c)).toBe(ok));
});

describe("terms markdown", () => {
  it("builds headings, rules, items and joined paragraphs", () => {
    const blocks = parseMarkdown("# Titre\n\nPremière ligne\nsuite\n- point un\n  continue\n---\n## Deux\ntexte");
    expect(blocks).toEqual([
      { type: "h", level: 1, text: "Titre" },
      { type: "p", text: "Première ligne suite" },
      { type: "li", text: "point un continue" },
      { type: "hr" },
      { type: "h", level: 2, text: "Deux" },
      { type: "p", text: "texte" },
    ]);
  });

  it("bolds and uses no-break spaces before high punctuation", () => {
    expect(parseInline("**Important** : lis « ceci » ?")).toEqual([
      { bold: true, text: "Important" },
      { bold: false, text: "\u00a0: lis «\u00a0ceci\u00a0»\u00a0?" },
    ]);
  });
});

describe("French spacing of composed texts", () => {
  it.each([
    ["a rate", "au plus 15 / min, réessaie", "au plus 15_/_min, réessaie"],
    ["seconds and hours", "dans 30 s ou 2 h", "dans 30_s ou 2_h"],
    ["a spaced percentage", "Installation… 37 %", "Installation… 37_%"],
    ["sizes and speeds", "1.5 Go à 12 Mo/s", "1.5_Go à 12_Mo/s"],
    ["quotes", "clique sur « Jouer » ;", "clique sur «_Jouer_»_;"],
    ["a word after a number stays apart", "3 secondes, 2 ou 3 joueurs", "3 secondes, 2 ou 3 joueurs"],
    ["a number before a plain word", "version 4 stable", "version 4 stable"],
  ])("%s", (_name, text, expected) => expect(frenchTypography(text)).toBe(expected.replace(/_/g, "\u00a0")));
});

describe("small interface rules", () => {
  it.each([
    [10, "9+", "9+ non lus"],
    [3, "3", "3 non lus"],
    ["", "", " non lus"],
  ])("badge %s", (badge, text, label) => {
    expect(badgeText(badge)).toBe(text);
    expect(badgeLabel(badge)).toBe(label);
  });

  it("matches the phrase with surrounding blanks only", () => {
    expect(phraseMatches("  SUPPRIMER ", "SUPPRIMER")).toBe(true);
    expect(phraseMatches("SUPPRIME", "SUPPRIMER")).toBe(false);
  });

  it.each([
    ["https://cdn.x/a/b/anim.gif?x=1", "gif", "anim.gif"],
    ["https://cdn.x/media/12345", "image", "media.png"],
    ["https://cdn.x/media/12345", "gif", "media.gif"],
    ["https://cdn.x/a/..%2F..%2F.bashrc", "image", "media.png"],
    ["https://cdn.x/a/%2E%2E%5Cevil%5Cx.png", "image", "x.png"],
    ["https://cdn.x/a/.hidden.png", "image", "hidden.png"],
    ["https://cdn.x/a/mon%20image%C3%A9.png", "image", "mon_image_.png"],
    ["https://cdn.x/a/%E0%A4%A.png", "gif", "E0_A4_A.png"],
  ] as const)("viewer file name of %s", (src, kind, name) => expect(viewerFileName(src, kind)).toBe(name));
});

describe("launch notices", () => {
  it.each([
    { name: "nothing", p: { total: 0, items: [] }, text: null },
    {
      name: "one file removed",
      p: { total: 1, items: [{ kind: "unmanaged_file_removed" }] },
      text: "1 élément retiré du dossier de jeu. Détail dans les journaux.",
    },
    {
      name: "count from items, kinds from totals",
      p: { items: [{ kind: "a" }, { kind: "b" }], totalsByKind: { unmanaged_dir_removed: 2 } },
      text: "2 éléments retirés du dossier de jeu. Détail dans les journaux.",
    },
    {
      name: "launch arguments",
      p: { total: 3, items: [{ kind: "jvm_arg" }] },
      text: "3 éléments retirés du lancement. Détail dans les journaux.",
    },
    {
      name: "one launch item",
      p: { total: 0, items: [{ kind: "jvm_arg" }] },
      text: "1 élément retiré du lancement. Détail dans les journaux.",
    },
  ])("$name", ({ p, text }) => expect(launchSanitizedText(p)).toBe(text));
});

describe("clock-skew banner title", () => {
  it.each([
    [
      { skew_seconds: 30, sign: "ahead", suspended: false },
      "L'heure de ton PC est en avance d'environ 1 min : pense à la corriger pour éviter des coupures.",
    ],
    [
      { skew_seconds: -600, sign: "behind", suspended: true },
      "L'heure de ton PC est en retard de 10 min : Tolvan ne peut pas vérifier ta connexion.",
    ],
    [
      { skew_seconds: 0, sign: "unknown", suspended: true },
      "L'heure de ton PC est décalée : Tolvan ne peut pas vérifier ta connexion.",
    ],
  ])("%j", (p, text) => expect(clockSkewTitle(p)).toBe(text));
});
