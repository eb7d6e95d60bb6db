import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import { SignInScreen } from "../../src/auth/SignInScreen";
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
});
