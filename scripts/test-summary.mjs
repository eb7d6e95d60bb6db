#!/usr/bin/env node
// The summary at the end of `make test`: each stage that scripts/run-tests.sh
// ran, its counts (passed / failed / skipped), each skip with its reason, and
// the stages that failed. Exit status 1 when a stage failed.
//   node scripts/test-summary.mjs <stages folder>
// Each stage has its own folder (<n>-<slug>/) holding:
//   name, status, seconds   what the stage was, its exit status, how long
//   log                     its output
//   *.xml                   JUnit results (ctest --output-junit, vitest's junit
//                           reporter): counted test by test; a ctest entry
//                           running GoogleTest is counted by its cases, and a
//                           case that called GTEST_SKIP is a skip with its text
//   skips.txt               lines "what: reason" of what did not run (suites a
//                           missing tool left unregistered, a stage not run)
// Without a JUnit file, the last line of the log reading "N passed, M failed"
// (", K skipped" optional) gives the counts.
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";

const folder = process.argv[2];
if (!folder || !existsSync(folder)) {
  console.error("test-summary: no stages folder");
  process.exit(2);
}

const read = (path) => (existsSync(path) ? readFileSync(path, "utf8") : "");

function unescapeXml(text) {
  return text
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#x([0-9a-fA-F]+);/g, (_, hex) => String.fromCodePoint(parseInt(hex, 16)))
    .replace(/&#([0-9]+);/g, (_, dec) => String.fromCodePoint(parseInt(dec, 10)))
    .replace(/&amp;/g, "&");
}

function attribute(attributes, key) {
  const match = new RegExp(`\\b${key}="([^"]*)"`).exec(attributes);
  return match ? unescapeXml(match[1]) : "";
}

// The first line of a reason, short enough for one line of the summary.
function firstLine(text) {
  const line = text.split("\n").map((l) => l.trim()).find((l) => l.length > 0) ?? "";
  return line.length > 160 ? `${line.slice(0, 157)}...` : line;
}

// GoogleTest's cases in one program's output: counts, and each skip's text
// (the lines between "file:line: Skipped" and "[  SKIPPED ] Case").
function gtestCases(output) {
  const counts = { passed: 0, failed: 0, skipped: 0 };
  const skips = [];
  let seen = false;
  let current = null;
  let reason = null;
  for (const line of output.split("\n")) {
    const run = /^\[ RUN {6}\] (\S+)/.exec(line);
    if (run) {
      seen = true;
      current = run[1];
      reason = null;
      continue;
    }
    if (/^\[ {7}OK \] \S+ \(/.test(line)) counts.passed += 1;
    else if (/^\[ {2}FAILED {2}\] \S+ \(/.test(line)) counts.failed += 1;
    else if (/^\[ {2}SKIPPED \] \S+ \(/.test(line)) {
      counts.skipped += 1;
      skips.push({ what: current ?? line.slice(13).split(" ")[0], reason: firstLine(reason ?? "") });
      reason = null;
    } else if (current && reason === null && /: Skipped$/.test(line)) reason = "";
    else if (reason !== null) reason += `${line}\n`;
  }
  return seen ? { counts, skips } : null;
}

function junit(xml) {
  const counts = { passed: 0, failed: 0, skipped: 0 };
  const skips = [];
  const failures = [];
  const cases = /<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g;
  for (let match; (match = cases.exec(xml)); ) {
    const attributes = match[1];
    const body = match[3] ?? "";
    const plain = attribute(attributes, "name");
    const group = attribute(attributes, "classname");
    const name = group && group !== plain ? `${group}: ${plain}` : plain;
    const status = attribute(attributes, "status");
    const outMatch = /<system-out>([\s\S]*?)<\/system-out>/.exec(body);
    const output = outMatch ? unescapeXml(outMatch[1]) : "";
    const skipped = /<skipped\b([^>]*)/.exec(body);
    const failed = /<(failure|error)\b/.test(body) || status === "fail";
    if (skipped || status === "skipped" || status === "notrun" || status === "disabled") {
      counts.skipped += 1;
      const message = skipped ? attribute(skipped[1], "message") : "";
      skips.push({ what: name, reason: firstLine(message || output) || status || "skipped" });
      continue;
    }
    const cases = gtestCases(output);
    if (cases) {
      counts.passed += cases.counts.passed;
      counts.skipped += cases.counts.skipped;
      counts.failed += cases.counts.failed;
      for (const skip of cases.skips) skips.push({ what: `${name}: ${skip.what}`, reason: skip.reason });
      // A program that crashed or ran out of time fails without a failed case.
      if (failed && cases.counts.failed === 0) counts.failed += 1;
    } else if (failed) counts.failed += 1;
    else counts.passed += 1;
    if (failed) failures.push(name);
  }
  return { counts, skips, failures };
}

const stages = readdirSync(folder)
  .filter((name) => existsSync(join(folder, name, "name")))
  .sort()
  .map((dir) => {
    const path = join(folder, dir);
    const stage = {
      name: read(join(path, "name")).trim(),
      status: read(join(path, "status")).trim(),
      seconds: read(join(path, "seconds")).trim(),
      counts: null,
      skips: [],
      failures: [],
    };
    for (const file of readdirSync(path).filter((f) => f.endsWith(".xml"))) {
      const result = junit(read(join(path, file)));
      stage.counts ??= { passed: 0, failed: 0, skipped: 0 };
      for (const key of Object.keys(stage.counts)) stage.counts[key] += result.counts[key];
      stage.skips.push(...result.skips);
      stage.failures.push(...result.failures);
    }
    if (!stage.counts) {
      const tallies = [...read(join(path, "log")).matchAll(/(\d+) passed, (\d+) failed(?:, (\d+) skipped)?/g)];
      const last = tallies.at(-1);
      if (last) stage.counts = { passed: +last[1], failed: +last[2], skipped: +(last[3] ?? 0) };
    }
    for (const line of read(join(path, "skips.txt")).split("\n").filter(Boolean)) {
      const at = line.indexOf(": ");
      stage.skips.push(at < 0 ? { what: line, reason: "" } : { what: line.slice(0, at), reason: line.slice(at + 2) });
      if (stage.counts) stage.counts.skipped += 1;
    }
    return stage;
  });

const result = (stage) =>
  stage.status === "skipped" ? "not run" : stage.status === "0" ? "passed" : "FAILED";
const width = Math.max(5, ...stages.map((s) => s.name.length));
const cell = (value) => String(value).padStart(7);
console.log("\n== make test: summary ==");
console.log(`${"stage".padEnd(width)}  result   ${cell("passed")} ${cell("failed")} ${cell("skipped")} ${cell("time")}`);
for (const stage of stages) {
  const c = stage.counts;
  console.log(
    `${stage.name.padEnd(width)}  ${result(stage).padEnd(7)}  ${cell(c ? c.passed : "-")} ${cell(c ? c.failed : "-")} ` +
      `${cell(c ? c.skipped : "-")} ${cell(stage.seconds ? `${stage.seconds}s` : "-")}`,
  );
}
// Skips of one file or program for one reason share a line past three.
function grouped(skips) {
  const groups = new Map();
  for (const skip of skips) {
    const at = skip.what.indexOf(": ");
    const key = `${at < 0 ? skip.what : skip.what.slice(0, at)}\n${skip.reason}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(skip);
  }
  const lines = [];
  for (const [key, members] of groups) {
    if (members.length <= 3) {
      for (const skip of members) lines.push(`${skip.what}${skip.reason ? ` (${skip.reason})` : ""}`);
      continue;
    }
    const [owner, reason] = key.split("\n");
    lines.push(`${owner}: ${members.length} tests${reason ? ` (${reason})` : ""}`);
  }
  return lines;
}
const skipped = stages.filter((s) => s.skips.length > 0);
if (skipped.length > 0) {
  console.log("\nskipped:");
  for (const stage of skipped) for (const line of grouped(stage.skips)) console.log(`  ${stage.name}: ${line}`);
}
const failed = stages.filter((s) => result(s) === "FAILED");
if (failed.length > 0) {
  console.log("\nfailed:");
  for (const stage of failed) {
    const which = stage.failures.length > 0 ? `: ${stage.failures.join(", ")}` : ` (exit status ${stage.status})`;
    console.log(`  ${stage.name}${which}`);
  }
  console.log(`\nmake test FAILED in: ${failed.map((s) => s.name).join(", ")}`);
  process.exit(1);
}
console.log(`\nmake test passed: ${stages.filter((s) => result(s) === "passed").length} stages`);
