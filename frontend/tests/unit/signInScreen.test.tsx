import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import { SignInScreen } from "../../src/auth/SignInScreen";
import { TEXT_SESSION_LOST } from "../../src/auth/SessionLostNotice";
import { useAuthStore } from "../../src/auth/authStore";

beforeEach(() => withBridge());
afterEach(() => {
  useAuthStore.setState({ loading: false });
  document.body.innerHTML = "";
  withoutBridge();
});

describe("sign-in screen", () => {
  it("shows the browser hint with no-break spaces inside the « »", async () => {
    const view = render(createElement(SignInScreen));
    await act(async () => void useAuthStore.setState({ loading: true }));
    const hint = [...view.container.querySelectorAll("p")].find((p) => p.textContent?.startsWith("Termine"));
    expect(hint?.textContent).toBe(
      "Termine la connexion dans ton navigateur. S'il affiche «\u00a0Connexion réussie\u00a0» sans rien ouvrir, " +
        "clique sur «\u00a0Ouvrir le launcher\u00a0» : ton navigateur attend ce clic pour nous rendre la main.",
    );
    view.unmount();
  });

  it("says why the player must sign in again when the saved session was lost", async () => {
    const lost = () => document.querySelector('[data-testid="session-lost"]')?.textContent ?? null;
    const cases: Array<{ name: string; atLoad: unknown; event?: unknown; shown: boolean }> = [
      { name: "lost before the page loaded", atLoad: { user_id: "usr_0001", renewed_at: 1797698846149 }, shown: true },
      { name: "lost after the page loaded", atLoad: null, event: { user_id: "usr_0001", renewed_at: 5 }, shown: true },
      { name: "nothing lost", atLoad: null, shown: false },
    ];
    for (const c of cases) {
      withBridge();
      fake().handlers.auth_session_lost = () => c.atLoad;
      const view = render(createElement(SignInScreen));
      await act(async () => {
        await Promise.resolve();
        await Promise.resolve();
      });
      if (c.event) await act(async () => fake().emit("auth-session-lost", c.event));
      expect(lost(), c.name).toBe(c.shown ? TEXT_SESSION_LOST : null);
      view.unmount();
    }
  });
});
