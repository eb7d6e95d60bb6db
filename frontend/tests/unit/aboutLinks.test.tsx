import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import { AboutPage } from "../../src/settings/SettingsPage";
import { SERVICE_WEB } from "../../src/config";

async function settle() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}

beforeEach(() => withBridge());
afterEach(() => withoutBridge());

describe("about page links", () => {
  const cases = [
    { name: "the browser opened", failure: null },
    { name: "no browser could start", failure: { kind: "internal", message: "xdg-open: No such file or directory" } },
  ];
  for (const c of cases) {
    it(`shows the opened address to copy when ${c.name}`, async () => {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      if (c.failure) fake().state.failures.open_external_url = c.failure;
      const view = render(createElement(AboutPage, { version: "1.2.3" }));
      const open = [...view.container.querySelectorAll("button")].filter((b) => b.textContent === "Ouvrir");
      await act(async () => open[1].click());
      await settle();
      expect(fake().callsOf("open_external_url")[0].args).toEqual({ url: `${SERVICE_WEB}/status` });
      expect(view.container.querySelector('[data-testid="about-url"]')?.textContent).toBe(`${SERVICE_WEB}/status`);
      expect(warn.mock.calls.some((call) => String(call[0]).includes("lien non ouvert"))).toBe(c.failure !== null);
      view.unmount();
    });
  }
});
