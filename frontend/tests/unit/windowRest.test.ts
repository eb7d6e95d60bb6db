import { afterEach, describe, expect, it, vi } from "vitest";
import { installWindowRest, REST_AFTER_MS, REST_CLASS } from "../../src/platform/windowRest";

type Step =
  { wait: number } | { event: "blur" | "focus" | "pointermove" | "keydown" | "wheel" } | { event: "blur of a field" };

const resting = () => document.documentElement.classList.contains(REST_CLASS);

function play(step: Step) {
  if ("wait" in step) return vi.advanceTimersByTime(step.wait);
  if (step.event === "blur of a field") {
    const field = document.body.appendChild(document.createElement("input"));
    field.dispatchEvent(new FocusEvent("blur"));
    return field.remove();
  }
  if (step.event === "blur" || step.event === "focus") return window.dispatchEvent(new FocusEvent(step.event));
  return document.body.dispatchEvent(new Event(step.event, { bubbles: true }));
}

let uninstall: (() => void) | null = null;
afterEach(() => {
  uninstall?.();
  uninstall = null;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("window rest", () => {
  const quiet = REST_AFTER_MS;
  it.each<{ name: string; focused: boolean; steps: Array<[Step, boolean]> }>([
    { name: "a window opened behind another rests at once", focused: false, steps: [[{ wait: 0 }, true]] },
    {
      name: "a window in front rests after the quiet period, not before",
      focused: true,
      steps: [
        [{ wait: quiet - 1 }, false],
        [{ wait: 1 }, true],
      ],
    },
    {
      name: "input during the quiet period starts it again",
      focused: true,
      steps: [
        [{ wait: quiet - 1000 }, false],
        [{ event: "pointermove" }, false],
        [{ wait: quiet - 1 }, false],
        [{ wait: 1 }, true],
      ],
    },
    {
      name: "a key, a wheel or the pointer wakes a resting window, which rests again later",
      focused: true,
      steps: [
        [{ wait: quiet }, true],
        [{ event: "keydown" }, false],
        [{ wait: quiet }, true],
        [{ event: "wheel" }, false],
        [{ wait: quiet }, true],
        [{ event: "pointermove" }, false],
      ],
    },
    {
      name: "the window's blur rests it at once; input behind it does not wake it; its focus does",
      focused: true,
      steps: [
        [{ event: "blur" }, true],
        [{ event: "pointermove" }, true],
        [{ wait: 3 * quiet }, true],
        [{ event: "focus" }, false],
        [{ wait: quiet - 1 }, false],
        [{ wait: 1 }, true],
      ],
    },
    {
      name: "focus leaving a field inside the page is not the window's blur",
      focused: true,
      steps: [[{ event: "blur of a field" }, false]],
    },
  ])("$name", ({ focused, steps }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    uninstall = installWindowRest();
    steps.forEach(([step, rest], i) => {
      play(step);
      expect(resting(), `after step ${i + 1}: ${JSON.stringify(step)}`).toBe(rest);
    });
  });

  it("leaves no class and no timer behind once removed", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    installWindowRest()();
    expect(resting()).toBe(false);
    window.dispatchEvent(new FocusEvent("focus"));
    vi.advanceTimersByTime(2 * quiet);
    expect(resting()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
