import { describe, expect, it } from "vitest";
import { EMOJI_CATEGORIES, EMOJI_KEYWORDS, searchEmoji } from "../../src/chat/emoji";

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
