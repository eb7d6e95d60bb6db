import { afterEach, describe, expect, it, vi } from "vitest";
import { createElement, useState } from "react";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import { ConfirmProvider } from "../../src/ui/Confirm";
import { Toaster, useToasts } from "../../src/ui/toast";
import { LegacyMigrationBanner } from "../../src/games/LegacyMigrationBanner";
import {
  categoryLabel,
  categorySize,
  parseDetection,
  resultToast,
  type LegacyDetection,
} from "../../src/games/legacyMigration";

const cat = (key: string, present: boolean, file_count = 0, bytes = 0) => ({ key, present, file_count, bytes });

const DETECTION: LegacyDetection = {
  source_path: "/home/joueur/.local/share/.Vellmoor/versions/stable",
  categories: [
    cat("options.txt", true, 1, 2400),
    cat("screenshots", true, 12, 3_400_000),
    cat("resourcepacks", true, 1, 900),
    cat("shaderpacks", false),
    cat("schematics", true, 0, 0),
    cat("creative-inventory-settings.txt", false),
    cat("vellpane-applications-cache.json", true, 1, 120),
    cat("vellpane-applications-sidebar.json", false),
  ],
  target_options_exists: false,
  worlds: [],
};
const PRESENT_KEYS = ["options.txt", "screenshots", "resourcepacks", "schematics", "vellpane-applications-cache.json"];

describe("legacy migration texts", () => {
  it("shows a count only for more than one file, and the key when no label is known", () => {
    const cases: Array<[ReturnType<typeof cat>, string]> = [
      [cat("options.txt", true, 1, 2400), "2\u00a0ko"],
      [cat("screenshots", true, 12, 3_400_000), "12 fichiers · 3\u00a0Mo"],
      [cat("schematics", true, 0, 0), "0\u00a0o"],
      [cat("shaderpacks", true, 2, 1_500_000_000), "2 fichiers · 1.5\u00a0Go"],
    ];
    for (const [c, text] of cases) expect(categorySize(c), c.key).toBe(text);
    expect(categoryLabel("creative-inventory-settings.txt")).toBe("Macros de l'interface OP");
    expect(categoryLabel("mods")).toBe("mods");
    expect(categoryLabel("constructor")).toBe("constructor");
  });

  it("ends an import with the toast its report calls for", () => {
    const entries = [
      { key: "screenshots", copied_files: 12, skipped_files: 1, bytes: 5, ok: true },
      { key: "options.txt", copied_files: 1, skipped_files: 0, bytes: 5, ok: true },
    ];
    const cases = [
      { ok: true, legacy_removed: true, kind: "success", text: "Migration terminée : 13 fichier(s) importé(s)." },
      {
        ok: true,
        legacy_removed: false,
        kind: "success",
        text: "13 fichier(s) importé(s). L'ancien launcher est conservé : il reste des éléments non récupérés.",
      },
      {
        ok: false,
        legacy_removed: false,
        kind: "error",
        text: "Migration partielle : 13 fichier(s) importé(s), certains n'ont pas pu être copiés.",
      },
    ];
    for (const c of cases)
      expect(resultToast({ per_category: entries, ok: c.ok, legacy_removed: c.legacy_removed })).toEqual({
        kind: c.kind,
        text: c.text,
      });
  });

  it("reads no detection from an answer without a present category", () => {
    for (const answer of [
      null,
      "x",
      {},
      { categories: "x" },
      { categories: [cat("screenshots", false)] },
      { categories: [{ key: 3, present: true }] },
    ])
      expect(parseDetection(answer), JSON.stringify(answer)).toBeNull();
    expect(parseDetection(DETECTION)).toEqual(DETECTION);
  });
});

const mounted: Array<{ unmount: () => void }> = [];

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

async function mount(slug: string, branch: string) {
  const element = (b: string) =>
    createElement(
      ConfirmProvider,
      null,
      createElement(Toaster),
      createElement(LegacyMigrationBanner, { slug, branch: b }),
    );
  const view = render(element(branch));
  mounted.push(view);
  await flush();
  return view;
}

function button(name: string): HTMLButtonElement {
  const found = [...document.querySelectorAll("button")].find((b) => b.textContent === name);
  if (!found) throw new Error(`no button ${name}: ${document.body.textContent}`);
  return found as HTMLButtonElement;
}

async function click(name: string) {
  await act(async () => button(name).click());
  await flush();
}

const banner = () => document.querySelector("[data-testid=legacy-banner]");
const dialogText = () => [...document.querySelectorAll("[role=dialog]")].map((d) => d.textContent).join(" / ");
const toasts = () => useToasts.getState().items.map((t) => [t.kind, t.text]);

afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount();
  useToasts.setState({ items: [] });
  withoutBridge();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("legacy migration banner", () => {
  it("applies only to vellmoor on stable, and asks once per opening of the page", async () => {
    for (const [slug, branch] of [
      ["quorral", "stable"],
      ["vellmoor", "beta"],
    ]) {
      withBridge({ legacy: { detection: DETECTION } });
      const view = await mount(slug, branch);
      expect(banner(), `${slug}/${branch}`).toBeNull();
      expect(fake().callsOf("detect_legacy_migration")).toEqual([]);
      view.unmount();
      mounted.pop();
    }
    withBridge({ legacy: { detection: DETECTION } });
    await mount("vellmoor", "stable");
    expect(banner()?.textContent).toContain("Ancien launcher Vellmoor détecté");
    expect(banner()?.textContent).toContain(
      "Récupérer tes configs, captures d'écran, resource packs, shader packs et schematics ?",
    );
    await click("Plus tard");
    expect(banner()).toBeNull();
    expect(fake().callsOf("detect_legacy_migration")).toHaveLength(1);
  });

  it("asks nothing more when the branch goes away and comes back on the same page", async () => {
    withBridge({ legacy: { detection: DETECTION } });
    let setBranch: (b: string) => void = () => {};
    function Page() {
      const [branch, set] = useState("stable");
      setBranch = set;
      return createElement(ConfirmProvider, null, createElement(LegacyMigrationBanner, { slug: "vellmoor", branch }));
    }
    mounted.push(render(createElement(Page)));
    await flush();
    expect(banner()).not.toBeNull();
    await act(async () => setBranch("beta"));
    expect(banner()).toBeNull();
    await act(async () => setBranch("stable"));
    await flush();
    expect(banner()).not.toBeNull();
    expect(fake().callsOf("detect_legacy_migration")).toHaveLength(1);
  });

  it("shows nothing when the program finds nothing or fails", async () => {
    withBridge({ legacy: { detection: null } });
    await mount("vellmoor", "stable");
    expect(banner()).toBeNull();
    withBridge({ failures: { detect_legacy_migration: { kind: "internal", message: "app_data_dir has no parent" } } });
    await mount("vellmoor", "stable");
    expect(banner()).toBeNull();
  });

  it("lists and sends only present categories, and locks the import when none is checked", async () => {
    withBridge({
      legacy: {
        detection: DETECTION,
        report: {
          per_category: [{ key: "screenshots", copied_files: 12, skipped_files: 0, bytes: 1, ok: true }],
          ok: true,
          legacy_removed: true,
        },
      },
    });
    await mount("vellmoor", "stable");
    await click("Migrer");
    const labels = [...document.querySelectorAll("[role=dialog] label")].map((l) => l.textContent);
    expect(labels).toEqual([
      "Options & touches (options.txt)2\u00a0ko",
      "Captures d'écran12 fichiers · 3\u00a0Mo",
      "Resource packs900\u00a0o",
      "Schematics0\u00a0o",
      "Applications de l'inventaire (cache)120\u00a0o",
    ]);
    const boxes = () => [...document.querySelectorAll<HTMLInputElement>("[role=dialog] input[type=checkbox]")];
    expect(boxes().every((b) => b.checked)).toBe(true);
    for (const box of boxes()) await act(async () => box.click());
    expect(button("Importer").disabled).toBe(true);
    await act(async () => boxes()[1].click());
    expect(button("Importer").disabled).toBe(false);

    await click("Importer");
    expect(
      fake()
        .callsOf("run_legacy_migration")
        .map((c) => c.args),
    ).toEqual([{ selection: ["screenshots"], replaceOptions: false }]);
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(banner()).toBeNull();
    expect(toasts()).toEqual([["success", "Migration terminée : 12 fichier(s) importé(s)."]]);
  });

  it("asks about options.txt only when the new launcher has one, and sends the answer", async () => {
    const cases = [
      { exists: false, answer: null, replace: false },
      { exists: true, answer: "Remplacer", replace: true },
      { exists: true, answer: "Garder l'actuel", replace: false },
    ];
    for (const c of cases) {
      withBridge({
        legacy: {
          detection: { ...DETECTION, target_options_exists: c.exists },
          report: { per_category: [], ok: true, legacy_removed: false },
        },
      });
      const view = await mount("vellmoor", "stable");
      await click("Migrer");
      await click("Importer");
      if (c.answer) {
        expect(dialogText()).toContain("Un fichier options.txt existe déjà dans le nouveau launcher.");
        await click(c.answer);
      } else {
        expect(dialogText()).not.toContain("Remplacer options.txt ?");
      }
      expect(
        fake()
          .callsOf("run_legacy_migration")
          .map((call) => call.args),
        JSON.stringify(c),
      ).toEqual([{ selection: PRESENT_KEYS, replaceOptions: c.replace }]);
      expect(toasts().at(-1)).toEqual([
        "success",
        "0 fichier(s) importé(s). L'ancien launcher est conservé : il reste des éléments non récupérés.",
      ]);
      view.unmount();
      mounted.pop();
    }
  });

  it("tells that files are never overwritten except options.txt exactly when the question can come", async () => {
    for (const exists of [false, true]) {
      withBridge({ legacy: { detection: { ...DETECTION, target_options_exists: exists } } });
      const view = await mount("vellmoor", "stable");
      await click("Migrer");
      const intro = document.querySelector("[role=dialog] p")?.textContent;
      expect(intro).toBe(
        exists
          ? "Choisis ce que tu veux récupérer depuis l'ancien launcher Vellmoor. Les fichiers déjà présents dans le nouveau launcher ne seront jamais écrasés, sauf options.txt si tu choisis de le remplacer."
          : "Choisis ce que tu veux récupérer depuis l'ancien launcher Vellmoor. Les fichiers déjà présents dans le nouveau launcher ne seront jamais écrasés.",
      );
      view.unmount();
      mounted.pop();
    }
  });

  it.each([
    {
      name: "a failure of the command",
      error: { kind: "internal", message: "boom" },
      progress: null,
      busy: "Import en cours...",
    },
    {
      name: "a refusal after some progress",
      error: { kind: "runtime", message: "un jeu est en cours (vellmoor) — ferme-le avant d'importer" },
      progress: { files: 3, total_files: 14, bytes: 10, total_bytes: 99 },
      busy: "Import en cours... 3 / 14",
    },
  ])(
    "shows the copy's progress while the program imports, then after $name keeps the dialog usable and says why",
    async ({ error, progress, busy }) => {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      withBridge({ legacy: { detection: DETECTION }, hold: { run_legacy_migration: 1 } });
      await mount("vellmoor", "stable");
      await click("Migrer");
      await click("Importer");
      if (progress) await act(async () => fake().emit("legacy-migration-progress", progress));
      expect(button(busy).disabled).toBe(true);
      expect(button("Annuler").disabled).toBe(true);
      await act(async () => fake().rejectHeld("run_legacy_migration", error));
      await flush();
      expect(document.querySelector("[data-testid=legacy-refusal]")?.textContent).toBe(error.message);
      expect(button("Importer").disabled).toBe(false);
      expect(button("Annuler").disabled).toBe(false);
      expect(dialogText()).toContain("Migrer depuis l'ancien launcher");
      expect(banner()).not.toBeNull();
      expect(toasts()).toEqual([]);
      expect(warn).toHaveBeenCalled();
    },
  );

  it("names the worlds of the former folder in the deletion's confirmation", async () => {
    const world = (name: string, version = "stable") => ({ name, version });
    const cases = [
      { worlds: [], said: null },
      {
        worlds: [world("Mon monde")],
        said: "L'ancien launcher contient aussi un monde, qui sera supprimé avec lui et ne peut pas être migré_: «_Mon monde_».",
      },
      {
        worlds: [world("Île", "beta"), world("Mon monde")],
        said: "L'ancien launcher contient aussi 2 mondes, qui seront supprimés avec lui et ne peuvent pas être migrés_: «_Île_» (beta), «_Mon monde_».",
      },
      {
        worlds: Array.from({ length: 10 }, (_, i) => world(`M${i}`)),
        said: "L'ancien launcher contient aussi 10 mondes, qui seront supprimés avec lui et ne peuvent pas être migrés_: «_M0_», «_M1_», «_M2_», «_M3_», «_M4_», «_M5_», «_M6_», «_M7_» et 2 autres.",
      },
    ];
    for (const c of cases) {
      withBridge({ legacy: { detection: { ...DETECTION, worlds: c.worlds }, cleared: false } });
      const view = await mount("vellmoor", "stable");
      await click("Supprimer sans migrer");
      expect(
        document.querySelector("[data-testid=legacy-worlds]")?.textContent ?? null,
        c.worlds.length + " monde(s)",
      ).toBe(c.said?.replace(/_/g, "\u00a0") ?? null);
      expect(dialogText()).toContain("seront supprimées SANS être récupérées");
      await click("Annuler");
      expect(fake().callsOf("clear_legacy_launcher")).toHaveLength(0);
      view.unmount();
      mounted.pop();
    }
  });

  it("deletes without importing after a confirmation, and keeps the banner when that fails", async () => {
    for (const cleared of [true, false]) {
      withBridge({ legacy: { detection: DETECTION, cleared } });
      const view = await mount("vellmoor", "stable");
      await click("Supprimer sans migrer");
      expect(dialogText()).toContain(
        "Tes anciennes données (screenshots, resource packs, configs) seront supprimées SANS être récupérées. Continuer ?",
      );
      await click("Supprimer");
      expect(fake().callsOf("clear_legacy_launcher")).toHaveLength(1);
      expect(banner() === null).toBe(cleared);
      expect(toasts().at(-1)).toEqual(
        cleared ? ["success", "Ancien launcher supprimé."] : ["error", "Échec de la suppression de l'ancien launcher."],
      );
      view.unmount();
      mounted.pop();
    }
  });
});
