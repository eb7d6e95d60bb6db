#!/usr/bin/env node
// Keeps the front end's colours in its design tokens. Fails when a style
// sheet of frontend/src other than the tokens file writes a colour itself: a
// hex value, a colour function (rgb(), hsl(), ...) or a colour keyword in a
// declaration's value, a var() fallback included. Components are held to the
// same by the linter (the hex and rgb() rule of frontend/eslint.config.js).
//   node scripts/check-colours.mjs [repository folder]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const TOKENS_FILE = "frontend/src/styles/tokens.css";

// Every colour keyword of CSS Color 4, "transparent" and "currentColor" left
// out: they name no colour of their own.
const KEYWORDS = new Set(
  `aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue
  blueviolet brown burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk
  crimson cyan darkblue darkcyan darkgoldenrod darkgray darkgreen darkgrey darkkhaki
  darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen
  darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink deepskyblue
  dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite
  gold goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki
  lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan
  lightgoldenrodyellow lightgray lightgreen lightgrey lightpink lightsalmon lightseagreen
  lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime limegreen linen
  magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen
  mediumslateblue mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream
  mistyrose moccasin navajowhite navy oldlace olive olivedrab orange orangered orchid
  palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff peru pink plum
  powderblue purple rebeccapurple red rosybrown royalblue saddlebrown salmon sandybrown
  seagreen seashell sienna silver skyblue slateblue slategray slategrey snow springgreen
  steelblue tan teal thistle tomato turquoise violet wheat white whitesmoke yellow
  yellowgreen`.split(/\s+/),
);
const FUNCTIONS = /\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\(/i;
const HEX = /#[0-9a-fA-F]{3,8}\b/;

/**
 * The colours `css` writes in its declarations' values, as
 * `{ line, text }`: selectors, at-rule conditions, comments and the names
 * of custom properties are not values and never count.
 */
export function colourUses(css) {
  const found = [];
  // Comments become spaces of the same shape, so line numbers stay.
  const text = css.replace(/\/\*[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, " "));
  // A declaration: a property name, a colon, a value up to ";" or "}".
  const declaration = /(^|[;{])\s*(--[\w-]+|[a-zA-Z-]+)\s*:([^;{}]*)/g;
  for (const match of text.matchAll(declaration)) {
    const value = match[3];
    const at = match.index + match[0].length - value.length;
    const line = text.slice(0, at).split("\n").length;
    // `a:hover {` is a selector, not a declaration: a value never opens a block.
    if (text[match.index + match[0].length] === "{") continue;
    // Texts and addresses ("Orange", url(#shape)) name no colour.
    const bare = value.replace(/"[^"]*"|'[^']*'|url\([^)]*\)/g, " ");
    const words = bare.replace(/--[\w-]+/g, " ").match(/[a-zA-Z]+/g) ?? [];
    const keyword = words.find((w) => KEYWORDS.has(w.toLowerCase()));
    const hit = bare.match(HEX)?.[0] ?? bare.match(FUNCTIONS)?.[0] ?? keyword;
    if (hit) found.push({ line, text: `${match[2]}:${value.trim()}`, colour: hit });
  }
  return found;
}

function styleSheets(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) styleSheets(path, out);
    else if (name.endsWith(".css")) out.push(path);
  }
  return out;
}

function main() {
  const here = dirname(fileURLToPath(import.meta.url));
  const root = resolve(process.argv[2] ?? join(here, ".."));
  const problems = [];
  for (const file of styleSheets(join(root, "frontend/src"))) {
    const rel = relative(root, file);
    if (rel === TOKENS_FILE) continue;
    for (const use of colourUses(readFileSync(file, "utf8")))
      problems.push(`${rel}:${use.line}: ${use.colour} in "${use.text}": name a token of ${TOKENS_FILE}`);
  }
  for (const p of problems) console.error(p);
  if (problems.length > 0) {
    console.error(`${problems.length} colours written outside the tokens`);
    process.exit(1);
  }
  console.log("colours: every style sheet draws from the tokens");
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
