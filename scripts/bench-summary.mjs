// The closing summary of a `make bench` run: reads the JSON lines every bench
// printed (a file, or standard input) and prints the figures that say whether
// the launcher keeps up at the player's scale, each with its goal, and the
// machine's load average at the start and the end of the run.
//   node scripts/bench-summary.mjs figures.jsonl
import { readFileSync } from "node:fs";

const text = readFileSync(process.argv[2] ?? 0, "utf8");
const lines = [];
for (const raw of text.split("\n")) {
  if (!raw.startsWith("{")) continue;
  try {
    lines.push(JSON.parse(raw));
  } catch {
    // A bench that died mid-line: the other figures still count.
  }
}

/** The last line of `bench` matching every member of `match`. */
const find = (bench, match = {}) =>
  lines.findLast((l) => l.bench === bench && Object.entries(match).every(([k, v]) => l[k] === v));
const fmt = (v, digits = 1) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(digits) : "?");
const verdict = (ok) => (ok === undefined ? "" : ok ? "  [met]" : "  [NOT MET]");
const rows = [];
const row = (what, figure, goal, ok) => rows.push([what, figure, goal ? `goal ${goal}${verdict(ok)}` : ""]);
const missing = (what, goal) => row(what, "not measured (bench absent or failed)", goal);

// ---- chat and friends, at 10,000 messages and 5,000 friends
const CHAT = 10_000;
const FRIENDS = 5_000;
const work = (l) => (l.work_p95_ms !== undefined ? `; work p95 ${fmt(l.work_p95_ms)} ms, frame wait p95 ${fmt(l.frame_wait_p95_ms)} ms` : "");
const clock = (l) => (typeof l.reading === "string" && l.reading.startsWith("frame clock") ? " (frame clock)" : "");
const timed = (l) => `median ${fmt(l.median_ms)} / p95 ${fmt(l.p95_ms)} ms, ${l.samples ?? l.runs} samples`;
const at = (l) => (typeof l.load_average === "number" ? `, load ${fmt(l.load_average, 2)}` : "");

let l = find("chat_incoming_message", { messages: CHAT });
if (l) row("chat: incoming message, 10,000 loaded", `${timed(l)}; first ${fmt(l.first_ms)} ms${work(l)}`, "p95 <= 50 ms", l.p95_ms <= 50);
else missing("chat: incoming message, 10,000 loaded", "p95 <= 50 ms");
l = find("chat_keystroke", { messages: CHAT });
if (l) row("chat: keystroke, 10,000 loaded", `${timed(l)}${work(l)}${clock(l)}`, "p95 <= 16 ms", l.p95_ms <= 16);
else missing("chat: keystroke, 10,000 loaded", "p95 <= 16 ms");
// The main thread's own work per incoming message and per key while a game
// keeps every core busy.
for (const [bench, what] of [
  ["chat_incoming_message_beside_hog", "chat: incoming message beside a CPU hog, main-thread work"],
  ["chat_keystroke_beside_hog", "chat: keystroke beside a CPU hog, main-thread work"],
]) {
  l = find(bench, { messages: CHAT });
  if (l) row(what, `median ${fmt(l.work_median_ms)} / p95 ${fmt(l.work_p95_ms)} ms, ${l.traced_samples} samples, ${l.hog_processes} busy processes${at(l)}`, "p95 <= 8 ms", l.work_p95_ms <= 8);
  else missing(what, "p95 <= 8 ms");
}
l = find("chat_load_older_page", { messages: CHAT });
if (l) row("chat: older page of 50, 10,000 loaded", timed(l), "p95 <= 100 ms", l.p95_ms <= 100);
else missing("chat: older page of 50, 10,000 loaded", "p95 <= 100 ms");
l = find("chat_js_heap", { messages: CHAT });
if (l) row("chat: JS heap, 10,000 loaded", `${fmt(l.heap_mib)} MiB`, "<= 60 MiB", l.heap_mib <= 60);
else missing("chat: JS heap, 10,000 loaded", "<= 60 MiB");
l = find("friends_presence_change", { friends: FRIENDS });
if (l) row("friends: presence change, 5,000", `${timed(l)}${work(l)}${clock(l)}`, "p95 <= 16 ms", l.p95_ms <= 16);
else missing("friends: presence change, 5,000", "p95 <= 16 ms");
l = find("friends_scroll_frame", { friends: FRIENDS });
if (l) row("friends: scroll frame, 5,000", `median ${fmt(l.median_ms)} / p95 ${fmt(l.p95_ms)} ms, ${l.frames} frames`, "p95 <= 20 ms", l.p95_ms <= 20);
else missing("friends: scroll frame, 5,000", "p95 <= 20 ms");

