// The small markdown of the terms of use: headings, rules, list items,
// paragraphs and bold, with French spacing before high punctuation.

export type Block =
  | { type: "h"; level: 1 | 2 | 3; text: string }
  | { type: "hr" }
  | { type: "li"; text: string }
  | { type: "p"; text: string };

const NBSP = "\u00a0";

const UNIT = String.raw`(?:%|[kKMG]?o(?:\/s)?|h|min|s|ms|Go|Mo|ko)(?![\p{L}\d])`;
const NUMBER_UNIT = new RegExp(String.raw`(\d) (\/ )?(?=${UNIT})`, "gu");

/**
 * French spacing for a text the page shows: no-break spaces before high
 * punctuation and inside « », and between a number and its unit
 * ("15 / min", "30 s", "37 %"), so neither is left alone at a line end.
 */
export function frenchTypography(text: string): string {
  return text
    .replace(/ ([;:?!»])/g, `${NBSP}$1`)
    .replace(/« /g, `«${NBSP}`)
    .replace(NUMBER_UNIT, (_m, digit: string, slash?: string) => `${digit}${NBSP}${slash ? `/${NBSP}` : ""}`);
}

export function parseMarkdown(source: string): Block[] {
  const blocks: Block[] = [];
  let open: Extract<Block, { type: "p" | "li" }> | null = null;
  for (const raw of source.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") {
      open = null;
      continue;
    }
    if (line === "---") {
      blocks.push({ type: "hr" });
      open = null;
      continue;
    }
    const heading = /^(#{1,3}) (.*)$/.exec(line);
    if (heading) {
      blocks.push({ type: "h", level: heading[1].length as 1 | 2 | 3, text: heading[2] });
      open = null;
      continue;
    }
    if (line.startsWith("- ")) {
      open = { type: "li", text: line.slice(2) };
      blocks.push(open);
      continue;
    }
    if (open) {
      open.text += ` ${line}`;
    } else {
      open = { type: "p", text: line };
      blocks.push(open);
    }
  }
  return blocks;
}

export type Inline = { bold: boolean; text: string };

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  const re = /\*\*(.+?)\*\*/g;
  let last = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text))) {
    if (m.index > last) out.push({ bold: false, text: text.slice(last, m.index) });
    out.push({ bold: true, text: m[1] });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ bold: false, text: text.slice(last) });
  return out.map((p) => ({ ...p, text: frenchTypography(p.text) }));
}
