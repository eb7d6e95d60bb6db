import { afterEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import { CrashReportDialog } from "../../src/crash/CrashReportDialog";
import type { FakeConfig } from "../fake-bridge";

const settle = () => act(async () => {});

const REPORT = {
  filename: "crash-2026-03-02_11.00.00-client.txt",
  whitelisted_excerpt: "---- Minecraft Crash Report ----\n\tat a.b.C.d(C.java:1)",
  source: "crash-report",
  cause: null,
};

interface Case {
  name: string;
  config: FakeConfig;
  version?: string | null;
  /** What the dialog shows once its answer is in. */
  shows: string;
  /** The button the advice sends the player to. */
  advises?: string;
}

const CASES: Case[] = [
  {
    name: "no report for the attempt",
    config: { crashReport: null },
    shows: "Aucun rapport pour cette tentative",
    advises: "Contacter le support",
  },
  {
    name: "the report cannot be read",
    config: { failures: { crash_report_latest: { kind: "io", message: "illisible" } } },
    shows: "Aucun rapport pour cette tentative",
    advises: "Contacter le support",
  },
  {
    name: "no version to ask about",
    config: {},
    version: null,
    shows: "On n'a pas pu nommer la cause",
    advises: "Contacter le support",
  },
  { name: "still loading", config: { hold: { crash_report_latest: 1 } }, shows: "Chargement du rapport" },
  {
    name: "a report without a cause",
    config: { crashReport: REPORT },
    shows: "Détails pour le support",
    advises: "Copier le rapport",
  },
  {
    name: "a report with a cause and a hint",
    config: {
      crashReport: {
        ...REPORT,
        cause: { summary: "Un mod a planté : sodium.", hint: "Retire-le ; relance !", source: "crash-report" },
      },
    },
    shows: "Un mod a planté",
  },
  {
    name: "out of memory",
    config: {
      crashReport: { ...REPORT, whitelisted_excerpt: "java.lang.OutOfMemoryError: Java heap space" },
    },
    shows: "Le jeu a manqué de mémoire",
  },
  {
    name: "only the game's journal",
    config: { crashReport: { ...REPORT, source: "latest-log" } },
    shows: "Pas de rapport détaillé",
  },
];

function open(c: Case) {
  withBridge(c.config);
  return render(
    createElement(CrashReportDialog, {
      open: true,
      game: { slug: "vellmoor", name: "Vellmoor" },
      channel: "stable",
      version: c.version === undefined ? "4.2.0" : c.version,
      exitCode: 1,
      sinceMs: 0,
      onClose: () => {},
      onOpenSettings: () => {},
    }),
  );
}

// The dialog's own words: the report's excerpts are shown as the game wrote them.
function ownTexts(dialog: Element): string[] {
  const out: string[] = [];
  const walker = document.createTreeWalker(dialog, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode())
    if (!n.parentElement?.closest("pre") && n.textContent?.trim()) out.push(n.textContent);
  return out;
}

afterEach(() => {
  withoutBridge();
  document.body.innerHTML = "";
});

describe("crash report dialog", () => {
  it.each(CASES)("names only buttons that work: $name", async (c) => {
    const view = open(c);
    await settle();
    const dialog = document.querySelector("[role=dialog]")!;
    expect(dialog.textContent).toContain(c.shows);
    const buttons = Array.from(dialog.querySelectorAll("button"));
    // « RAM maximum » names a setting; a label that is a button's must be one the player can press.
    const labels = Array.from(dialog.querySelectorAll("p")).flatMap((p) =>
      Array.from((p.textContent ?? "").matchAll(/«\s*([^»]+?)\s*»/g), (m) => m[1]),
    );
    for (const label of labels) {
      const button = buttons.find((b) => b.textContent?.trim() === label);
      if (button) expect(button.disabled, `« ${label} » is named in the text but disabled`).toBe(false);
    }
    if (c.advises) expect(labels).toContain(c.advises);
    view.unmount();
  });

  it.each(CASES)("keeps French punctuation on its word: $name", async (c) => {
    const view = open(c);
    await settle();
    const dialog = document.querySelector("[role=dialog]")!;
    for (const text of ownTexts(dialog)) {
      expect(text, "a plain space before high punctuation").not.toMatch(/ [:;!?»]/);
      expect(text, "a plain space inside « »").not.toMatch(/« /);
    }
    view.unmount();
  });
});
