import { describe, expect, it } from "vitest";
import { EMOJI_CATEGORIES, EMOJI_KEYWORDS, EMOJI_NAMES, emojiName, searchEmoji } from "../../src/chat/emoji";

describe("emoji keywords", () => {
  it("gives every emoji of the picker its search words, and nothing else", () => {
    const shown = [...new Set(EMOJI_CATEGORIES.flatMap((c) => c.emoji))];
    expect(shown).toHaveLength(157);
    const missing = shown.filter((e) => !(EMOJI_KEYWORDS[e] ?? "").trim());
    expect(missing).toEqual([]);
    expect(Object.keys(EMOJI_KEYWORDS).sort()).toEqual([...shown].sort());
  });

  it.each([
    ["rire", "😆"],
    ["vert", "💚"],
    ["épée", "⚔️"],
    ["licorne", "🦄"],
    ["medaille", "🥈"],
  ])("finds %s", (query, emoji) => {
    expect(searchEmoji(query, []).emoji).toContain(emoji);
  });
});

describe("emoji names", () => {
  const shown = [...new Set(EMOJI_CATEGORIES.flatMap((c) => c.emoji))];

  it("names every emoji of the picker, each with a name of its own", () => {
    expect(shown.filter((e) => !EMOJI_NAMES[e])).toEqual([]);
    const names = shown.map(emojiName);
    const repeated = names.filter((n, i) => names.indexOf(n) !== i);
    expect(repeated).toEqual([]);
  });

  it.each([
    ["😀", "visage souriant"],
    ["😘", "visage envoyant un bisou"],
    ["🤔", "visage en pleine réflexion"],
    ["⚔️", "épées croisées"],
    ["💔", "cœur brisé"],
  ])("names %s in French with its accents: %s", (emoji, name) => expect(emojiName(emoji)).toBe(name));
});
