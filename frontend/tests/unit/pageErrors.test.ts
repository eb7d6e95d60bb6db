import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installPageErrorHandlers, resetPageErrorsForTests, TEXT_PAGE_ERROR } from "../../src/app/pageErrors";
import { toast } from "../../src/ui/toast";

beforeAll(() => installPageErrorHandlers());
beforeEach(() => resetPageErrorsForTests());

const raise = (init: ErrorEventInit) => window.dispatchEvent(new ErrorEvent("error", init));

describe("page-wide errors", () => {
  it.each([
    {
      name: "the engine's ResizeObserver notice",
      message: "ResizeObserver loop completed with undelivered notifications.",
    },
    { name: "its older wording", message: "ResizeObserver loop limit exceeded" },
  ])("take $name for no error: no toast, no error line", ({ message }) => {
    const shown = vi.spyOn(toast, "error");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
    raise({ message });
    expect(shown).not.toHaveBeenCalled();
    expect(logged).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: "a thrown error",
      init: {
        message: "Uncaught TypeError: x is undefined",
        error: new TypeError("x is undefined"),
        filename: "tolvan-app://localhost/assets/index-abc.js",
        lineno: 3,
        colno: 7,
      },
      line: "[GLOBAL ERROR] x is undefined (index-abc.js:3:7)",
    },
    {
      name: "a script error without its object",
      init: { message: "Script error." },
      line: "[GLOBAL ERROR] Script error.",
    },
    { name: "an event with nothing in it", init: {}, line: "[GLOBAL ERROR] (sans message)" },
  ])("log $name with its message, and tell the player once", ({ init, line }) => {
    const shown = vi.spyOn(toast, "error").mockImplementation(() => "");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    raise(init);
    raise(init);
    expect(logged.mock.calls[0][0]).toBe(line);
    expect(shown.mock.calls).toEqual([[TEXT_PAGE_ERROR]]);
  });
});
