import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import { App } from "../../src/app/App";
import { useAuthStore } from "../../src/auth/authStore";
import { useClockSkewStore } from "../../src/app/clockSkew";

const SKEW_TITLE = "L'heure de ton PC est en avance d'environ 7 min : pense à la corriger pour éviter des coupures.";

function banners(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>("[role=status], [role=alert]")].filter((el) =>
    el.textContent?.includes("L'heure de ton PC"),
  );
}

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

beforeEach(() => {
  withBridge({ hold: { auth_get_session: 1 } });
  fake().handlers.clock_skew_current = () => ({ skew_seconds: 400, sign: "ahead", suspended: false });
});
afterEach(() => {
  useAuthStore.setState({ session: null, loading: false });
  useClockSkewStore.setState({ payload: null, rechecking: false });
  document.body.innerHTML = "";
  withoutBridge();
});

describe("application root", () => {
  it("shows the clock-skew banner once, over the loading screen and then the sign-in screen", async () => {
    const view = render(createElement(App));
    await flush();
    // The session restore is still pending: the loading screen is up.
    expect(view.container.textContent).toContain("Restauration de la session…");
    // The banner sets French typography: its spaces may be no-break ones.
    const text = (el: HTMLElement) => (el.textContent ?? "").replace(/[\u00a0\u202f]/g, " ");
    expect(banners(view.container).map((b) => text(b).startsWith(SKEW_TITLE))).toEqual([true]);

    // No session after the three tries: the sign-in screen replaces the loading one.
    await act(async () => {
      fake().release("auth_get_session", null);
      // The restore ends after its third try; the screen changes then.
      await vi.waitFor(
        () => {
          if (fake().callsOf("auth_get_session").length < 3 || useAuthStore.getState().loading)
            throw new Error("the session restore is still trying");
        },
        { timeout: 10_000, interval: 10 },
      );
    });
    await flush();
    expect(view.container.textContent).toContain("Connecte-toi");
    expect(view.container.textContent).not.toContain("Restauration de la session…");
    expect(banners(view.container)).toHaveLength(1);
    // One hydration for the page: the banner is not mounted again with the screen.
    expect(fake().callsOf("clock_skew_current")).toHaveLength(1);
    view.unmount();
  });
});
