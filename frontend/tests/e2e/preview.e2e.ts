// The README's preview (`npm run dev`): the dev server injects the fake
// bridge with the browser flows' rich fake backend, loaded through
// scenes.ts; a module there that pulls in test tooling turns the page into
// an HTTP 500.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawn, type ChildProcess } from "node:child_process";
import { createServer } from "node:net";
import type { AddressInfo } from "node:net";
import { fileURLToPath } from "node:url";
import { startHarness, type Harness } from "./harness";

const root = fileURLToPath(new URL("../..", import.meta.url));

// A port free a moment ago: vite takes 0 for its default.
async function freePort(): Promise<number> {
  const probe = createServer();
  await new Promise<void>((r) => probe.listen(0, "127.0.0.1", r));
  const { port } = probe.address() as AddressInfo;
  await new Promise((r) => probe.close(r));
  return port;
}

let h: Harness;
let dev: ChildProcess | null = null;
let url: string;
beforeAll(async () => {
  // The preview as the README starts it: vite in a process of its own, not
  // inside the test runner (there, test tooling it imports would load).
  const port = await freePort();
  dev = spawn(
    process.execPath,
    ["node_modules/vite/bin/vite.js", "--host", "127.0.0.1", "--port", String(port), "--strictPort"],
    {
      cwd: root,
      env: { ...process.env, NO_COLOR: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  let output = "";
  url = await new Promise<string>((resolve, reject) => {
    const seen = (chunk: Buffer) => {
      output += chunk.toString();
      const at = /Local:\s+(http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (at) resolve(at[1]);
    };
    dev!.stdout!.on("data", seen);
    dev!.stderr!.on("data", seen);
    dev!.on("exit", (code) => reject(new Error(`vite ended (${code}): ${output}`)));
  });
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
  if (dev && dev.exitCode === null) {
    const ended = new Promise((r) => dev!.once("exit", r));
    dev.kill("SIGTERM");
    await ended;
  }
});

describe("the front-end preview", () => {
  it("serves the page and shows the signed-in launcher on the fake backend", async () => {
    const answer = await fetch(url);
    expect(answer.status, await answer.clone().text()).toBe(200);
    expect(await answer.text()).toContain("installFakeBridge");

    const context = await h.browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "fr-FR" });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(url);
    await page.getByRole("navigation", { name: "Jeux" }).waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Jouer" }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
