import { describe, expect, it } from "vitest";
import {
  launchPhase,
  launchReducer,
  type LaunchEvent,
  type LaunchFields,
  type LaunchPhase,
} from "../../src/games/install/launchMachine";

const idle = (): LaunchFields => ({
  launchingSet: new Set(),
  runningSet: new Set(),
  startingSet: new Set(),
  launching: null,
  launchingMeta: null,
  sessionStartedAt: {},
});

function run(events: LaunchEvent[], from = idle()): LaunchFields {
  return events.reduce((st, e) => ({ ...st, ...launchReducer(st, e) }), from);
}

const requested = (slug: string): LaunchEvent => ({ type: "requested", slug, startedAtMs: 1_000 });
const spawning = (slug: string): LaunchEvent => ({
  type: "spawning",
  slug,
  channel: "stable",
  version: "1.2",
  startedAtMs: 1_000,
});

describe("the launch machine", () => {
  it.each<[string, LaunchEvent[], Record<string, LaunchPhase>]>([
    ["a press on Jouer prepares", [requested("a")], { a: "preparing" }],
    ["then the program spawns", [requested("a"), spawning("a")], { a: "spawning" }],
    [
      "its answer leaves the game starting, the launch over",
      [requested("a"), spawning("a"), { type: "spawned", slug: "a" }, { type: "ended", slug: "a" }],
      { a: "starting" },
    ],
    [
      "the window makes it running",
      [
        requested("a"),
        spawning("a"),
        { type: "spawned", slug: "a" },
        { type: "ended", slug: "a" },
        { type: "windowReady", slug: "a" },
      ],
      { a: "running" },
    ],
    ["a failed install abandons the preparation", [requested("a"), { type: "abandoned", slug: "a" }], { a: "idle" }],
    [
      "an exit before game_launch answers leaves nothing running",
      [
        requested("a"),
        spawning("a"),
        { type: "exited", slug: "a" },
        { type: "spawnedAfterExit", slug: "a" },
        { type: "ended", slug: "a" },
      ],
      { a: "idle" },
    ],
    [
      "one game's end leaves another's launch alone",
      [requested("a"), spawning("a"), requested("b"), { type: "ended", slug: "b" }, { type: "exited", slug: "b" }],
      { a: "spawning", b: "idle" },
    ],
    [
      "a synced list replaces the running games",
      [
        { type: "reattached", slug: "a" },
        { type: "synced", running: ["b"] },
      ],
      { a: "idle", b: "running" },
    ],
  ])("%s", (_name, events, phases) => {
    const st = run(events);
    for (const [slug, phase] of Object.entries(phases)) expect(launchPhase(st, slug), slug).toBe(phase);
  });

  it("keeps the spawning game's channel and version until its launch ends", () => {
    const st = run([requested("a"), spawning("a"), requested("b"), { type: "ended", slug: "b" }]);
    expect(st.launchingMeta).toEqual({ channel: "stable", version: "1.2", startedAtMs: 1_000 });
    expect(run([{ type: "ended", slug: "a" }], st).launchingMeta).toBeNull();
  });

  it("takes a found game's start time only when the program gives one", () => {
    const st = run([requested("a"), { type: "reattached", slug: "a" }]);
    expect(st.sessionStartedAt).toEqual({ a: 1_000 });
    expect(run([{ type: "reattached", slug: "a", launchedAtMs: 500 }], st).sessionStartedAt).toEqual({ a: 500 });
  });
});
