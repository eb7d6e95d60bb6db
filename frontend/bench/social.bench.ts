// The chat thread and the friends list at the player's scale, in headless
// Chromium against the built app and the fake bridge. Prints one JSON line per
// figure and size; times are from the page's own clock (performance.now) to the
// first frame that shows the change, heap sizes are after a forced collection.
// A second, traced pass splits those times into the main thread's own work
// (script, style, layout, paint) and the time it sat idle until the next frame,
// from Chromium's performance timeline.
import { spawn } from "node:child_process";
import { availableParallelism, loadavg } from "node:os";
import type { BrowserContext, Page } from "playwright-core";
import { openApp, SESSION, startHarness, type Harness } from "../tests/e2e/harness";
import { chatBackend, friendsBackend, message, mid, OLDER_PAGES, PAGE } from "./socialFixtures";

const MESSAGE_SIZES = [100, 1_000, 10_000];
const FRIEND_SIZES = [10, 1_000, 5_000];
// Samples per figure: enough that a p95 is not simply the slowest of a few;
// fewer when one takes long (the old drawing took seconds).
const RUNS = Number(process.env.BENCH_SAMPLES ?? 100);
// Samples of the traced pass.
const TRACED_RUNS = Number(process.env.BENCH_TRACED_SAMPLES ?? 40);
const BUDGET_MS = 20_000;

// Every figure with the machine's one-minute load average, as the other benches print it.
const print = (figure: Record<string, unknown>) =>
  process.stdout.write(JSON.stringify({ ...figure, load_average: Math.round(loadavg()[0] * 100) / 100 }) + "\n");

const round = (v: number) => Math.round(v * 10) / 10;
const quantile = (sorted: number[], q: number) =>
  sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

function summary(samples: number[]): { median_ms: number; p95_ms: number; max_ms: number; samples: number } {
  const sorted = [...samples].sort((a, b) => a - b);
  return {
    median_ms: round(quantile(sorted, 0.5)),
    p95_ms: round(quantile(sorted, 0.95)),
    max_ms: round(sorted[sorted.length - 1]),
    samples: sorted.length,
  };
}

async function repeat(run: (i: number) => Promise<number>, runs = RUNS): Promise<number[]> {
  const out: number[] = [];
  const start = Date.now();
  for (let i = 0; i < runs; i++) {
    out.push(await run(i));
    if (out.length >= 3 && Date.now() - start > BUDGET_MS) break;
  }
  return out;
}

async function heapMib(context: BrowserContext, page: Page): Promise<number> {
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };
  await cdp.detach();
  return Math.round((usedSize / 1048576) * 10) / 10;
}

/** Two frames, so what was scheduled has been drawn. */
const settle = (page: Page) =>
  page.evaluate(
    () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))),
  );

/** The page's frame interval: the median time between animation frames of an idle page. */
const frameInterval = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<number>((resolve) => {
        const times: number[] = [];
        const step = (t: number) => {
          times.push(t);
          if (times.length < 31) return requestAnimationFrame(step);
          const deltas = times
            .slice(1)
            .map((t, i) => t - times[i])
            .sort((a, b) => a - b);
          resolve(deltas[deltas.length >> 1]);
        };
        requestAnimationFrame(step);
      }),
  );

interface TraceEvent {
  name: string;
  cat?: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
}

/**
 * Runs the samples under Chromium's tracing and gives, for each, the time the
 * page's main thread was busy (any task: script, style, layout, paint) between
 * the sample's marks "bench-s<i>" and "bench-e<i>", and the whole span.
 */