// The play page left alone in the WebKitGTK window: in front it draws its
// pulsing dot; behind another window nothing on it moves.
for (const panel of ["folded", "friends open"]) {
  for (const place of ["front", "background"]) {
    const what = `idle play page, friends ${panel === "folded" ? "folded" : "open"}, window in ${place}`;
    const goal = place === "background" ? "<= 5 ms/s" : undefined;
    l = find("frontend_webkit", { figure: "idle_play_page", friends_panel: panel, window: place });
    const figure = l && `${fmt(l.process_cpu_ms_per_s)} ms/s of processor (main thread ${fmt(l.main_thread_cpu_ms_per_s)}), ${l.running_animations} animations`;
    if (l) row(what, figure, goal, goal && l.process_cpu_ms_per_s <= 5);
    else missing(what, goal);
  }
}

// ---- install and re-check, for each build the install bench ran (the
// default one, then the builds of many small files, as an asset index has)
const MANY_FILES = 15_000;
const installRuns = [...new Set(lines.filter((x) => x.bench === "install" && x.figure === "cold_install_throughput").map((x) => x.build?.files))];
const inRun = (figure, files) => lines.findLast((x) => x.bench === "install" && x.figure === figure && x.build?.files === files);
if (installRuns.length === 0) missing("install: cold", ">= 0.8 of the smallest limit");
for (const files of installRuns) {
  // At the scale of an asset index the per-file goals are those of many small
  // files. The build asked for with 20,000 files holds a few less (19,993).
  const many = files >= MANY_FILES;
  const cpuGoal = many ? 1.5 : 1.2;
  const callsGoal = many ? 12 : 30;
  const cpu = inRun("cold_install_cpu", files);
  const bare = inRun("bare_receive_hash_write_cpu", files);
  if (cpu && bare) {
    const ratio = cpu.value / bare.value;
    row(`install, ${files} files: processor per file`, `${fmt(cpu.value, 3)} ms/file, bare pass ${fmt(bare.value, 3)} ms/file: ${fmt(ratio, 2)}x the bare pass`, `<= ${cpuGoal}x`, ratio <= cpuGoal);
    // A count the kernel did not give is null, with its reason beside it.
    if (typeof cpu.syscalls_per_file === "number")
      row(`install, ${files} files: system calls per file`, `${fmt(cpu.syscalls_per_file)} (bare pass ${fmt(bare.syscalls_per_file)})`, `<= ${callsGoal}`, cpu.syscalls_per_file <= callsGoal);
    else row(`install, ${files} files: system calls per file`, `not measured: ${cpu.syscalls_unknown ?? "no count"}`, `<= ${callsGoal}`);
  } else missing(`install, ${files} files: processor per file`, `<= ${cpuGoal}x the bare pass`);
  l = inRun("cold_install_throughput", files);
  const mb = l.build?.bytes !== undefined ? l.build.bytes / 1e6 : undefined;
  // The install bench gives no ratio (null) where it found one outside (0, 1], and says why beside it.
  const known = typeof l.ratio_to_smallest_limit === "number";
  const why = l.ratio_to_smallest_limit_unknown ? ` (${l.ratio_to_smallest_limit_unknown})` : " (outside (0, 1])";
  row(
    `install: cold, ${files ?? "?"} files / ${fmt(mb, 0)} MB`,
    `${fmt(l.value)} MB/s, ${known ? fmt(l.ratio_to_smallest_limit, 2) : "unknown ratio"} of the smallest limit (${l.smallest_limit})${known ? "" : why}, load ${fmt(l.load_average, 2)}`,
    ">= 0.8 on a quiet machine",
    typeof l.ratio_to_smallest_limit === "number" ? l.ratio_to_smallest_limit >= 0.8 : undefined,
  );
  // Against the bare pass of the same rounds: what the quiet run and the loaded one compare.
  if (typeof l.ratio_to_bare_pass === "number")
    row(`install, ${files} files: cold against the bare pass`, `${fmt(l.ratio_to_bare_pass, 2)} of its throughput, the median of ${l.pair_ratios?.length ?? "?"} alternated pairs`, "the same quiet and under load");
  else if (l.ratio_to_bare_pass_unknown) row(`install, ${files} files: cold against the bare pass`, `unknown ratio (${l.ratio_to_bare_pass_unknown})`, "the same quiet and under load");
}
l = find("install", { figure: "cold_install_http2_host" });
if (l?.http1_host && l?.http2_host) {
  const side = (h) => `${fmt(h.s, 2)} s, ${fmt(h.syscalls_per_file)} calls/file`;
  row("install: from a host offering HTTP/2", `${side(l.http2_host)}; HTTP/1.1 host ${side(l.http1_host)}: ${fmt(l.times_the_http1_host, 2)}x`, "as cheap as HTTP/1.1 (<= 1.1x)", l.times_the_http1_host <= 1.1);
} else missing("install: from a host offering HTTP/2", "as cheap as HTTP/1.1 (<= 1.1x)");
l = find("install", { figure: "progress_events_per_install" });
if (l) row("install: progress events", `${fmt(l.value, 0)} for ${l.files} files, ${fmt(l.per_file, 2)} per file`);
else missing("install: progress events");
// Every re-check the install bench runs, one row per size (the last of each).
const rechecks = new Map();
for (const x of lines)
  if (x.bench === "install" && (x.figure === "recheck_checkpoint" || x.figure === "recheck_checkpoint_many_files")) rechecks.set(x.files_checked, x);
