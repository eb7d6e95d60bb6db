// The colour check on style sheets that keep to the tokens or break them:
//   node --test scripts/check-colours.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { colourUses } from "./check-colours.mjs";

test("colours written in a value are found, on their line", () => {
  const cases = [
    ["hex", ".a {\n  color: #fff;\n}", "#fff", 2],
    ["hex with alpha", ".a { background: #09090cb3; }", "#09090cb3", 1],
    ["rgba", ".a {\n\n  border: 1px solid rgba(255, 86, 112, 0.3);\n}", "rgba(", 3],
    ["hsl", ".a { color: hsl(0 0% 50%); }", "hsl(", 1],
    ["keyword in a mix", ".a { color: color-mix(in srgb, var(--x) 60%, black); }", "black", 1],
    ["keyword alone", ".a { background: White; }", "White", 1],
    ["fallback of a token", ".a { color: var(--ink, #f2f3f5); }", "#f2f3f5", 1],
    ["custom property set in a module", ".a {\n  --ink: #ffffff;\n}", "#ffffff", 2],
    ["last declaration without ;", ".a { color: red }", "red", 1],
    ["inside a media block", "@media (max-width: 900px) {\n  .a {\n    fill: #123456;\n  }\n}", "#123456", 3],
    ["after a comment", "/* a\n   b */\n.a { color: #abc; }", "#abc", 3],
  ];
  for (const [name, css, colour, line] of cases) {
    const found = colourUses(css);
    assert.equal(found.length, 1, `${name}: ${JSON.stringify(found)}`);
    assert.equal(found[0].colour, colour, name);
    assert.equal(found[0].line, line, name);
  }
});

test("what names no colour passes", () => {
  for (const css of [
    ".a { color: var(--ink); background: var(--game-accent, var(--game-accent-default)); }",
    ".a { white-space: nowrap; border: 1px solid transparent; color: currentColor; }",
    ".a { color: color-mix(in srgb, var(--title-colour) 65%, var(--mix-black)); }",
    // Selectors, names of custom properties and comments are not values.
    ".a:hover {\n  color: var(--ink);\n}\n:global(html.light) .red:focus { color: var(--ink); }",
    ".a { --tint-red-bg: var(--err); }",
    "/* drawn #fff on black */\n.a { color: var(--on-fill); }",
    "@media (max-width: 1100px) { .a { width: 50%; } }",
    '.a { font-family: "Inter", system-ui; content: "Orange"; mask: url(#red) no-repeat; }',
  ])
    assert.deepEqual(colourUses(css), [], css);
});
