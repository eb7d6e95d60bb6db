#!/usr/bin/env node
// Keeps the layers honest. Fails when a file of src/ includes a header of a
// folder its own folder may not use (the table below), when the table itself
// has a cycle, when a module of frontend/src imports one of a folder above
// its own (the front end's order below), and when the front end's modules
// import each other in a cycle.
//   node scripts/check-layers.mjs [repository folder]
import { readdirSync, readFileSync, existsSync, statSync } from "node:fs";
import { join, relative, dirname, resolve } from "node:path";

const root = resolve(process.argv[2] ?? join(dirname(new URL(import.meta.url).pathname), ".."));

// Which folders each folder of src/ may include, besides itself. `core` is
// below everything; `platform` below the subsystems; then the subsystems,
// the commands (ipc, game_commands), the shell's interface, the wiring that
// drives it, and the program's entry on top. Lower folders never reach up:
// a shared piece moves down into core, or comes in as a callback.
const base = ["core"];
const subsystem = [...base, "platform"];
const allowed = {
  core: [],
  platform: base,
  net: base,
  config: base,
  app_config: base,
  content_root: base,
  api: [...base, "net", "config"],
  auth: [...subsystem, "api"],
  manifest: [...base, "api", "net"],
  store: subsystem,
  download: [...subsystem, "net", "store"],
  crash: [...base, "app_config"],
  logs: subsystem,
  presence: subsystem,
  realtime: [...base, "api", "net"],
  social: base,
  discord: base,
  migration: [...subsystem, "content_root"],
  self_update: [...subsystem, "download", "net"],
  "runtime/install": [...subsystem, "download", "manifest", "migration", "store"],
  "runtime/java": [...subsystem, "download", "manifest", "net"],
  "runtime/launch": [...subsystem, "download", "logs", "manifest", "runtime/install", "store"],
  "runtime/preparation": [...subsystem, "download", "manifest", "migration", "net", "runtime/install", "store"],
  "runtime/session": [...subsystem, "crash", "logs"],
  update_checker: [...subsystem, "manifest", "runtime/install"],
};
const subsystems = Object.keys(allowed).filter((f) => f !== "core" && f !== "platform");
allowed.ipc = [...subsystem, ...subsystems];
allowed.game_commands = [...subsystem, ...subsystems, "ipc"];
allowed.shell = [...subsystem, "app_config", "ipc", "net"];
allowed.wiring = [...subsystem, ...subsystems, "ipc", "game_commands", "shell"];
allowed.app = [...subsystem, ...subsystems, "ipc", "game_commands", "shell", "wiring"];

const problems = [];

function walk(dir, keep, out = []) {
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    if (name === "node_modules") continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, keep, out);
    else if (keep(name)) out.push(path);
  }
  return out;
}

// "runtime/install/x.cpp" -> "runtime/install"; "logs/cleanup/x.cpp" -> "logs".
function folderOf(rel) {
  const parts = rel.split("/");
  if (parts.length < 2) return null;
  if (parts[0] === "runtime" && parts.length > 2) return `runtime/${parts[1]}`;
  return parts[0];
}

