// The shell's pages, in one table: a new page is one entry here, and the rail
// and the shell draw it from this table alone.
import type { ReactNode } from "react";
import type { IconName } from "../ui/icons";
import type { Game } from "../model/game";
import { ChatPage } from "../chat/ChatPage";
import { SettingsPage } from "../settings/SettingsPage";
import { GameSettingsPage } from "../games/GameSettingsPage";

/** What the shell hands the pages it draws. */
export interface PageContext {
  settingsRoute: string | null;
  play: (game: Game) => ReactNode;
  back: () => void;
}

/** What the rail's buttons show beside their icon. */
export interface RailState {
  unread: number;
  updateAvailable: boolean;
}

export interface RailButton {
  icon: IconName;
  tooltip: string;
  size?: "md" | "lg";
  badge: (state: RailState) => number | string | undefined;
  badgeLabel?: string;
}

/** A page of the selected game highlights the game's tile; with no game the shell shows why instead. */
type PageEntry = { rail?: RailButton } & (
  | { ofGame: true; render: (context: PageContext, game: Game) => ReactNode }
  | { ofGame: false; render: (context: PageContext) => ReactNode }
);

export const PAGES = {
  play: { ofGame: true, render: (c, game) => c.play(game) },
  "game-settings": {
    ofGame: true,
    render: (c, game) => (
      <GameSettingsPage
        key={`${game.slug}:${c.settingsRoute ?? "profile"}`}
        game={game}
        initialRoute={c.settingsRoute ?? "profile"}
        onBack={c.back}
      />
    ),
  },
  chat: {
    ofGame: false,
    rail: { icon: "message", tooltip: "Messages", size: "lg", badge: (st) => (st.unread > 0 ? st.unread : undefined) },
    render: () => <ChatPage />,
  },
  settings: {
    ofGame: false,
    rail: {
      icon: "settings",
      tooltip: "Paramètres",
      badge: (st) => (st.updateAvailable ? "" : undefined),
      badgeLabel: "Mise à jour disponible",
    },
    render: () => <SettingsPage />,
  },
} satisfies Record<string, PageEntry>;

export type Page = keyof typeof PAGES;

export const pageOf = (page: Page): PageEntry => PAGES[page];

/** The pages with a button on the rail, in the table's order. */
export const RAIL_PAGES = (Object.keys(PAGES) as Page[]).flatMap((id) => {
  const rail = pageOf(id).rail;
  return rail ? [{ id, ...rail }] : [];
});
