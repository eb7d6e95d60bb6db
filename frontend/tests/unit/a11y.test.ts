import { describe, expect, it } from "vitest";
import { menuStep } from "../../src/ui/useMenu";
import { firstLetter } from "../../src/ui/letter";
import { avatarLetter } from "../../src/ui/Avatar";
import { avatarLetter as conversationLetter } from "../../src/chat/messages";
import { attachmentBox } from "../../src/chat/Message";
import { clampMenu } from "../../src/social/friendsView";

describe("menu keys", () => {
  it.each([
    { key: "ArrowDown", at: -1, next: 0 },
    { key: "ArrowDown", at: 2, next: 0 },
    { key: "ArrowUp", at: 0, next: 2 },
    { key: "ArrowUp", at: -1, next: 2 },
    { key: "ArrowRight", at: 1, next: 2 },
    { key: "ArrowLeft", at: 1, next: 0 },
    { key: "Home", at: 2, next: 0 },
    { key: "End", at: 0, next: 2 },
    { key: "a", at: 0, next: null },
  ])("$key from $at of 3 goes to $next", ({ key, at, next }) => expect(menuStep(3, at, key)).toBe(next));

  it("an empty menu has nowhere to go", () => expect(menuStep(0, -1, "ArrowDown")).toBeNull());
});

describe("first letters of names", () => {
  it.each([
    { name: "lysa", letter: "L" },
    { name: "  éloi", letter: "É" },
    // An emoji is one character, never half of a surrogate pair.
    { name: "🐉🔥", letter: "🐉" },
    { name: "👩‍🚀 Astra", letter: "👩‍🚀" },
    { name: "", letter: null },
    { name: "   ", letter: null },
  ])("$name → $letter", ({ name, letter }) => {
    expect(firstLetter(name)).toBe(letter);
    expect(avatarLetter(name)).toBe(letter ?? "T");
    expect(conversationLetter(name)).toBe(letter ?? "?");
  });
});

describe("attachment boxes from declared sizes", () => {
  it.each([
    { name: "a normal photo", w: 800, h: 600, width: 320, ratio: "1.3333333333333333" },
    { name: "a small picture keeps its size", w: 100, h: 50, width: 100, ratio: "2" },
    { name: "1×100000 is held at 1:4 and 400 px high", w: 1, h: 100_000, width: 1, ratio: "0.25" },
    { name: "a tall sender's 300×100000", w: 300, h: 100_000, width: 100, ratio: "0.25" },
    { name: "100000×1 is held at 4:1", w: 100_000, h: 1, width: 320, ratio: "4" },
    { name: "no sizes", w: 0, h: 0, width: 320, ratio: undefined },
    { name: "made-up sizes", w: Number.NaN, h: -5, width: 320, ratio: undefined },
  ])("$name", ({ w, h, width, ratio }) => {
    const box = attachmentBox(w, h);
    expect(box.width).toBe(width);
    expect(box.aspectRatio).toBe(ratio);
    // Never taller than 400 px.
    if (box.aspectRatio) expect(box.width / Number(box.aspectRatio)).toBeLessThanOrEqual(400);
  });
});

describe("friend menu placement", () => {
  it("clamps by the menu's drawn height once it is known", () => {
    // A joinable friend's menu near the bottom of a 720×500 window.
    expect(clampMenu(600, 470, 720, 500)).toEqual({ left: 520, top: 352 });
    expect(clampMenu(600, 470, 720, 500, 212)).toEqual({ left: 520, top: 280 });
    expect(clampMenu(-5, -5, 720, 500, 212)).toEqual({ left: 8, top: 8 });
  });
});