// The table has no cycle: a folder's allowed folders never allow it back.
function findCycle(graph) {
  const state = new Map();
  const stack = [];
  const visit = (node) => {
    state.set(node, 1);
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 1) return [...stack.slice(stack.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    stack.pop();
    state.set(node, 2);
    return null;
  };
  for (const node of graph.keys()) {
    if (!state.has(node)) {
      const found = visit(node);
      if (found) return found;
    }
  }
  return null;
}

{
  const graph = new Map(Object.entries(allowed).map(([k, v]) => [k, v.filter((t) => t !== k)]));
  const cycle = findCycle(graph);
  if (cycle) problems.push(`the layer table has a cycle: ${cycle.join(" -> ")}`);
}

// The C++ includes.
const src = join(root, "src");
const folders = new Set();
for (const file of walk(src, (n) => /\.(cpp|hpp|h)$/.test(n))) {
  const rel = relative(src, file);
  const from = folderOf(rel);
  if (!from) continue;
  folders.add(from);
  const text = readFileSync(file, "utf8");
  for (const match of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    const target = match[1];
    if (!existsSync(join(src, target))) continue;
    const to = folderOf(target);
    if (!to || to === from) continue;
    if (!(from in allowed)) continue;
    if (!allowed[from].includes(to)) {
      const line = text.slice(0, match.index).split("\n").length;
      problems.push(`src/${rel}:${line}: ${from} may not include ${target} (${to} is not below ${from})`);
    }
  }
}
for (const folder of folders)
  if (!(folder in allowed)) problems.push(`src/${folder}: a folder the layer table does not place (scripts/check-layers.mjs)`);

// The front end's folders, lowest first: a module imports its own folder
// and the folders before it, never one after it. The bridge to the shell
// and the compiled-in settings are below everything; then the platform
// wrappers and the API client, the shared widgets, the session, the shared
// stores and records (model), the features, the settings pages that gather
// several features' sections, the shell's frame, and the entry on top. A
// piece two features share moves down (often to model), or comes in as a
// prop or a registered callback. Type imports count: a record one feature
// owns and another reads belongs below both.
const frontOrder = [
  "config.ts",
  "bridge",
  "platform",
  "api",
  "ui",
  "auth",
  "model",
  "social",
  "update",
  "skins",
  "logs",
  "games",
  "chat",
  "crash",
  "settings",
  "app",
  "main.tsx",
];

// The front end's imports between its own modules.
const front = join(root, "frontend", "src");
const modules = walk(front, (n) => /\.(ts|tsx)$/.test(n) && !n.endsWith(".d.ts"));
const known = new Set(modules);
const imports = new Map();
function resolveModule(from, spec) {
  const bare = resolve(dirname(from), spec);
  for (const candidate of [bare, `${bare}.ts`, `${bare}.tsx`, join(bare, "index.ts"), join(bare, "index.tsx")])
    if (known.has(candidate)) return candidate;
  return null;
}
// "games/install/x.ts" -> "games"; "main.tsx" -> "main.tsx".
const frontFolderOf = (file) => relative(front, file).split("/")[0];
const frontFolders = new Set();
function checkFrontLayer(file, target, text, index) {
  const from = frontFolderOf(file);
  const to = frontFolderOf(target);
  if (from === to) return;
  const below = frontOrder.indexOf(to);
  if (below === -1 || frontOrder.indexOf(from) === -1) return;
  if (below < frontOrder.indexOf(from)) return;
  const line = text.slice(0, index).split("\n").length;
  const rel = relative(front, target);
  problems.push(`frontend/src/${relative(front, file)}:${line}: ${from} may not import ${rel} (${to} is not below ${from})`);
}
for (const file of modules) {
  frontFolders.add(frontFolderOf(file));
  const text = readFileSync(file, "utf8");
  const targets = new Set();
  for (const match of text.matchAll(/^\s*(?:import|export)\s+(type\s+)?[^;]*?from\s+["'](\.[^"']+)["']/gm)) {
    const target = resolveModule(file, match[2]);
    if (!target) continue;
    checkFrontLayer(file, target, text, match.index);
    // Type-only imports vanish from the program and make no cycle.
    if (!match[1]) targets.add(target);
  }
  for (const match of text.matchAll(/^\s*import\s+["'](\.[^"']+)["']/gm)) {
    const target = resolveModule(file, match[1]);
    if (!target) continue;
    checkFrontLayer(file, target, text, match.index);
    targets.add(target);
  }
  // A module loaded later still belongs to its layer.
  for (const match of text.matchAll(/\bimport\(\s*["'](\.[^"']+)["']\s*\)/g)) {
    const target = resolveModule(file, match[1]);
    if (target) checkFrontLayer(file, target, text, match.index);
  }
  imports.set(file, [...targets]);
}
for (const folder of frontFolders)
  if (!frontOrder.includes(folder))
    problems.push(`frontend/src/${folder}: a module or folder the front end's order does not place (scripts/check-layers.mjs)`);
{
  const cycle = findCycle(imports);
  if (cycle) problems.push(`front-end import cycle: ${cycle.map((f) => relative(front, f)).join(" -> ")}`);
}

if (problems.length) {
  for (const p of problems) console.error(`check-layers: ${p}`);
  process.exit(1);
}
console.log(
  `check-layers: ${folders.size} folders of src/ and ${modules.length} front-end modules in ${frontFolders.size} folders keep their layers`,
);
