import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { SOCIAL_TOAST_MS, SocialToasterProvider, socialToast, useSocialToaster } from "../../src/social/toaster";
import { useSocialUI } from "../../src/app/socialUi";
import { act, render } from "./render";

const shown = () =>
  [...document.querySelectorAll("[data-kind]")].map((t) => `${t.getAttribute("data-kind")}:${t.textContent}`);

describe("social toaster", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    document.body.innerHTML = "";
    vi.useRealTimers();
  });

  it("shows toasts raised before it mounted, newest last, each closing after 4500 ms or on a click", () => {
    socialToast.info("en attente");
    vi.advanceTimersByTime(SOCIAL_TOAST_MS * 2);
    render(createElement(SocialToasterProvider, null, null));
    act(() => void socialToast.error("raté"));
    act(() => void socialToast.success("envoyé"));
    expect(shown()).toEqual(["info:en attente", "error:raté", "success:envoyé"]);
    act(() => (document.querySelector("[data-kind=error]") as HTMLElement).click());
    expect(shown()).toEqual(["info:en attente", "success:envoyé"]);
    act(() => vi.advanceTimersByTime(SOCIAL_TOAST_MS));
    expect(shown()).toEqual([]);
  });

  it("refuses to be used outside its provider", () => {
    const Probe = () => {
      useSocialToaster();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(createElement(Probe))).toThrow(
      "useSocialToaster doit être appelé sous <SocialToasterProvider>.",
    );
  });

  it("has the social adapters refuse to be read outside their provider", () => {
    const Probe = () => {
      useSocialUI();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(createElement(Probe))).toThrow("useSocialUI doit être appelé sous <SocialUIProvider>.");
  });
});
