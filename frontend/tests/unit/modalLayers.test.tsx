import { afterEach, describe, expect, it } from "vitest";
import { createElement, useState } from "react";
import { act, render } from "./render";
import { Modal } from "../../src/ui/Modal";
import { hideOutside } from "../../src/ui/modalLayers";

// Mutation records are delivered as microtasks.
const settle = () => act(async () => {});

const hiddenNow = (el: Element) => el.hasAttribute("inert") && el.getAttribute("aria-hidden") === "true";

function mount(html: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = html;
  document.body.appendChild(el);
  return el;
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("modal layers", () => {
  it("hide what is outside the layer, what mounts later too, and give it back on close", async () => {
    const app = mount('<main><button>Installer</button><section id="deep"></section></main>');
    const layer = mount('<div role="dialog"><button>J\'accepte</button></div>');
    const release = hideOutside(layer);
    expect(hiddenNow(app)).toBe(true);
    expect(hiddenNow(layer)).toBe(false);

    // The signed-in pages load behind the open gate; a toast region appears beside it.
    const late = mount("<nav><button>Jouer</button></nav>");
    app.querySelector("#deep")!.appendChild(document.createElement("button"));
    await settle();
    expect(hiddenNow(late)).toBe(true);
    expect(hiddenNow(app)).toBe(true);

    release();
    for (const el of [app, late, layer]) {
      expect(el.hasAttribute("inert")).toBe(false);
      expect(el.hasAttribute("aria-hidden")).toBe(false);
    }
  });

  it("leave the last layer opened live and keep hiding marks they did not set", async () => {
    const app = mount("<button>Se connecter</button>");
    const own = mount("<span>décor</span>");
    own.setAttribute("aria-hidden", "true");
    const first = mount('<div role="dialog">Mise à jour</div>');
    const closeFirst = hideOutside(first);
    const second = mount('<div role="dialog">Conditions</div>');
    const closeSecond = hideOutside(second);
    expect([hiddenNow(app), hiddenNow(first), hiddenNow(second)]).toEqual([true, true, false]);

    closeSecond();
    expect([hiddenNow(app), hiddenNow(first)]).toEqual([true, false]);
    closeFirst();
    expect(app.hasAttribute("inert")).toBe(false);
    // What the page hid itself stays hidden.
    expect(own.getAttribute("aria-hidden")).toBe("true");
  });

  it("keep a popup the layer opens beside it, at the body", async () => {
    const app = mount("<button>Derrière</button>");
    const layer = mount('<div role="dialog"><button>Thème</button></div>');
    const release = hideOutside(layer);
    const menu = mount('<div role="menu"><div role="menuitem">Clair</div></div>');
    await settle();
    expect(hiddenNow(menu)).toBe(false);
    expect(hiddenNow(app)).toBe(true);
    release();
  });

  it("hide the page behind a Modal from its first commit and give it back when it closes", async () => {
    const behind = mount("<button>Installer</button>");
    function Gate() {
      const [open, setOpen] = useState(true);
      return createElement(
        Modal,
        { open, onClose: () => setOpen(false), trapFocus: true, title: "Conditions d'utilisation" },
        createElement("button", { onClick: () => setOpen(false) }, "J'accepte"),
      );
    }
    const { unmount } = render(createElement(Gate));
    await settle();
    expect(hiddenNow(behind)).toBe(true);
    const accept = [...document.querySelectorAll("button")].find((b) => b.textContent === "J'accepte")!;
    expect(accept.closest("[inert]")).toBeNull();
    act(() => accept.click());
    await settle();
    expect(behind.hasAttribute("inert")).toBe(false);
    unmount();
  });
});
