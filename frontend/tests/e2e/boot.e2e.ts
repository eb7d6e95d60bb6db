import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { backend, calls, emit, openApp, SESSION, shot, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe("boot and sign-in", () => {
  it("restores, shows the sign-in screen and starts the browser sign-in with the tenant list", async () => {
    const { page, context, errors } = await openApp(
      h,
      { session: null, backend: backend(), hold: { auth_get_session: 1 } },
      { clock: true },
    );
    await page.getByText("Restauration de la session…").waitFor();
    await page.evaluate(() => (window as any).__fake.release("auth_get_session", null));
    await page.clock.runFor(200);
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).waitFor();
    expect((await calls(page, "auth_get_session")).length).toBe(3);
    expect((await calls(page, "plugin:window|show")).length).toBe(1);
    await page.clock.runFor(200);
    await shot(page, "signin-dark");

    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).click();
    await page.getByRole("button", { name: "Ouverture du navigateur…" }).waitFor();
    expect(await calls(page, "auth_start_pkce")).toEqual([
      {
        args: {
          tenants: [
            { tenant: "vellmoor", channel: "stable" },
            { tenant: "quorral", channel: "stable" },
          ],
        },
      },
    ]);

    // The program reports the outcome by event.
    await emit(page, "auth-session-changed", SESSION);
    await page
      .getByText("Chargement du launcher…")
      .or(page.getByRole("heading", { name: "Vellmoor", exact: true }))
      .first()
      .waitFor();
    await page.clock.runFor(1000);
    await page.getByRole("heading", { name: "Vellmoor", exact: true }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it("loads the signed-in pages' code only once signed in", async () => {
    const { page, context, errors } = await openApp(h, { session: null, backend: backend() }, { clock: true });
    await page.clock.runFor(200);
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).waitFor();
    const later: string[] = [];
    page.on("request", (r) => {
      if (r.resourceType() === "script") later.push(r.url());
    });
    await emit(page, "auth-session-changed", SESSION);
    await page.clock.runFor(1000);
    await page.getByRole("heading", { name: "Vellmoor", exact: true }).waitFor();
    expect(later.length).toBeGreaterThan(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows an auth-error with its support code, and the give-up after 180 s", async () => {
    const { page, context } = await openApp(h, { session: null, backend: backend() }, { clock: true });
    await page.clock.runFor(200);
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).click();
    await emit(page, "auth-error", { kind: "auth", message: "", trace: "TLV-77" });
    const alert = page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.innerText()).toContain(
      "La connexion n'a pas abouti. Clique sur « Se connecter avec Tolvan » pour recommencer.",
    );
    expect(await alert.innerText()).toContain("Code pour le support : TLV-77");

    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).click();
    await page.clock.runFor(180_000);
    await page.getByText("La connexion a expiré. Réessaie.").waitFor();
    // A late sign-in still counts.
    await emit(page, "auth-session-changed", SESSION);
    await page.clock.runFor(1000);
    await page.getByRole("heading", { name: "Vellmoor", exact: true }).waitFor();
    await context.close();
  });

  it("explains a browser that could not open", async () => {
    const { page, context } = await openApp(
      h,
      {
        session: null,
        backend: backend(),
        failures: { auth_start_pkce: { kind: "internal", message: "xdg-open", trace: "TLV-9" } },
      },
      { clock: true },
    );
    await page.clock.runFor(200);
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).click();
    const text = await page.getByRole("alert").innerText();
    expect(text).toContain(
      "Vérifie qu'un navigateur par défaut est choisi dans ton système, puis clique à nouveau sur « Se connecter avec Tolvan ».",
    );
    expect(text).toContain("Code pour le support : TLV-9");
    await context.close();
  });

  it("renders the sign-in screen in the light theme", async () => {
    const { page, context } = await openApp(h, { session: null, backend: backend() }, { theme: "light" });
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).waitFor();
    expect(await page.evaluate(() => document.documentElement.className)).toBe("light");
    await page.waitForTimeout(50);
    await shot(page, "signin-light");
    await context.close();
  });
});

describe("main screen", () => {
  for (const theme of ["dark", "light"] as const) {
    it(`shows the rail, play page and news (${theme})`, async () => {
      const { page, context, errors } = await openApp(h, { session: SESSION, backend: backend() }, { theme });
      await page.getByRole("heading", { name: "Vellmoor", exact: true }).waitFor();
      await page.getByText("1 234 joueurs en ligne").or(page.getByText("1 234 joueurs en ligne")).first().waitFor();
      await page.getByText("Saison 4 : la forge").waitFor();
      expect(await page.getByText("Quatrième").count()).toBe(0);
      expect(await page.locator("header").innerText()).toContain("Tolvan Launcher · Vellmoor");
      const size = await calls(page, "plugin:window|set_size");
      expect(size.at(-1)).toEqual({ label: "main", value: { Logical: { width: 1280, height: 800 } } });
      await shot(page, `main-${theme}`);
      expect(errors).toEqual([]);
      await context.close();
    });
  }

  it("signs out back to the sign-in screen", async () => {
    const { page, context } = await openApp(h, { session: SESSION, backend: backend() });
    await page.getByRole("heading", { name: "Vellmoor", exact: true }).waitFor();
    await page.getByRole("button", { name: "Lysa", exact: true }).click();
    await page.getByRole("menuitem", { name: "Se déconnecter" }).click();
    await page.getByRole("button", { name: "Se connecter avec Tolvan" }).waitFor();
    expect((await calls(page, "auth_logout")).length).toBe(1);
    await context.close();
  });
});
