// The chat and friends figures in WebKitGTK, by processor time: the built app
// with the fake bridge in a WebKitGTK window as the launcher opens it
// (bench/window/social_window, found through SOCIAL_WINDOW), with 5,000
// friends and 10,000 messages. Each figure is the page's process's processor
// time (every thread: script, style, layout, paint, compositing) and its main
// thread's, read by the window from the kernel before and after each step, so
// time the page spent waiting or preempted by the machine's other work counts
// for nothing. Wall times are printed beside them for reading only. The
// idle figures are the same processor time per second of the play page left
// alone, in front and behind another window.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { installFakeBridge } from "../tests/fake-bridge";
import { SESSION, startServer } from "../tests/e2e/harness";
import { chatBackend, friendsBackend, message, mid, OLDER_PAGES, PAGE } from "./socialFixtures";

const FRIENDS = 5_000;
const MESSAGES = 10_000;
const BURST = 100;
const ROUNDS = Number(process.env.BENCH_WEBKIT_ROUNDS ?? 10);
const IDLE_SECONDS = 5;
const WINDOW = process.env.SOCIAL_WINDOW ?? "../build-bench/bench/window/social_window";

const print = (figure: Record<string, unknown>) =>
  process.stdout.write(
    JSON.stringify({ bench: "frontend_webkit", ...figure, load_average: Math.round(loadavg()[0] * 100) / 100 }) + "\n",
  );

interface Sample {
  process_ms: number;
  main_ms: number;
  wall_ms: number;
}

/** What runs in the page: helpers shared by the steps, given to each as `t`. */
function pageTools() {
  const channel = (window as any).webkit.messageHandlers.bench;
  const cpu = async (): Promise<{ process_ns: number; main_ns: number }> =>
    JSON.parse(await channel.postMessage("cpu"));
  const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
  const frames = async (n = 2) => {
    for (let k = 0; k < n; k++) await frame();
    await new Promise((r) => setTimeout(r, 0));
  };
  const until = async (test: () => boolean, what: string, ms = 600_000) => {
    const t0 = performance.now();
    let told = t0;
    while (!test()) {
      if (performance.now() - t0 > ms) throw new Error(`timed out waiting for ${what}`);
      if (performance.now() - told > 10_000) {
        told = performance.now();
        channel.postMessage(`log:still waiting for ${what}`);
      }
      await new Promise((r) => setTimeout(r, 5));
    }
  };
  const rest = (ms: number) => new Promise((r) => setTimeout(r, ms));
  /** The processor time of `step`, from just before it to the frame after it. */
  const measure = async (step: () => Promise<void>) => {
    const a = await cpu();
    const t0 = performance.now();
    await step();
    const b = await cpu();
    return {
      process_ms: (b.process_ns - a.process_ns) / 1e6,
      main_ms: (b.main_ns - a.main_ns) / 1e6,
      wall_ms: performance.now() - t0,
    };
  };
  const scroller = (from: Element) => {
    let el: HTMLElement | null = from.parentElement;
    while (el && !["auto", "scroll"].includes(getComputedStyle(el).overflowY)) el = el.parentElement;
    return el!;
  };
  const finish = (result: unknown) => channel.postMessage("done:" + JSON.stringify(result));
  const fail = (err: unknown) => finish({ error: String(err) });
  return { cpu, frames, until, rest, measure, scroller, finish, fail };
}

/** In the page: opening the friends panel, folded again before each round. */
function friendsSteps(args: { friends: number; rounds: number }) {
  const t = (window as any).__benchTools;
  const row = () => document.querySelector('[data-testid="friend-row"]');
  const fold = () => document.querySelector<HTMLButtonElement>('button[aria-label="Replier les amis"]');
  const folded = () => document.querySelector<HTMLButtonElement>('aside[aria-label="Amis"] button');
  const run = async () => {
    await t.until(() => !!document.querySelector('aside[aria-label="Amis"]'), "the friends panel");
    if (!fold()) folded()!.click();
    // textContent: innerText follows the header's capitals.
    const panel = () => document.querySelector('aside[aria-label="Amis"]');
    await t.until(() => !!panel()?.textContent?.includes(`Amis · ${args.friends}`) && !!row(), "the friends list");
    await t.frames();
    const idle = await t.measure(() => t.rest(1000));
    const samples = [];
    for (let i = 0; i < args.rounds; i++) {
      fold()!.click();
      await t.until(() => !row(), "the folded panel");
      await t.frames();
      await t.rest(300);
      samples.push(
        await t.measure(async () => {
          folded()!.click();
          await t.until(() => !!row(), "the friend rows");
          await t.frames();
        }),
      );
    }
    t.finish({ idle, samples });
  };
  run().catch(t.fail);
}

