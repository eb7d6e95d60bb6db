#!/usr/bin/env node
// Finds a C library header that a file of the tree uses without including
// it, because another C library header brings it in today. The C library's
// headers are what a Debian point release changes under a stable compiler
// (sys/mount.h stopped bringing in fcntl.h), so they are the ones checked.
//
// For each translation unit of the compile database: the headers that its
// own files include (the .cpp and every header of the tree it reaches, read
// as text) are what it may use. A C library header that arrives only through
// another C library header it includes, and that header does not need itself
// (it still compiles alone with that header's guard defined), is hidden: the
// unit is compiled with -fsyntax-only and the guards of its hidden headers
// defined, so a use of one of them fails here as it will on the next libc.
// Headers brought in by the C++ library or by other libraries (GTK, gtest,
// OpenSSL) stay visible: they change with a new Debian release, not within one.
//   node scripts/check-includes.mjs [build folder] [jobs]
import { readFileSync, existsSync, statSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { join, dirname, resolve, relative, isAbsolute } from "node:path";
import { spawnSync, spawn } from "node:child_process";
import { tmpdir } from "node:os";

const root = resolve(join(dirname(new URL(import.meta.url).pathname), ".."));
const buildDir = resolve(root, process.argv[2] ?? "build");
const jobs = Math.max(1, Number(process.argv[3] ?? process.env.JOBS ?? 4));
const database = join(buildDir, "compile_commands.json");
if (!existsSync(database)) {
  console.error(`check-includes: ${relative(root, database)} is missing (configure the build first)`);
  process.exit(1);
}
const units = JSON.parse(readFileSync(database, "utf8")).filter((u) => u.file.startsWith(root + "/"));
const compiler = "g++";
const scratch = mkdtempSync(join(tmpdir(), "check-includes-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));

// The words of a command line as a POSIX shell splits them.
function shellWords(line) {
  const words = [];
  let word = null;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === "'") {
      const end = line.indexOf("'", i + 1);
      word = (word ?? "") + line.slice(i + 1, end);
      i = end;
    } else if (c === '"') {
      word ??= "";
      for (i++; i < line.length && line[i] !== '"'; i++) word += line[i] === "\\" ? line[++i] : line[i];
    } else if (c === "\\") word = (word ?? "") + line[++i];
    else if (/\s/.test(c)) {
      if (word !== null) words.push(word);
      word = null;
    } else word = (word ?? "") + c;
  }
  if (word !== null) words.push(word);
  return words;
}

function argsOf(unit) {
  const words = unit.arguments ?? shellWords(unit.command);
  const kept = [];
  for (let i = 1; i < words.length; i++) {
    const w = words[i];
    if (w === "-o" || w === "-MF" || w === "-MT" || w === "-MQ") i++;
    else if (w === "-c" || w === unit.file || w.startsWith("-W") || w === "-MD" || w === "-MMD") continue;
    else kept.push(w);
  }
  return kept;
}
const includeDirsOf = (args) =>
  args.flatMap((a, i) => (a.startsWith("-I") ? [a.length > 2 ? a.slice(2) : args[i + 1]] : [])).map((d) => resolve(d));

// The compiler's own search path, for resolving <name> the way it does.
const systemDirs = spawnSync(compiler, ["-std=c++23", "-xc++", "-E", "-v", "/dev/null"], { encoding: "utf8" })
  .stderr.split("\n")
  .filter((l) => l.startsWith(" /"))
  .map((l) => resolve(l.trim()));
// The C library's headers: /usr/include itself (and its multiarch folder),
// not the kernel's (linux/, asm/) nor a library's folder under it.
const libcTop = /^(?:[a-z0-9_]+\.h|sys\/[a-z0-9_]+\.h|arpa\/[a-z0-9_]+\.h|net\/[a-z0-9_]+\.h|netinet\/[a-z0-9_]+\.h)$/;
function libcName(path) {
  for (const d of ["/usr/include/x86_64-linux-gnu", "/usr/include"]) {
    if (path.startsWith(d + "/")) {
      const name = path.slice(d.length + 1);
      return libcTop.test(name) ? name : null;
    }
  }
  return null;
}

// As the compiler looks a header up: a folder of the same name is passed by
// (bench/memory beside <memory>).
const isFile = (p) => statSync(p, { throwIfNoEntry: false })?.isFile() ?? false;
function resolveSystem(name) {
  for (const d of systemDirs) if (isFile(join(d, name))) return join(d, name);
  return null;
}

// What a file includes, read as text: [quoted paths resolved, angle names].
const scanned = new Map();
function scan(file, dirs) {
  if (scanned.has(file)) return scanned.get(file);
  const local = [];
  const angle = [];
  const text = existsSync(file) ? readFileSync(file, "utf8") : "";
  for (const m of text.matchAll(/^\s*#\s*include\s*([<"])([^>"]+)[>"]/gm)) {
    const [, kind, name] = m;
    const candidates = kind === '"' ? [dirname(file), ...dirs] : dirs;
    const found = candidates.map((d) => join(d, name)).find((p) => isFile(p) && p.startsWith(root + "/"));
    if (found) local.push(found);
    else if (kind === "<") angle.push(name);
  }
  const result = { local, angle };
  scanned.set(file, result);
  return result;
}
function directIncludes(file, dirs) {
  const seen = new Set();
  const angle = new Set();
  const stack = [file];
  while (stack.length) {
    const f = stack.pop();
    if (seen.has(f)) continue;
    seen.add(f);
    const { local, angle: names } = scan(f, dirs);
    stack.push(...local);
    for (const n of names) angle.add(n);
  }
  return angle;
}

function run(args, input) {
  return new Promise((done) => {
    const child = spawn(compiler, args, { stdio: ["pipe", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("close", (code) => done({ code, err }));
    child.stdin.end(input ?? "");
  });
}
async function pool(items, fn) {
  const out = new Array(items.length);
  let next = 0;
  await Promise.all(
    Array.from({ length: Math.min(jobs, items.length) }, async () => {
      while (next < items.length) {
        const i = next++;
        out[i] = await fn(items[i]);
      }
    }),
  );
  return out;
}

const base = ["-std=c++23", "-w", "-xc++"];
// The libc headers a header brings in, by full path.
const reachCache = new Map();
async function reach(name) {
  if (reachCache.has(name)) return reachCache.get(name);
  const promise = run([...base, "-H", "-E", "-o", "/dev/null", "-"], `#include <${name}>\n`).then(({ err }) => {
    const paths = new Set();
    for (const line of err.split("\n")) {
      const m = line.match(/^\.+ (\/.*)$/);
      if (m) paths.add(resolve(m[1]));
    }
    return paths;
  });
  reachCache.set(name, promise);
  return promise;
}
const guardCache = new Map();
function guardOf(path) {
  if (!guardCache.has(path)) {
    const m = readFileSync(path, "utf8").match(/^\s*#\s*ifndef\s+(\w+)\s*\n(?:\s*\n|\s*\/\/.*\n)*\s*#\s*define\s+(\w+)/m);
    guardCache.set(path, m && m[1] === m[2] ? m[1] : null);
  }
  return guardCache.get(path);
}
// Whether `header` only includes `other` (poll.h is sys/poll.h under a
// second name), so that including it is including `other`.
function wraps(header, other) {
  const text = readFileSync(header, "utf8")
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/\/\/.*$/gm, "");
  const lines = text.split("\n").map((l) => l.trim()).filter(Boolean);
  return lines.every((l) => /^#\s*include\s*<[^>]+>$/.test(l)) && lines.some((l) => resolveSystem(l.match(/<([^>]+)>/)[1]) === other);
}
// Whether header `name` still compiles without `hidden` (its guard defined).
const needCache = new Map();
function compilesWithout(name, hidden) {
  const key = `${name}\0${hidden}`;
  if (!needCache.has(key))
    needCache.set(key, run([...base, "-fsyntax-only", "-"], `#define ${guardOf(hidden)} 1\n#include <${name}>\n`).then((r) => r.code === 0));
  return needCache.get(key);
}

async function hiddenFor(unit) {
  const args = argsOf(unit);
  const names = [...directIncludes(resolve(unit.directory, unit.file), includeDirsOf(args))];
  const resolved = names.map((n) => [n, resolveSystem(n)]).filter(([, p]) => p);
  const own = new Set(resolved.map(([, p]) => p));
  const libc = resolved.filter(([, p]) => libcName(p));
  const others = resolved.filter(([, p]) => !libcName(p));
  const visible = new Set(own);
  for (const [n] of others) for (const p of await reach(n)) visible.add(p);
  const hidden = new Map();
  for (const [n] of libc) {
    for (const p of await reach(n)) {
      if (visible.has(p) || !libcName(p) || !guardOf(p) || wraps(resolveSystem(n), p)) continue;
      if (!(await compilesWithout(n, p))) visible.add(p);
      else hidden.set(p, libcName(p));
    }
  }
  for (const p of visible) hidden.delete(p);
  return { unit, args, hidden };
}

const started = Date.now();
const plans = (await pool(units, hiddenFor)).filter((p) => p.hidden.size > 0);
const planned = ((Date.now() - started) / 1000).toFixed(1);
const results = await pool(plans, async ({ unit, args, hidden }) => {
  const defines = [...hidden.keys()].map((p) => `-D${guardOf(p)}=1`);
  const { code, err } = await run([...args.filter((a) => a !== "-Werror"), "-w", ...defines, "-fsyntax-only", resolve(unit.directory, unit.file)]);
  return { unit, hidden, code, err };
});
let failed = 0;
for (const { unit, hidden, code, err } of results) {
  if (code === 0) continue;
  failed++;
  const file = relative(root, resolve(unit.directory, unit.file));
  const first = err.split("\n").filter((l) => /error:/.test(l)).slice(0, 3).map((l) => (isAbsolute(l) ? relative(root, l) : l));
  console.error(`check-includes: ${file} uses a header it does not include; hidden: ${[...hidden.values()].map((n) => `<${n}>`).join(" ")}`);
  for (const l of first) console.error(`  ${l}`);
}
const seconds = ((Date.now() - started) / 1000).toFixed(1);
console.log(`check-includes: ${units.length} units, ${plans.length} compiled with hidden headers, ${failed} failing (${seconds} s, ${planned} s of it reading headers)`);
process.exit(failed ? 1 : 0);