async function traced(
  context: BrowserContext,
  page: Page,
  run: (i: number) => Promise<unknown>,
  runs = TRACED_RUNS,
): Promise<{ busy: number[]; span: number[] }> {
  const cdp = await context.newCDPSession(page);
  const events: TraceEvent[] = [];
  cdp.on("Tracing.dataCollected", (e) => void events.push(...(e.value as unknown as TraceEvent[])));
  await page.evaluate(() => performance.clearMarks());
  await cdp.send("Tracing.start", {
    categories: "toplevel,devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing",
    transferMode: "ReportEvents",
  });
  const start = Date.now();
  let done = 0;
  for (; done < runs; done++) {
    await run(done);
    if (done >= 3 && Date.now() - start > BUDGET_MS) break;
  }
  await new Promise<void>((resolve) => {
    cdp.once("Tracing.tracingComplete", () => resolve());
    void cdp.send("Tracing.end");
  });
  await cdp.detach();
  const marks = new Map<string, TraceEvent>();
  for (const e of events)
    if (e.cat?.includes("blink.user_timing") && /^bench-[se]\d+$/.test(e.name)) marks.set(e.name, e);
  const busy: number[] = [];
  const span: number[] = [];
  for (let i = 0; i < done; i++) {
    const s = marks.get(`bench-s${i}`);
    const e = marks.get(`bench-e${i}`);
    if (!s || !e) continue;
    // The union of the main thread's timed events inside the sample.
    const spans = events
      .filter(
        (x) =>
          x.pid === s.pid &&
          x.tid === s.tid &&
          x.ph === "X" &&
          x.dur !== undefined &&
          x.ts < e.ts &&
          x.ts + x.dur > s.ts,
      )
      .map((x) => [Math.max(x.ts, s.ts), Math.min(x.ts + x.dur!, e.ts)] as const)
      .sort((a, b) => a[0] - b[0]);
    let total = 0;
    let [from, to] = [s.ts, s.ts];
    for (const [a, b] of spans) {
      if (a > to) {
        total += to - from;
        [from, to] = [a, b];
      } else if (b > to) to = b;
    }
    total += to - from;
    busy.push(total / 1000);
    span.push((e.ts - s.ts) / 1000);
  }
  return { busy, span };
}

/**
 * The traced pass's figures: the main thread's work per sample, and what is
 * left of each sample's time, the wait for the frame. Where the work stays
 * under half a frame, the figure measured above is mostly the frame clock.
 */
function split(t: { busy: number[]; span: number[] }, frameMs: number): Record<string, unknown> {
  const work = summary(t.busy);
  const wait = summary(t.span.map((v, i) => Math.max(0, v - t.busy[i])));
  const frame = round(frameMs);
  return {
    work_median_ms: work.median_ms,
    work_p95_ms: work.p95_ms,
    frame_wait_median_ms: wait.median_ms,
    frame_wait_p95_ms: wait.p95_ms,
    traced_samples: work.samples,
    frame_interval_ms: frame,
    reading:
      work.p95_ms <= frameMs / 2
        ? `frame clock: the page works ${work.p95_ms} ms at p95 and then waits for the next frame (one every ${frame} ms)`
        : `page work: ${work.p95_ms} ms at p95 on the main thread; the rest is the wait for the next frame (one every ${frame} ms)`,
  };
}

/**
 * A player's game beside the launcher: busy processes, one per core unless
 * BENCH_HOG says how many, until the returned function stops them.
 */
function startHog(): { processes: number; stop: () => void } {
  const processes = Number(process.env.BENCH_HOG ?? availableParallelism());
  const children = Array.from({ length: processes }, () =>
    spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }),
  );
  return { processes, stop: () => children.forEach((c) => c.kill("SIGKILL")) };
}

/**
 * The traced pass of `run` again, beside the hog. A pass the page does not
 * finish within a minute per sample is reported as not measured, and the
 * bench goes on.
 */
async function besideHog(
  context: BrowserContext,
  page: Page,
  run: (i: number) => Promise<unknown>,
  frameMs: number,
): Promise<Record<string, unknown>> {
  const hog = startHog();
  page.setDefaultTimeout(60_000);
  try {
    return { hog_processes: hog.processes, ...split(await traced(context, page, run), frameMs) };
  } catch (err) {
    return { hog_processes: hog.processes, not_measured: String(err).split("\n")[0].slice(0, 200) };
  } finally {
    hog.stop();
    page.setDefaultTimeout(Number(process.env.BENCH_TIMEOUT_MS ?? 600_000));
  }
}

