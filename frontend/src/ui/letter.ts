const graphemes =
  typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter("fr", { granularity: "grapheme" }) : null;

/** The first character a reader sees in `name` (never half of an emoji), upper-cased; null for a blank name. */
export function firstLetter(name?: string | null): string | null {
  const text = (name ?? "").trim();
  if (!text) return null;
  const first = graphemes ? graphemes.segment(text)[Symbol.iterator]().next().value?.segment : [...text][0];
  return first ? first.toUpperCase() : null;
}