/**
 * In the page: the play page left alone, its friends panel folded then open,
 * each with the window in front (the player's last input just before) and in
 * the background (the focus on another window), for `seconds` each.
 */
function idleSteps(args: { friends: number; seconds: number }) {
  const t = (window as any).__benchTools;
  const channel = (window as any).webkit.messageHandlers.bench;
  const row = () => document.querySelector('[data-testid="friend-row"]');
  const fold = () => document.querySelector<HTMLButtonElement>('button[aria-label="Replier les amis"]');
  const folded = () => document.querySelector<HTMLButtonElement>('aside[aria-label="Amis"] button');
  const samples: Array<Record<string, unknown>> = [];
  const sample = async (panel: string) => {
    for (const place of ["front", "background"]) {
      await channel.postMessage(place);
      if (place === "front") document.body.dispatchEvent(new PointerEvent("pointermove", { bubbles: true }));
      await t.until(() => document.hasFocus() === (place === "front"), `the window ${place}`);
      await t.rest(500);
      const running = document.getAnimations().length;
      samples.push({
        panel,
        window: place,
        animations: running,
        ...(await t.measure(() => t.rest(args.seconds * 1000))),
      });
    }
  };
  const run = async () => {
    await t.until(() => !!document.querySelector('[data-testid="players-online"]'), "the play page");
    await t.until(() => !!document.querySelector('aside[aria-label="Amis"]'), "the friends panel");
    if (fold()) fold()!.click();
    await t.until(() => !row(), "the folded panel");
    // Past the start's own work (the list's first fetch, fonts, images).
    await t.rest(3000);
    await sample("folded");
    await channel.postMessage("front");
    folded()!.click();
    const panel = () => document.querySelector('aside[aria-label="Amis"]');
    await t.until(() => !!panel()?.textContent?.includes(`Amis · ${args.friends}`) && !!row(), "the friends list");
    // Opening 5,000 rows keeps the page busy for a while after: behind
    // another window it still used 3-7 ms/s 10 to 15 s later, under 1 ms/s
    // from 20 s on. Left alone means past that.
    await t.rest(20_000);
    await sample("friends open");
    t.finish({ samples });
  };
  run().catch(t.fail);
}

/** In the page: the thread opened, scrolled a frame at a time, then bursts of messages received. */
function chatSteps(args: { last: string; rounds: number; bursts: Array<Array<Record<string, unknown>>> }) {
  const t = (window as any).__benchTools;
  const run = async () => {
    const messages = () =>
      [...document.querySelectorAll<HTMLElement>('nav[aria-label="Jeux"] button')].find((b) =>
        /Messages/.test(b.getAttribute("aria-label") ?? b.textContent ?? ""),
      );
    await t.until(() => !!messages(), "the Messages button");
    messages()!.click();
    const group = () =>
      [...(document.querySelector('[aria-label="Conversations"]')?.querySelectorAll<HTMLElement>("*") ?? [])]
        .filter((e) => e.textContent === "Escouade")
        .pop();
    await t.until(() => !!group(), "the group");
    group()!.click();
    await t.until(() => !!document.querySelector(`[data-message-id="${args.last}"]`), "the thread");
    await t.frames();
    await t.rest(500);
    const idle = await t.measure(() => t.rest(1000));
    // Up a frame at a time, 40 px a frame, as a wheel scrolls.
    const list = t.scroller(document.querySelector(`[data-message-id="${args.last}"]`)!);
    const frames = 120;
    const scroll = [];
    for (let r = 0; r < Math.min(args.rounds, 5); r++) {
      list.scrollTop = list.scrollHeight;
      await t.frames();
      await t.rest(200);
      scroll.push(
        await t.measure(async () => {
          for (let k = 0; k < frames; k++) {
            list.scrollTop -= 40;
            await new Promise((resolve) => requestAnimationFrame(resolve));
          }
          await t.frames();
        }),
      );
    }
    list.scrollTop = list.scrollHeight;
    await t.frames();
    // A burst of messages from the group, all at once, to the frame that shows the last.
    const bursts = [];
    for (const burst of args.bursts) {
      await t.rest(300);
      const lastId = burst[burst.length - 1].id as string;
      bursts.push(
        await t.measure(async () => {
          for (const m of burst)
            (window as any).__fake.emit("realtime-event", {
              name: "chat.message.received",
              data: { conversation_id: "g1", message: m },
            });
          await t.until(() => !!document.querySelector(`[data-message-id="${lastId}"]`), "the burst's last message");
          await t.frames();
        }),
      );
    }
    t.finish({ idle, scroll, frames, bursts });
  };
  run().catch(t.fail);
}