if (rechecks.size === 0) missing("re-check with the checkpoint", "<= 1.5x the walk");
for (const [files, x] of [...rechecks].sort((a, b) => a[0] - b[0])) {
  const goal = files >= MANY_FILES ? 1.2 : 1.5;
  row(
    `re-check with the checkpoint, ${files} files`,
    `${fmt(x.value)} ms; bare lstat walk ${fmt(x.lstat_walk_ms)} ms: ${fmt(x.times_the_walk, 2)}x the walk`,
    `<= ${goal}x the walk`,
    x.times_the_walk <= goal,
  );
}

// ---- window output flood
const runs = [...new Set(lines.filter((x) => x.bench === "launch_window").map((x) => x.run))];
if (runs.length > 0) {
  const parts = [];
  let worst = 0;
  let blocked = 0;
  let paced = 0;
  let pace;
  for (const run of runs) {
    const answer = find("launch_window", { run, figure: "command_answer_max" });
    const answer99 = find("launch_window", { run, figure: "command_answer_p99" });
    const evals = find("launch_window", { run, figure: "eval_answer_max" });
    const shown = find("launch_window", { run, figure: "page_lines_not_shown" });
    if (run === "paced") pace = find("launch_window", { run, figure: "game_lines_per_second" })?.value;
    const block = find("launch_window", { run, figure: "game_blocked" });
    const blockMs = find("launch_window", { run, figure: "game_blocked_time" });
    parts.push(
      `${run}: command max ${fmt(answer?.value)} / p99 ${fmt(answer99?.value)} ms, eval max ${fmt(evals?.value)} ms, ` +
        `${fmt(shown?.value, 0)} lines not shown, game blocked ${block?.value ? `${fmt(blockMs?.value)} ms` : "no"}${answer ? at(answer) : ""}`,
    );
    // The goals are for the paced floods; the unpaced one is as fast as the game can write.
    if (run.startsWith("paced")) {
      paced++;
      worst = Math.max(worst, answer?.value ?? Infinity);
      if (block?.value) blocked++;
    }
  }
  row(`window output flood (paced ${fmt(pace, 0)} lines/s)`, parts.join("; "), "command max <= 100 ms, never blocked", paced > 0 && worst <= 100 && blocked === 0);
} else missing("window output flood", "command max <= 100 ms, never blocked");

// ---- start-up
l = find("startup", { figure: "sign_in_card_against_bare_window" });
if (l)
  row("start-up: sign-in card against a bare window", `${fmt(l.value, 2)}x (medians ${fmt(l.launcher_median_ms, 0)} / ${fmt(l.bare_window_median_ms, 0)} ms, ${l.runs} runs)${at(l)}`, "<= 1.3x", l.value <= 1.3);
else missing("start-up: sign-in card against a bare window", "<= 1.3x");
// Where the launcher's time to the card went (medians since the spawn): the
// page's restore waits and the window's show lie between its scripts and its paint.
l = find("startup", { figure: "launcher_phases_median" });
if (l) row("start-up: launcher phases (medians since spawn)", `first log line ${fmt(l.first_log_line_ms, 0)}, loop ${fmt(l.loop_ready_ms, 0)}, page navigation ${fmt(l.navigation_ms, 0)}, scripts done ${fmt(l.scripts_done_ms, 0)}, first paint ${fmt(l.first_paint_ms, 0)}, card ${fmt(l.value, 0)} ms`);
l = find("startup", { figure: "bare_window_phases_median" });
if (l) row("start-up: bare window phases (medians since spawn)", `page navigation ${fmt(l.navigation_ms, 0)}, first paint ${fmt(l.first_paint_ms, 0)}, card ${fmt(l.value, 0)} ms`);

// ---- the machine
const start = find("run", { figure: "load_average_start" });
const end = find("run", { figure: "load_average_end" });
const load = (x) => (x ? `${fmt(x.value, 2)} ${fmt(x.load_5, 2)} ${fmt(x.load_15, 2)} at ${x.at}` : "?");
const cores = start?.cores ?? end?.cores;

const width = Math.max(...rows.map((r) => r[0].length));
const out = [];
out.push(`== bench summary: load average (1, 5, 15 min) at start ${load(start)}, at end ${load(end)}; ${cores ?? "?"} cores ==`);
for (const [what, figure, goal] of rows) out.push(`${what.padEnd(width)}  ${figure}${goal ? `  (${goal})` : ""}`);
process.stdout.write(out.join("\n") + "\n");
