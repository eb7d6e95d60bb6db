import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { Toaster, TOAST_MS, toast, useToasts } from "../../src/ui/toast";
import { playersOnlineText } from "../../src/games/LiveInfo";
import { act, render } from "./render";

const shown = () => [...document.querySelectorAll("[role=status],[role=alert]")].map((t) => t.textContent);

describe("toasts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    useToasts.setState({ items: [] });
    document.body.innerHTML = "";
    vi.useRealTimers();
  });

  it("close by themselves, each counted from when it shows, even one queued before the toaster", () => {
    toast.error("en attente");
    vi.advanceTimersByTime(TOAST_MS * 2);
    const view = render(createElement(Toaster));
    expect(shown()).toEqual(["en attente"]);
    act(() => vi.advanceTimersByTime(2000));
    act(() => void toast.success("plus tard"));
    act(() => vi.advanceTimersByTime(TOAST_MS - 2000 - 1));
    expect(shown()).toEqual(["en attente", "plus tard"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual(["plus tard"]);
    act(() => vi.advanceTimersByTime(2000));
    expect(shown()).toEqual([]);
    expect(useToasts.getState().items).toEqual([]);
    view.unmount();
  });
});

describe("players online", () => {
  it.each([
    { count: 0, text: "0 joueur en ligne" },
    { count: 1, text: "1 joueur en ligne" },
    { count: 2, text: "2 joueurs en ligne" },
    { count: 1234, text: `${new Intl.NumberFormat("fr-FR").format(1234)} joueurs en ligne` },
  ])("$count", ({ count, text }) => expect(playersOnlineText(count)).toBe(text));
});
