import { describe, expect, it } from "vitest";
import { rowStep } from "../../src/ui/Menu";
import { firstLetter } from "../../src/ui/letter";
import { avatarLetter } from "../../src/ui/Avatar";
import { avatarLetter as conversationLetter } from "../../src/chat/messages";
import { attachmentBox } from "../../src/chat/Message";

describe("side arrows in a row of menu items", () => {
  it.each([
    { key: "ArrowRight", at: -1, next: 0 },
    { key: "ArrowRight", at: 1, next: 2 },
    { key: "ArrowRight", at: 2, next: 0 },
    { key: "ArrowLeft", at: -1, next: 2 },
    { key: "ArrowLeft", at: 1, next: 0 },
    { key: "ArrowLeft", at: 0, next: 2 },
    // The other keys are the menu's own (Radix): the row leaves them alone.
    { key: "ArrowDown", at: 0, next: null },
    { key: "Home", at: 2, next: null },
  ])("$key from $at of 3 goes to $next", ({ key, at, next }) => expect(rowStep(3, at, key)).toBe(next));

  it("an empty row has nowhere to go", () => expect(rowStep(0, -1, "ArrowRight")).toBeNull());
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
