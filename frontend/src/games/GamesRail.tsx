import s from "./games.module.css";
import { DEFAULT_ACCENT, shortMark, type Game } from "./types";
import { LogoMark } from "../ui/Logo";
import { Tooltip } from "../ui/Tooltip";
import { IconButton } from "../ui/IconButton";
import { safeColor, hex6 } from "../ui/color";
import { cn } from "../ui/cn";
import { AccountMenu } from "../auth/AccountMenu";

export type Page = "play" | "chat" | "settings" | "game-settings";

export function GameTile({ game, active, onClick }: { game: Game; active: boolean; onClick: () => void }) {
  const accent = hex6(safeColor(game.color, DEFAULT_ACCENT));
  const style = { "--game-accent": accent, "--game-accent-glow": `${accent}50` } as React.CSSProperties;
  return (
    <div className={s.tileWrap} style={style}>
      {active && <span className={s.activeBar} data-active-pill />}
      <Tooltip label={`${game.name}${game.preview ? " (aperçu)" : ""}`}>
        <button type="button" aria-label={game.name} aria-current={active ? "page" : undefined} className={cn(s.tile, active && s.tileActive)} onClick={onClick}>
          {game.logo_url ? <img src={game.logo_url} alt="" draggable={false} /> : shortMark(game)}
        </button>
      </Tooltip>
      {game.preview && <span className={s.dev}>dev</span>}
    </div>
  );
}

export function GamesRail({
  games,
  selectedSlug,
  page,
  onSelect,
  onPage,
  unread = 0,
  updateAvailable = false,
}: {
  games: Game[];
  selectedSlug: string | null;
  page: Page;
  onSelect: (slug: string) => void;
  onPage: (page: Page) => void;
  unread?: number;
  updateAvailable?: boolean;
}) {
  return (
    <nav className={s.rail} aria-label="Jeux">
      <Tooltip label="Tolvan">
        <button type="button" className={s.brand} aria-label="Tolvan" onClick={() => onPage("play")}>
          <LogoMark size={30} />
        </button>
      </Tooltip>
      <div className={s.railSep} />
      {games.map((g) => (
        <GameTile key={g.slug} game={g} active={g.slug === selectedSlug && (page === "play" || page === "game-settings")} onClick={() => onSelect(g.slug)} />
      ))}
      <div className={s.spacer} />
      <IconButton icon="message" tooltip="Messages" size="lg" active={page === "chat"} badge={unread > 0 ? unread : undefined} onClick={() => onPage("chat")} />
      <IconButton
        icon="settings"
        tooltip="Paramètres"
        active={page === "settings"}
        badge={updateAvailable ? "" : undefined}
        badgeLabel="Mise à jour disponible"
        onClick={() => onPage("settings")}
      />
      <AccountMenu />
    </nav>
  );
}
