import { afterEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render } from "./render";
import { GamesRail, tileName } from "../../src/games/GamesRail";
import type { Game } from "../../src/games/types";

// What is drawn as text inside `el`, as a player sees it: hidden and
// aria-hidden parts left out, images by their text alternative.
function visibleText(el: Element): string {
  let out = "";
  for (const node of el.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) out += node.textContent;
    else if (node instanceof HTMLElement) {
      if (node.hidden || node.getAttribute("aria-hidden") === "true") continue;
      out += node instanceof HTMLImageElement ? node.alt : visibleText(node);
    }
  }
  return out.replace(/\s+/g, " ").trim();
}

const idText = (el: Element, attribute: string) =>
  (el.getAttribute(attribute) ?? "")
    .split(" ")
    .map((id) => document.getElementById(id)?.textContent ?? "")
    .join(" ")
    .trim();

afterEach(() => {
  document.body.innerHTML = "";
});

describe("names of the rail's buttons", () => {
  it.each([
    { name: "a mark the service chose", game: { name: "Vellmoor", short: "VM" }, spoken: "VM — Vellmoor" },
    { name: "a mark made of the capitals", game: { name: "Ash Vale" }, spoken: "AV — Ash Vale" },
    { name: "a mark made of the first letters", game: { name: "quorral" }, spoken: "QUO — quorral" },
    { name: "a mark that is a word of the name", game: { name: "DUNE" }, spoken: "DUNE" },
    { name: "a logo shows no text", game: { name: "Vellmoor", logo_url: "https://cdn/v.png" }, spoken: "Vellmoor" },
  ])("$name", ({ game, spoken }) => expect(tileName(game)).toBe(spoken));

  it("hold the text each one shows, and speak a badge as its description", () => {
    const games: Game[] = [
      { slug: "vellmoor", name: "Vellmoor", short: "VM", color: "#3366ff" },
      { slug: "quorral", name: "Quorral", logo_url: "https://cdn.tolvan.test/q.png" },
    ];
    const pages = [
      { id: "chat" as const, icon: "message" as const, tooltip: "Messages", badge: 12 },
      {
        id: "settings" as const,
        icon: "settings" as const,
        tooltip: "Paramètres",
        badge: "",
        badgeLabel: "Mise à jour",
      },
    ];
    const client = new QueryClient();
    const view = render(
      createElement(
        QueryClientProvider,
        { client },
        createElement(GamesRail<"chat" | "settings">, {
          games,
          selectedSlug: "vellmoor",
          page: "chat",
          gamePage: true,
          pages,
          onSelect: () => {},
          onHome: () => {},
          onPage: () => {},
        }),
      ),
    );
    const buttons = [...view.container.querySelectorAll("nav button")];
    expect(buttons.length).toBe(6);
    for (const b of buttons) {
      const name = (b.getAttribute("aria-label") ?? visibleText(b)).toLocaleLowerCase("fr");
      expect(name, b.outerHTML).toContain(visibleText(b).toLocaleLowerCase("fr"));
    }
    const described = buttons.map((b) => [b.getAttribute("aria-label"), idText(b, "aria-describedby")]);
    expect(described).toContainEqual(["Messages", "9+ non lus"]);
    expect(described).toContainEqual(["Paramètres", "Mise à jour"]);
    expect(described).toContainEqual(["VM — Vellmoor", ""]);
    view.unmount();
  });
});