/** The script the window runs at document start: the fake bridge, the tools, then the steps once loaded. */
function script(config: Record<string, unknown>, steps: (args: any) => void, args: unknown): string {
  return [
    `(${installFakeBridge.toString()})(${JSON.stringify(config)});`,
    `window.__benchTools = (${pageTools.toString()})();`,
    `window.addEventListener("load", () => (${steps.toString()})(${JSON.stringify(args)}));`,
  ].join("\n");
}

function runWindow(url: string, file: string): Promise<any> {
  return new Promise((resolve, reject) => {
    const child = spawn(WINDOW, [url, file], {
      stdio: ["ignore", "pipe", "inherit"],
      env: { ...process.env, TZ: "Europe/Paris" },
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 15 * 60_000);
    child.on("error", reject);
    child.on("close", (code) => {
      clearTimeout(timer);
      const line = out.trim().split("\n").pop() ?? "";
      try {
        const result = JSON.parse(line);
        if (result.error) reject(new Error(result.error));
        else resolve(result);
      } catch {
        reject(new Error(`the window ended (${code}) without a result: ${out.slice(0, 300)}`));
      }
    });
  });
}

const round = (v: number) => Math.round(v * 100) / 100;
const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};
const p95 = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(0.95 * sorted.length) - 1)];
};
/** The processor times' and the wall time's median and p95 over the samples, divided by `per`. */
function figures(samples: Sample[], per = 1): Record<string, number> {
  const of = (key: keyof Sample) => samples.map((s) => s[key] / per);
  return {
    samples: samples.length,
    process_cpu_median_ms: round(median(of("process_ms"))),
    process_cpu_p95_ms: round(p95(of("process_ms"))),
    main_thread_cpu_median_ms: round(median(of("main_ms"))),
    main_thread_cpu_p95_ms: round(p95(of("main_ms"))),
    wall_median_ms: round(median(of("wall_ms"))),
  };
}
const idlePerSecond = (idle: Sample) => ({
  idle_process_cpu_ms_per_s: round((idle.process_ms / idle.wall_ms) * 1000),
  idle_main_cpu_ms_per_s: round((idle.main_ms / idle.wall_ms) * 1000),
});

async function main(): Promise<void> {
  const server = await startServer();
  const dir = mkdtempSync(join(tmpdir(), "tolvan-webkit-bench-"));
  const url = `${server.url}/index.html`;
  try {
    const friendsFile = join(dir, "friends.js");
    writeFileSync(
      friendsFile,
      script({ session: SESSION, backend: friendsBackend(FRIENDS) }, friendsSteps, {
        friends: FRIENDS,
        rounds: ROUNDS,
      }),
    );
    const friends = await runWindow(url, friendsFile);
    print({
      figure: "friends_panel_open",
      friends: FRIENDS,
      ...figures(friends.samples),
      ...idlePerSecond(friends.idle),
    });

    const idleFile = join(dir, "idle.js");
    writeFileSync(
      idleFile,
      script({ session: SESSION, backend: friendsBackend(FRIENDS) }, idleSteps, {
        friends: FRIENDS,
        seconds: IDLE_SECONDS,
      }),
    );
    const idle = await runWindow(url, idleFile);
    for (const s of idle.samples) {
      print({
        figure: "idle_play_page",
        friends_panel: s.panel,
        window: s.window,
        friends: FRIENDS,
        seconds: IDLE_SECONDS,
        running_animations: s.animations,
        process_cpu_ms_per_s: round((s.process_ms / s.wall_ms) * 1000),
        main_thread_cpu_ms_per_s: round((s.main_ms / s.wall_ms) * 1000),
      });
    }

    const first = OLDER_PAGES * PAGE + MESSAGES;
    const bursts = Array.from({ length: Math.min(ROUNDS, 5) }, (_, b) =>
      Array.from({ length: BURST }, (_, k) => message(first + b * BURST + k, 0, `Rafale ${b}·${k} @Lysa`)),
    );
    const chatFile = join(dir, "chat.js");
    writeFileSync(
      chatFile,
      script({ session: SESSION, backend: chatBackend(MESSAGES) }, chatSteps, {
        last: mid(first - 1),
        rounds: ROUNDS,
        bursts,
      }),
    );
    const chat = await runWindow(url, chatFile);
    print({
      figure: "chat_scroll_frame",
      messages: MESSAGES,
      frames_per_sample: chat.frames,
      ...figures(chat.scroll, chat.frames),
      ...idlePerSecond(chat.idle),
    });
    print({
      figure: "chat_message_burst",
      messages: MESSAGES,
      burst: BURST,
      ...figures(chat.bursts),
      process_cpu_per_message_ms: round(median(chat.bursts.map((s: Sample) => s.process_ms)) / BURST),
    });
  } finally {
    await server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
