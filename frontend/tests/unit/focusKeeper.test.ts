import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFocusKeeper, landOnMain } from "../../src/ui/focusKeeper";
import { giveFocusBack, useFocusReturn } from "../../src/ui/focusTrap";
import { createElement, useEffect } from "react";
import { act, render } from "./render";

const TITLE_BAR = "<header><div data-window-controls><button>Réduire</button><button>Fermer</button></div></header>";

// The keeper looks a moment after the change, once dialogs have given focus back.
async function settled() {
  await Promise.resolve();
  vi.advanceTimersByTime(200);
}

function mount(html: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = html;
  document.body.appendChild(el);
  return el;
}

const focusedText = () =>
  document.activeElement === document.body
    ? "<body>"
    : ((document.activeElement as HTMLElement | null)?.textContent ?? null);

beforeAll(() => installFocusKeeper());
beforeEach(() => {
  // jsdom lays nothing out: every element counts as drawn, unless hidden.
  vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
    return (this.closest("[hidden]") ? [] : [new DOMRect(0, 0, 10, 10)]) as unknown as DOMRectList;
  });
});
afterEach(async () => {
  // The page goes before the clock is real again: the keeper's last look is not left pending.
  document.body.innerHTML = "";
  await settled();
  vi.useRealTimers();
});

