import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backend, calls, openApp, SESSION, shot, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const cat = (key: string, present: boolean, file_count = 0, bytes = 0) => ({ key, present, file_count, bytes });
const DETECTION = {
  source_path: "/home/joueur/.local/share/.Vellmoor/versions/stable",
  categories: [
    cat("options.txt", true, 1, 2_431),
    cat("screenshots", true, 3, 4_200_000),
    cat("resourcepacks", true, 1, 1_800_000),
    cat("shaderpacks", true, 1, 650_000),
    cat("schematics", true, 2, 14_000),
    cat("creative-inventory-settings.txt", true, 1, 310),
    cat("vellpane-applications-cache.json", true, 1, 96),
    cat("vellpane-applications-sidebar.json", true, 1, 40),
  ],
  target_options_exists: true,
  worlds: [{ name: "Mon monde", version: "stable" }],
};
const REPORT = {
  per_category: [
    { key: "options.txt", copied_files: 1, skipped_files: 0, bytes: 2_431, ok: true },
    { key: "screenshots", copied_files: 3, skipped_files: 0, bytes: 4_200_000, ok: true },
    { key: "resourcepacks", copied_files: 1, skipped_files: 0, bytes: 1_800_000, ok: true },
    { key: "schematics", copied_files: 2, skipped_files: 0, bytes: 14_000, ok: true },
    { key: "creative-inventory-settings.txt", copied_files: 1, skipped_files: 0, bytes: 310, ok: true },
    { key: "vellpane-applications-cache.json", copied_files: 1, skipped_files: 0, bytes: 96, ok: true },
    { key: "vellpane-applications-sidebar.json", copied_files: 1, skipped_files: 0, bytes: 40, ok: true },
  ],
  ok: true,
  legacy_removed: false,
};

describe("former launcher import", () => {
  for (const theme of ["dark", "light"] as const) {
    it(`offers the import on vellmoor/stable, imports the chosen categories and says the former launcher is kept (${theme})`, async () => {
      const { page, context, errors } = await openApp(
        h,
        { session: SESSION, backend: backend(), legacy: { detection: DETECTION, report: REPORT } },
        { theme },
      );
      const banner = page.getByTestId("legacy-banner");
      await banner.waitFor();
      expect(await banner.innerText()).toContain("Ancien launcher Vellmoor détecté");
      await shot(page, `legacy-banner-${theme}`);

      await banner.getByRole("button", { name: "Migrer", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Migrer depuis l'ancien launcher" });
      await dialog.waitFor();
      expect(await dialog.getByRole("checkbox").count()).toBe(8);
      expect(await dialog.innerText()).toContain("3 fichiers · 4\u00a0Mo");
      await dialog.getByText("Shader packs").click();
      expect(await dialog.getByRole("checkbox", { name: /Shader packs/ }).isChecked()).toBe(false);
      await shot(page, `legacy-dialog-${theme}`);

      await dialog.getByRole("button", { name: "Importer" }).click();
      const question = page.getByRole("dialog", { name: "Remplacer options.txt ?" });
      await question.waitFor();
      await question.getByRole("button", { name: "Garder l'actuel" }).click();
      await page
        .getByText("10 fichier(s) importé(s). L'ancien launcher est conservé : il reste des éléments non récupérés.")
        .waitFor();
      expect(await calls(page, "run_legacy_migration")).toEqual([
        {
          selection: [
            "options.txt",
            "screenshots",
            "resourcepacks",
            "schematics",
            "creative-inventory-settings.txt",
            "vellpane-applications-cache.json",
            "vellpane-applications-sidebar.json",
          ],
          replaceOptions: false,
        },
      ]);
      expect(await banner.count()).toBe(0);
      expect(await dialog.count()).toBe(0);
      await shot(page, `legacy-result-${theme}`);

      // Another game, then Vellmoor again: the page asks the program anew.
      await page.getByRole("button", { name: "Quorral" }).first().click();
      await page.getByRole("heading", { name: "Quorral", exact: true }).waitFor();
      expect(await page.getByTestId("legacy-banner").count()).toBe(0);
      expect(errors).toEqual([]);
      await context.close();
    });
  }

  it("keeps the banner's buttons inside the page at 720×500, and deletes without importing after a confirmation", async () => {
    const { page, context, errors } = await openApp(
      h,
      { session: SESSION, backend: backend(), legacy: { detection: DETECTION, cleared: true } },
      { width: 720, height: 500 },
    );
    const banner = page.getByTestId("legacy-banner");
    await banner.waitFor();
    const box = await banner.boundingBox();
    for (const name of ["Migrer", "Plus tard", "Supprimer sans migrer"]) {
      const b = await banner.getByRole("button", { name, exact: true }).boundingBox();
      expect(b && box && b.x >= box.x && b.x + b.width <= box.x + box.width + 0.5, name).toBe(true);
    }
    await shot(page, "legacy-banner-720");
    await banner.getByRole("button", { name: "Supprimer sans migrer" }).click();
    const question = page.getByRole("dialog", { name: "Supprimer sans migrer ?" });
    await question.getByRole("button", { name: "Supprimer" }).click();
    await page.getByText("Ancien launcher supprimé.").waitFor();
    expect(await calls(page, "clear_legacy_launcher")).toEqual([{}]);
    expect(await banner.count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});
