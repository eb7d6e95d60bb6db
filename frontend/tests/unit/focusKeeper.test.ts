import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFocusKeeper } from "../../src/ui/focusKeeper";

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

const focusedText = () => (document.activeElement as HTMLElement | null)?.textContent ?? null;

beforeAll(() => installFocusKeeper());
beforeEach(() => {
  // jsdom lays nothing out: every element counts as drawn.
  vi.spyOn(Element.prototype, "getClientRects").mockImplementation(
    () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList,
  );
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
  ])("puts focus back after $name", async ({ html, change, expected }) => {
    vi.useFakeTimers();
    const page = mount(html);
    page.querySelector<HTMLElement>("#gone")!.focus();
    change(page);
    await settled();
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
});
