// Escape on a menu the moment it shows. Left to the real scheduler (no act):
// act would run every pending render at once and hide the gap between the
// menu taking the focus and its layer being wired for Escape.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createElement as h, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Menu, MenuButton, MenuContent, MenuItem } from "../../src/ui/Menu";
import { Tooltip } from "../../src/ui/Tooltip";

const flag = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
let root: Root | null = null;

beforeEach(() => {
  flag.IS_REACT_ACT_ENVIRONMENT = false;
});
afterEach(() => {
  root?.unmount();
  root = null;
  document.body.innerHTML = "";
  delete flag.IS_REACT_ACT_ENVIRONMENT;
});

const nextTask = () => new Promise<void>((r) => setImmediate(r));
/** Runs the scheduler's tasks until `done` holds, within a bound. */
async function tasksUntil(done: () => boolean): Promise<void> {
  for (let i = 0; i < 50 && !done(); i++) await nextTask();
}
/** Runs what React queued as microtasks for a key press (its discrete renders), and no task. */
async function microtasks(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}
const press = (el: Element, key: string) => {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
  el.dispatchEvent(e);
  return e;
};

const button = () => h("button", { type: "button" }, "Options");
const CASES: Array<{ name: string; trigger: () => ReactElement; tip: boolean }> = [
  {
    name: "a button with a tooltip, which closes as focus enters the menu",
    trigger: () => h(Tooltip, { label: "Options", side: "bottom" }, h(MenuButton, null, button())),
    tip: true,
  },
  { name: "a bare button", trigger: () => h(MenuButton, null, button()), tip: false },
];

describe("a menu opened by keyboard", () => {
  it.each(CASES)("$name: Escape closes it as soon as it holds the focus", async ({ trigger, tip }) => {
    const container = document.body.appendChild(document.createElement("div"));
    root = createRoot(container);
    root.render(
      h(Menu, null, trigger(), h(MenuContent, { label: "Options de la conversation" }, h(MenuItem, null, "Favori"))),
    );
    await tasksUntil(() => container.querySelector("button") !== null);
    const opener = container.querySelector("button")!;
    opener.focus();
    const tooltip = () => document.querySelector("[role=tooltip]");
    await tasksUntil(() => !tip || tooltip() !== null);
    expect(tooltip() !== null).toBe(tip);

    press(opener, "Enter");
    await microtasks();
    // What a player sees before the next key: the menu, holding the focus.
    const menu = () => document.querySelector("[role=menu]");
    expect(menu()?.contains(document.activeElement)).toBe(true);

    press(document.activeElement!, "Escape");
    await tasksUntil(() => menu() === null);
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
