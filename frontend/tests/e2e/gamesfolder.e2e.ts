import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { backend, calls, emit, openApp, SESSION, shot, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const GAMES_DIR = "/home/joueur/.local/share/app.tolvan.launcher/games";
const PREFLIGHT = {
  from: "/home/joueur/.local/share/app.tolvan.launcher",
  to: "/mnt/disque/jeux",
  is_resume: false,
  files_total: 4993,
  bytes_remaining: 1_070_000_000,
  bytes_available: 50_000_000_000,
  bytes_needed: 1_606_870_912,
  blocked_reason: null,
};

async function diagnostics(page: Page) {
  await page.getByRole("button", { name: "Paramètres", exact: true }).click();
  await page.getByRole("navigation", { name: "Paramètres" }).getByRole("button", { name: "Diagnostics" }).click();
  await page.getByTestId("games-folder").waitFor();
}

describe("games-folder move", () => {
  for (const theme of ["dark", "light"] as const) {
    it(`moves the folder with progress, and cannot be closed meanwhile (${theme})`, async () => {
      const { page, context, errors } = await openApp(
        h,
        {
          session: SESSION,
          backend: backend(),
          hold: { content_root_relocate: 1 },
          contentRoot: { picked: "/mnt/disque/jeux", preflight: PREFLIGHT },
        },
        { theme },
      );
      await diagnostics(page);
      expect(await page.getByTestId("games-folder").innerText()).toBe(GAMES_DIR);
      await page.getByRole("button", { name: "Déplacer…" }).click();
      const dialog = page.getByRole("dialog", { name: "Déplacer le dossier des jeux" });
      await dialog.waitFor();
      expect(await calls(page, "content_root_preflight")).toEqual([{ target: "/mnt/disque/jeux" }]);
      const text = await dialog.innerText();
      expect(text).toContain("4993 fichiers · 1.1\u00a0Go");
      expect(text).toContain("Disponible à destination");
      await shot(page, `gamesfolder-confirm-${theme}`);

      await dialog.getByRole("button", { name: "Déplacer", exact: true }).click();
      await dialog.getByText("Copie et vérification…").waitFor();
      expect(await dialog.getByTestId("relocation-counter").innerText()).toBe("—");
      await emit(page, "content-root-relocation-progress", {
        phase: "copying",
        files: 1200,
        total_files: 4993,
        bytes: 400_000_000,
        total_bytes: 1_070_000_000,
      });
      await dialog.getByText("1200 / 4993 fichiers").waitFor();
      expect(await dialog.getByTestId("relocation-counter").innerText()).toBe("400\u00a0Mo / 1.1\u00a0Go · 37%");
      await shot(page, `gamesfolder-running-${theme}`);
      await page.keyboard.press("Escape");
      await page.mouse.click(5, 5);
      expect(await dialog.isVisible()).toBe(true);
      expect(await dialog.getByRole("button", { name: "Déplacement en cours…" }).isDisabled()).toBe(true);

      await emit(page, "content-root-relocation-progress", {
        phase: "purging",
        files: 4993,
        total_files: 4993,
        bytes: 1_070_000_000,
        total_bytes: 1_070_000_000,
      });
      await dialog.getByText("Nettoyage de l’ancien emplacement…").waitFor();
      await page.evaluate(() => {
        (window as any).__fake.state.contentRoot.status = {
          games_dir: "/mnt/disque/jeux/games",
          pending_relocation: null,
        };
        (window as any).__fake.release("content_root_relocate", {
          files: 4993,
          bytes: 1_070_000_000,
          resumed: false,
          mtime_failures: 2,
        });
      });
      await dialog.getByText("4993 fichiers déplacés (1.1 Go).").waitFor();
      expect(await dialog.innerText()).toContain("2 fichiers ont perdu leur date de modification");
      await page.getByText("/mnt/disque/jeux/games").waitFor();
      await dialog.getByRole("button", { name: "Fermer" }).last().click();
      expect(errors).toEqual([]);
      await context.close();
    });
  }

  it("keeps the start disabled with a reason, and shows no free space when it is unknown", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      contentRoot: {
        picked: "/mnt/plein",
        preflight: {
          ...PREFLIGHT,
          to: "/mnt/plein",
          bytes_available: null,
          blocked_reason: "le dossier choisi n'est pas vide — choisis un dossier vide ou un nouveau sous-dossier",
        },
      },
    });
    await diagnostics(page);
    await page.getByRole("button", { name: "Déplacer…" }).click();
    const dialog = page.getByRole("dialog", { name: "Déplacer le dossier des jeux" });
    await dialog.getByText("le dossier choisi n'est pas vide").waitFor();
    expect(await dialog.getByRole("button", { name: "Déplacer", exact: true }).isDisabled()).toBe(true);
    expect(await dialog.getByText("Disponible à destination").count()).toBe(0);
    await context.close();
  });

  it("opens nothing when the picker is cancelled, and tells a failed move", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      contentRoot: { picked: null, preflight: PREFLIGHT },
    });
    await diagnostics(page);
    await page.getByRole("button", { name: "Déplacer…" }).click();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await calls(page, "content_root_preflight")).toHaveLength(0);

    await page.evaluate(() => {
      const fake = (window as any).__fake;
      fake.state.contentRoot.picked = "/mnt/disque/jeux";
      fake.state.failures.content_root_relocate = {
        kind: "runtime",
        message: "erreur disque : No space left on device",
        trace: "T-42",
      };
    });
    await page.getByRole("button", { name: "Déplacer…" }).click();
    const dialog = page.getByRole("dialog", { name: "Déplacer le dossier des jeux" });
    await dialog.getByRole("button", { name: "Déplacer", exact: true }).click();
    await dialog.getByText("Code pour le support : T-42").waitFor();
    expect(await dialog.innerText()).toContain("Tes jeux restent utilisables là où ils sont.");
    await context.close();
  });

  it("says when the recorded games folder could not be used at start, and offers nothing that writes elsewhere", async () => {
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      contentRoot: {
        status: {
          root: "/home/joueur/.local/share/app.tolvan.launcher",
          is_default: true,
          games_dir: GAMES_DIR,
          pending_relocation: null,
          recorded_root_unavailable: { root: "/media/usb/Tolvan", reason: "le dossier n'existe pas" },
        },
      },
    });
    // The play page says why, and neither installs nor plays in the default folder.
    const missing = page.getByTestId("games-folder-missing");
    await missing.waitFor();
    expect((await missing.innerText()).replace(/[\u00a0\u202f]/g, " ")).toContain(
      "Le dossier des jeux enregistré (/media/usb/Tolvan) est indisponible : le dossier n'existe pas. Rebranche le disque qui le contient puis redémarre le launcher.",
    );
    const play = page.getByRole("region", { name: "Jouer" });
    expect(await play.getByRole("button", { name: /^(Installer|Jouer|Mettre à jour)/ }).count()).toBe(0);
    await shot(page, "gamesfolder-unavailable-play");
    await diagnostics(page);
    expect(await page.getByTestId("games-folder-unavailable").innerText()).toBe(
      "Le dossier des jeux enregistré (/media/usb/Tolvan) est indisponible : le dossier n'existe pas. Les jeux sont cherchés dans le dossier par défaut en attendant : rebranche le disque puis redémarre le launcher, ou déplace les jeux.",
    );
    expect(await page.getByTestId("games-folder").innerText()).toBe(GAMES_DIR);
    await shot(page, "gamesfolder-unavailable");
    await context.close();
  });

  it("resumes or cancels an interrupted move, and shows the program's refusal", async () => {
    const pending = { to: "/mnt/disque/jeux", files_done: 128, files_total: 4993 };
    const { page, context } = await openApp(h, {
      session: SESSION,
      backend: backend(),
      contentRoot: {
        status: { games_dir: GAMES_DIR, pending_relocation: pending },
        preflight: { ...PREFLIGHT, is_resume: true },
      },
    });
    await diagnostics(page);
    await page.getByText("128 / 4993 fichiers déjà copiés vers /mnt/disque/jeux. Rien n'a été supprimé.").waitFor();
    await shot(page, "gamesfolder-interrupted");
    await page.getByRole("button", { name: "Reprendre" }).click();
    const dialog = page.getByRole("dialog", { name: "Déplacer le dossier des jeux" });
    await dialog.getByRole("button", { name: "Reprendre le déplacement" }).waitFor();
    expect(await calls(page, "content_root_preflight")).toEqual([{ target: "/mnt/disque/jeux" }]);
    await dialog.getByRole("button", { name: "Annuler" }).click();

    await page.evaluate(() => {
      (window as any).__fake.state.failures.content_root_cancel_relocation = {
        kind: "runtime",
        message:
          "le déplacement ne peut plus être annulé : tes jeux sont déjà dans le nouveau dossier et l'ancien est en cours de vidage — reprends le déplacement pour le terminer",
      };
    });
    await page.getByRole("button", { name: "Annuler" }).click();
    await page.getByText("ne peut plus être annulé").waitFor();
    expect(await page.getByText("Déplacement interrompu").count()).toBe(1);

    await page.evaluate(() => {
      const fake = (window as any).__fake;
      delete fake.state.failures.content_root_cancel_relocation;
      fake.state.contentRoot.status = {
        games_dir: "/home/joueur/.local/share/app.tolvan.launcher/games",
        pending_relocation: null,
      };
    });
    await page.getByRole("button", { name: "Annuler" }).click();
    await page.getByText("Déplacement annulé, les jeux restent à leur emplacement actuel.").waitFor();
    expect(await page.getByText("Déplacement interrompu").count()).toBe(0);
    await context.close();
  });
});
