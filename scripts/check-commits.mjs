#!/usr/bin/env node
// Checks the messages of the commits since a base the way the project writes
// them: a subject of at most 72 characters shaped `area: what changes`, in
// the imperative, without a closing period; a blank line; a body that says
// why, wrapped at 72 columns (a line without a space, such as an address or
// a path, and an indented line of quoted output may run longer).
//   node scripts/check-commits.mjs [base]
// The base is the last release tag when there is one, else the commit below
// (the first one written under these rules is its child). A clone without
// that history (a shallow one) checks what it has.
import { execFileSync } from "node:child_process";

const FIXED_BASE = "96f5613c401f1e30c8aa8dfa6a9a93f9f8b29826";

const git = (...args) =>
  execFileSync("git", args, {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
  });
const tryGit = (...args) => {
  try {
    return git(...args).trim();
  } catch {
    return "";
  }
};

function baseCommit() {
  if (process.argv[2]) return process.argv[2];
  const tag = tryGit("describe", "--tags", "--abbrev=0", "HEAD");
  if (tag) return tag;
  return (
    tryGit("rev-parse", "--verify", "--quiet", `${FIXED_BASE}^{commit}`) || ""
  );
}

// Words that end like a past tense or a gerund but are imperatives.
const IMPERATIVE_ED = new Set([
  "embed",
  "need",
  "feed",
  "seed",
  "shed",
  "speed",
  "heed",
  "proceed",
  "exceed",
  "succeed",
  "shred",
]);
const IMPERATIVE_ING = new Set([
  "bring",
  "string",
  "ring",
  "sting",
  "swing",
  "cling",
  "fling",
  "spring",
  "ping",
]);
const FORBIDDEN =
  /(\bPart [0-9]+\.[0-9]+|piece-0[0-9]|\bper (the )?spec\b|\bspecification\b|\bthe spec\b)/;

export function problems(message) {
  const lines = message.replace(/\n+$/, "").split("\n");
  const subject = lines[0] ?? "";
  const out = [];
  if (subject.length > 72)
    out.push(`subject of ${subject.length} characters (at most 72)`);
  const shaped =
    /^([a-z0-9][a-z0-9_./-]*(, [a-z0-9][a-z0-9_./-]*)*): (\S.*)$/.exec(subject);
  if (!shaped) {
    out.push("subject not shaped `area: what changes`");
  } else {
    const text = shaped[3];
    const first = text.split(/\s/)[0].toLowerCase();
    if (!/^[a-z]/.test(text))
      out.push("what changes starts with a lower-case verb");
    else if (
      (first.endsWith("ed") && !IMPERATIVE_ED.has(first)) ||
      (first.endsWith("ing") && !IMPERATIVE_ING.has(first))
    )
      out.push(`"${first}" is not the imperative`);
  }
  if (/[.]$/.test(subject)) out.push("subject ends with a period");
  if (lines.length < 3 || lines.slice(2).every((l) => l.trim() === ""))
    out.push("no body saying why");
  else if (lines[1] !== "") out.push("no blank line after the subject");
  lines.slice(2).forEach((line, i) => {
    if (line.length <= 72 || !/ /.test(line.trim()) || /^(\t| {4})/.test(line))
      return;
    out.push(`body line ${i + 3} of ${line.length} columns (wrap at 72)`);
  });
  if (FORBIDDEN.test(message)) out.push("cites the design texts instead of saying why");
  return out;
}

function main() {
  const base = baseCommit();
  const range = base ? `${base}..HEAD` : "HEAD";
  const shas = tryGit("rev-list", "--no-merges", range)
    .split("\n")
    .filter(Boolean);
  let bad = 0;
  for (const sha of shas) {
    const found = problems(git("log", "-1", "--format=%B", sha));
    if (found.length === 0) continue;
    bad += 1;
    console.error(
      `check-commits: ${sha.slice(0, 9)} ${git("log", "-1", "--format=%s", sha).trim()}`,
    );
    for (const p of found) console.error(`  - ${p}`);
  }
  if (bad > 0) {
    console.error(
      `check-commits: ${bad} of ${shas.length} commits since ${base || "the root"} break the rules above`,
    );
    process.exit(1);
  }
  console.log(
    `check-commits: ${shas.length} commits since ${base ? base.slice(0, 9) : "the root"} keep the rules`,
  );
}

if (import.meta.url === `file://${process.argv[1]}`) main();