// ---------------------------------------------------------------- chat

async function benchChat(h: Harness, loaded: number): Promise<void> {
  const { page, context } = await openApp(h, { session: SESSION, backend: chatBackend(loaded) });
  page.setDefaultTimeout(Number(process.env.BENCH_TIMEOUT_MS ?? 600_000));
  // The video frames are not what is measured.
  await context.route(/youtube/, (r) => r.abort());
  await page
    .getByRole("navigation", { name: "Jeux" })
    .getByRole("button", { name: /Messages/ })
    .click();
  await page.getByRole("region", { name: "Conversations" }).getByText("Escouade").click();
  await page.locator(`[data-message-id="${mid(OLDER_PAGES * PAGE + loaded - 1)}"]`).waitFor();
  await settle(page);
  const heap = await heapMib(context, page);

  const frameMs = await frameInterval(page);

  // One message from a friend, to the first frame that holds it.
  let next = OLDER_PAGES * PAGE + loaded;
  const commits: number[] = [];
  const receive = async (i: number) => {
    const m = message(next++, 0, "Top, je préviens le reste ! @Lysa https://tolvan.app/guide");
    const out = await page.evaluate(
      ({ m, i }) =>
        new Promise<{ commit: number; frame: number }>((resolve) => {
          let commit = Number.NaN;
          const seen = new MutationObserver(() => {
            if (Number.isNaN(commit) && document.querySelector(`[data-message-id="${m.id}"]`))
              commit = performance.now() - t0;
          });
          seen.observe(document.body, { childList: true, subtree: true });
          performance.mark(`bench-s${i}`);
          const t0 = performance.now();
          (window as any).__fake.emit("realtime-event", {
            name: "chat.message.received",
            data: { conversation_id: "g1", message: m },
          });
          const check = () => {
            if (!document.querySelector(`[data-message-id="${m.id}"]`)) return requestAnimationFrame(check);
            seen.disconnect();
            setTimeout(() => {
              performance.mark(`bench-e${i}`);
              resolve({ commit, frame: performance.now() - t0 });
            }, 0);
          };
          requestAnimationFrame(check);
        }),
      { m, i },
    );
    commits.push(out.commit);
    return out.frame;
  };
  const incoming = await repeat(receive);
  // The first message after opening runs code the page has not run yet.
  const incomingFigures = summary(incoming);
  const incomingCommit = summary(commits).median_ms;
  const incomingSplit = split(await traced(context, page, receive), frameMs);
  print({
    bench: "chat_incoming_message",
    messages: loaded,
    ...incomingFigures,
    first_ms: round(incoming[0]),
    commit_median_ms: incomingCommit,
    ...incomingSplit,
    goal_ms: 50,
  });
  print({
    bench: "chat_incoming_message_beside_hog",
    messages: loaded,
    ...(await besideHog(context, page, receive, frameMs)),
    goal_work_p95_ms: 8,
  });

  // One key in the composer: from the key's event to the frame after it.
  const box = page.getByPlaceholder("Votre message…");
  await box.focus();
  await page.evaluate(() => {
    const w = window as any;
    w.__keys = [];
    w.__key = -1;
    document.activeElement!.addEventListener(
      "keydown",
      (e) => {
        // The bench numbers each press before it makes it.
        const n: number = w.__key;
        if (n < 0) return;
        w.__key = -1;
        const t0 = e.timeStamp;
        performance.mark(`bench-s${n}`);
        requestAnimationFrame(() =>
          setTimeout(() => {
            performance.mark(`bench-e${n}`);
            w.__keys[n] = performance.now() - t0;
          }, 0),
        );
      },
      { capture: true },
    );
  });
  const text = "bonjour tout le monde ";
  let pressed = 0;
  const key = async (n: number) => {
    await page.evaluate((n) => ((window as any).__key = n), n);
    await page.keyboard.press(text[pressed++ % text.length]);
    await page.waitForFunction((n) => typeof (window as any).__keys[n] === "number", n);
    // Keep the composer short: its text is not what is measured.
    if (pressed % text.length === 0) await box.fill("");
    return page.evaluate((n) => (window as any).__keys[n] as number, n);
  };
  const keys = await repeat(key);
  const keyFigures = summary(keys);
  await page.evaluate(() => ((window as any).__keys = []));
  print({
    bench: "chat_keystroke",
    messages: loaded,
    ...keyFigures,
    ...split(await traced(context, page, key), frameMs),
    goal_ms: 16,
  });
  await page.evaluate(() => ((window as any).__keys = []));
  print({
    bench: "chat_keystroke_beside_hog",
    messages: loaded,
    ...(await besideHog(context, page, key, frameMs)),
    goal_work_p95_ms: 8,
  });
  await box.fill("");

  // One page of older messages, from the top of the thread: time to the frame
  // after the button is usable again, and how far the first message moved.
  const shifts: number[] = [];
  const older = await repeat(async () => {
    await page.evaluate(() => {
      const first = document.querySelector("[data-message-id]")!;
      let el: HTMLElement | null = first.parentElement;
      while (el && getComputedStyle(el).overflowY !== "auto" && getComputedStyle(el).overflowY !== "scroll")
        el = el.parentElement;
      el!.scrollTop = 0;
    });
    await settle(page);
    const button = page.getByRole("button", { name: "Charger plus ancien" });
    await button.waitFor();
    const out = await page.evaluate(
      () =>
        new Promise<{ ms: number; shift: number }>((resolve) => {
          const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Charger plus ancien")!;
          const anchor = [...document.querySelectorAll<HTMLElement>("[data-message-id]")].find(
            (e) => e.getBoundingClientRect().bottom > button.getBoundingClientRect().bottom,
          )!;
          const id = anchor.dataset.messageId;
          const top = anchor.getBoundingClientRect().top;
          // A list that draws only what is in view numbers its rows; one that
          // draws everything keeps the button on screen.
          const index = (e: Element | null) => e?.closest<HTMLElement>("[data-index]")?.dataset.index;
          const before = index(anchor);
          const t0 = performance.now();
          button.click();
          const check = () => {
            const again = [...document.querySelectorAll("button")].find(
              (b) => b.textContent === "Charger plus ancien" && !b.disabled,
            );
            const moved = before !== undefined && index(document.querySelector(`[data-message-id="${id}"]`)) !== before;
            if (!again && !moved) return requestAnimationFrame(check);
            setTimeout(() => {
              const ms = performance.now() - t0;
              const now = document.querySelector<HTMLElement>(`[data-message-id="${id}"]`);
              resolve({ ms, shift: now ? Math.round(now.getBoundingClientRect().top - top) : Number.NaN });
            }, 0);
          };
          requestAnimationFrame(check);
        }),
    );
    shifts.push(out.shift);
    return out.ms;
  }, OLDER_PAGES);
  print({
    bench: "chat_load_older_page",
    messages: loaded,
    page: PAGE,
    ...summary(older),
    anchor_shift_px: shifts,
    goal_ms: 100,
  });
  print({ bench: "chat_js_heap", messages: loaded, heap_mib: heap, goal_mib: 60 });
  await context.close();
}