describe("focus keeper", () => {
  it.each([
    {
      name: "a button replaced by the one that takes its place",
      html: '<main><button>Profil</button><span id="slot"><button data-focus-key="game-action" id="gone">Installer</button></span></main>',
      change: (page: HTMLElement) => {
        page.querySelector("#slot")!.innerHTML = '<button data-focus-key="game-action">Jouer</button>';
      },
      expected: "Jouer",
    },
    {
      name: "a request row accepted: the next control of its list",
      html: '<main><button>Ailleurs</button><ul id="list"><li><button id="gone">Accepter</button></li><li><button>Refuser oriane</button></li></ul></main>',
      change: (page: HTMLElement) => page.querySelector("#gone")!.closest("li")!.remove(),
      expected: "Refuser oriane",
    },
    {
      name: "a dialog gone that nothing had opened: the main content",
      html: '<main><button>Installer</button></main><div id="layer"><button id="gone">J\'accepte</button></div>',
      change: (page: HTMLElement) => page.querySelector("#layer")!.remove(),
      expected: "Installer",
    },
    {
      name: "the launch screen gone: the page behind it, never the window's buttons",
      html: `<div id="shell">${TITLE_BAR}<main><button>Voir le rapport</button></main><div id="gone" tabindex="-1">Lancement</div></div>`,
      change: (page: HTMLElement) => page.querySelector("#gone")!.remove(),
      expected: "Voir le rapport",
    },
    {
      name: "a sign-in: the page that replaced the sign-in screen",
      html: '<div id="screen"><section><button id="gone">Se connecter avec Tolvan</button></section></div>',
      change: (page: HTMLElement) => {
        page.querySelector("#screen")!.innerHTML = `${TITLE_BAR}<nav></nav><main><button>Installer</button></main>`;
      },
      expected: "Installer",
    },
    {
      name: "a sign-in whose page is drawn after a loading screen",
      html: '<div id="screen"><section><button id="gone">Se connecter avec Tolvan</button></section></div>',
      change: async (page: HTMLElement) => {
        page.querySelector("#screen")!.innerHTML = "<p>Chargement…</p>";
        await settled();
        page.querySelector("#screen")!.innerHTML = `${TITLE_BAR}<main><button>Installer</button></main>`;
      },
      expected: "Installer",
    },
  ])("puts focus back after $name", async ({ html, change, expected }) => {
    vi.useFakeTimers();
    const page = mount(html);
    page.querySelector<HTMLElement>("#gone")!.focus();
    await change(page);
    await settled();
    expect(focusedText()).toBe(expected);
  });

  it.each([
    {
      name: "the opener, still there",
      html: '<main><button id="opener">Ajouter un ami</button></main>',
      expected: "Ajouter un ami",
    },
    {
      name: "the control drawn anew in the opener's place",
      html: '<main><button id="opener" data-focus-key="game-action">Jouer</button></main>',
      change: (page: HTMLElement) => {
        page.querySelector("main")!.innerHTML = '<button data-focus-key="game-action">Jouer</button>';
      },
      expected: "Jouer",
    },
    {
      name: "the fallback when the opener is hidden",
      html: '<main><button id="opener">Profil</button><button data-fallback>Voir le rapport</button></main>',
      change: (page: HTMLElement) => page.querySelector<HTMLElement>("#opener")!.setAttribute("hidden", ""),
      expected: "Voir le rapport",
    },
    {
      name: "the fallback when the opener is disabled",
      html: '<main><button id="opener">Jouer</button><button data-fallback>Voir le rapport</button></main>',
      change: (page: HTMLElement) => {
        page.querySelector<HTMLButtonElement>("#opener")!.disabled = true;
      },
      expected: "Voir le rapport",
    },
  ])("gives a closed layer's focus to $name", ({ html, change, expected }) => {
    vi.useFakeTimers();
    const page = mount(html);
    const opener = page.querySelector<HTMLElement>("#opener")!;
    change?.(page);
    giveFocusBack(opener, "[data-fallback]");
    expect(focusedText()).toBe(expected);
  });

  it("gives focus back to a control enabled again after its work", async () => {
    vi.useFakeTimers();
    const page = mount("<main><button>Autre</button><button id='pick'>Déplacer…</button></main>");
    const pick = page.querySelector<HTMLButtonElement>("#pick")!;
    pick.focus();
    pick.disabled = true;
    pick.blur();
    await settled();
    pick.disabled = false;
    await settled();
    expect(document.activeElement).toBe(pick);
  });

  it("leaves focus where a press of the pointer put it", async () => {
    vi.useFakeTimers();
    const page = mount(
      "<main><button>Autre</button><span id='slot'><button id='gone'>Rejoindre</button></span></main>",
    );
    page.querySelector<HTMLElement>("#gone")!.focus();
    document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    (document.activeElement as HTMLElement).blur();
    page.querySelector("#slot")!.innerHTML = "";
    await settled();
    expect(document.activeElement).toBe(document.body);
  });

  it.each([
    { name: "focus lost to the body", focus: null, expected: "Installer" },
    { name: "focus left on the window's buttons", focus: "Réduire", expected: "Installer" },
    { name: "focus the player put on the page", focus: "Amis", expected: "Amis" },
  ])("lands on the main content once drawn after a sign-in: $name", async ({ focus, expected }) => {
    vi.useFakeTimers();
    const page = mount(`${TITLE_BAR}<aside><button>Amis</button></aside><p>Chargement…</p>`);
    if (focus) [...page.querySelectorAll("button")].find((b) => b.textContent === focus)!.focus();
    landOnMain();
    await settled();
    expect(focusedText()).toBe(focus ?? "<body>");
    page
      .querySelector("p")!
      .replaceWith(Object.assign(document.createElement("main"), { innerHTML: "<button>Installer</button>" }));
    await settled();
    expect(focusedText()).toBe(expected);
  });

  // A layer that opens by itself (the crash report) with a place of its own
  // for the focus when it closes, opened a while after the focused control
  // went (the launch screen, gone as the game started).
  it.each([
    {
      name: "the keeper's stand-in had it: the layer's own place",
      focus: (page: HTMLElement) => {
        page.querySelector<HTMLElement>("#gone")!.focus();
        page.querySelector("#gone")!.remove();
      },
      expected: "Voir le rapport",
    },
    {
      name: "the player put it on that same control: back there",
      focus: (page: HTMLElement) => page.querySelector<HTMLElement>("main button")!.focus(),
      expected: "Notes de mise à jour",
    },
  ])("gives a layer opened by itself its focus back: $name", async ({ focus, expected }) => {
    vi.useFakeTimers();
    const page = mount(
      '<main><button>Notes de mise à jour</button><button data-fallback>Voir le rapport</button></main><div id="gone" tabindex="-1">Lancement</div>',
    );
    focus(page);
    await settled();
    expect(focusedText()).toBe("Notes de mise à jour");
    // Its focus moves inside in an effect, once the opener is read, as a dialog's does.
    function Report({ open }: { open: boolean }) {
      useFocusReturn(open, "[data-fallback]");
      useEffect(() => document.getElementById("close")?.focus(), []);
      return open ? createElement("button", { id: "close" }, "Fermer") : null;
    }
    const layer = render(createElement(Report, { open: true }));
    expect(focusedText()).toBe("Fermer");
    layer.unmount();
    act(() => void vi.advanceTimersByTime(10));
    expect(focusedText()).toBe(expected);
  });
});