// ---------------------------------------------------------------- friends

async function benchFriends(h: Harness, count: number): Promise<void> {
  const { page, context } = await openApp(h, { session: SESSION, backend: friendsBackend(count) });
  page.setDefaultTimeout(Number(process.env.BENCH_TIMEOUT_MS ?? 600_000));
  await page.getByRole("complementary", { name: "Amis" }).getByText(`Amis · ${count}`).waitFor({ timeout: 600_000 });
  await page.getByTestId("friend-row").first().waitFor();
  await settle(page);

  const frameMs = await frameInterval(page);
  // The first friend in game moves from one server to another and back.
  const commits: number[] = [];
  const servers = [
    ["arena.vellmoor.test:25565", "Joue · Vellmoor Arena"],
    ["hub.vellmoor.test:25565", "Joue · Vellmoor Hub"],
  ];
  let moves = 0;
  const move = async (i: number) => {
    const [server, line] = servers[moves++ % 2];
    const out = await page.evaluate(
      ({ server, line, i }) =>
        new Promise<{ commit: number; frame: number }>((resolve) => {
          const rowOf = () =>
            [...document.querySelectorAll<HTMLElement>('[data-testid="friend-row"]')].find((e) =>
              e.textContent?.includes("Ami00000"),
            );
          let row = rowOf();
          let commit = Number.NaN;
          const seen = new MutationObserver(() => {
            if (!row?.isConnected) row = rowOf();
            if (Number.isNaN(commit) && row?.textContent?.includes(line)) commit = performance.now() - t0;
          });
          seen.observe(document.body, { childList: true, subtree: true, characterData: true });
          performance.mark(`bench-s${i}`);
          const t0 = performance.now();
          (window as any).__fake.emit("realtime-event", {
            name: "presence.update",
            data: {
              user_id: "f-0",
              presence: {
                status: "online",
                presence: {
                  kind: "in_game",
                  tenant: "vellmoor",
                  game_session: { server_name: server, joinable: true },
                },
              },
            },
          });
          const check = () => {
            if (!row?.isConnected) row = rowOf();
            if (!row?.textContent?.includes(line)) return requestAnimationFrame(check);
            seen.disconnect();
            setTimeout(() => {
              performance.mark(`bench-e${i}`);
              resolve({ commit, frame: performance.now() - t0 });
            }, 0);
          };
          requestAnimationFrame(check);
        }),
      { server, line, i },
    );
    commits.push(out.commit);
    return out.frame;
  };
  const presence = await repeat(move);
  const presenceFigures = summary(presence);
  const presenceCommit = summary(commits).median_ms;
  const presenceSplit = split(await traced(context, page, move), frameMs);
  print({
    bench: "friends_presence_change",
    friends: count,
    ...presenceFigures,
    commit_median_ms: presenceCommit,
    ...presenceSplit,
    goal_ms: 16,
  });

  // Scrolling the list down and up a screen's height per second or so:
  // the time between frames while it scrolls.
  const frames = await page.evaluate(
    () =>
      new Promise<number[]>((resolve) => {
        const row = document.querySelector('[data-testid="friend-row"]')!;
        let list: HTMLElement | null = row.parentElement;
        while (list && getComputedStyle(list).overflowY !== "auto" && getComputedStyle(list).overflowY !== "scroll")
          list = list.parentElement;
        const el = list!;
        const deltas: number[] = [];
        let last = 0;
        let step = 40;
        const frame = (t: number) => {
          if (last) deltas.push(t - last);
          last = t;
          if (el.scrollTop + el.clientHeight + step >= el.scrollHeight || (step < 0 && el.scrollTop + step <= 0))
            step = -step;
          el.scrollTop += step;
          if (deltas.length < 180) requestAnimationFrame(frame);
          else resolve(deltas);
        };
        requestAnimationFrame(frame);
      }),
  );
  const sorted = [...frames].sort((a, b) => a - b);
  const p95 = sorted[Math.ceil(0.95 * sorted.length) - 1];
  print({
    bench: "friends_scroll_frame",
    friends: count,
    p95_ms: Math.round(p95 * 10) / 10,
    median_ms: Math.round(sorted[sorted.length >> 1] * 10) / 10,
    frames: frames.length,
    goal_ms: 20,
  });
  await context.close();
}

async function main(): Promise<void> {
  // Optional: "chat" or "friends", then one size.
  const [only, size] = process.argv.slice(2);
  const sizes = (all: number[]) => (size ? [Number(size)] : all);
  const h = await startHarness();
  try {
    if (!only || only === "chat") for (const n of sizes(MESSAGE_SIZES)) await benchChat(h, n);
    if (!only || only === "friends") for (const n of sizes(FRIEND_SIZES)) await benchFriends(h, n);
  } finally {
    await h.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
