import s from "./games.module.css";
import { DEFAULT_ACCENT, shortMark, type Game } from "../model/game";
import { LogoMark } from "../ui/Logo";
import { Tooltip } from "../ui/Tooltip";
import { IconButton } from "../ui/IconButton";
import { safeColor, hex6 } from "../ui/color";
import { cn } from "../ui/cn";
import type { IconName } from "../ui/icons";
import { AccountMenu } from "../auth/AccountMenu";
import { useMe } from "../auth/me";
import { webImage } from "../social/bits";
import { dotStatus, useMyStatusStore } from "../social/presence";
import { imageSource } from "../ui/imageAddress";

/** A page's button at the foot of the rail. */
export interface RailPageButton<P extends string> {
  id: P;
  icon: IconName;
  tooltip: string;
  size?: "md" | "lg";
  badge?: number | string;
  badgeLabel?: string;
}

/**
 * The tile's accessible name. A tile without a logo shows the game's mark
 * ("VM"): the name starts with it, so that a player who reads it on screen and
 * says it to a voice control program is understood, unless the mark is
 * already a word of the game's name.
 */
export function tileName(game: Pick<Game, "short" | "name" | "logo_url">): string {
  if (game.logo_url) return game.name;
  const mark = shortMark(game);
  const words = game.name.toLocaleLowerCase("fr").split(/[^\p{L}\p{N}]+/u);
  return words.includes(mark.toLocaleLowerCase("fr")) ? game.name : `${mark} — ${game.name}`;
}

export function GameTile({ game, active, onClick }: { game: Game; active: boolean; onClick: () => void }) {
  const accent = hex6(safeColor(game.color, DEFAULT_ACCENT));
  const style = { "--game-accent": accent, "--game-accent-glow": `${accent}50` } as React.CSSProperties;
  return (
    <div className={s.tileWrap} style={style}>
      {active && <span className={s.activeBar} data-active-pill />}
      <Tooltip label={`${game.name}${game.preview ? " (aperçu)" : ""}`}>
        <button
          type="button"
          aria-label={tileName(game)}
          aria-current={active ? "page" : undefined}
          className={cn(s.tile, active && s.tileActive)}
          onClick={onClick}
        >
          {imageSource(game.logo_url) ? (
            <img src={imageSource(game.logo_url)!} alt="" draggable={false} />
          ) : (
            shortMark(game)
          )}
        </button>
      </Tooltip>
      {game.preview && <span className={s.dev}>dev</span>}
    </div>
  );
}

export function GamesRail<P extends string>({
  games,
  selectedSlug,
  page,
  gamePage,
  pages,
  onSelect,
  onHome,
  onPage,
}: {
  games: Game[];
  selectedSlug: string | null;
  page: P;
  /** Whether the page shown is one of the selected game's. */
  gamePage: boolean;
  pages: RailPageButton<P>[];
  onSelect: (slug: string) => void;
  onHome: () => void;
  onPage: (page: P) => void;
}) {
  return (
    <nav className={s.rail} aria-label="Jeux">
      <Tooltip label="Tolvan">
        <button type="button" className={s.brand} aria-label="Tolvan" onClick={onHome}>
          <LogoMark size={30} />
        </button>
      </Tooltip>
      <div className={s.railSep} />
      {games.map((g) => (
        <GameTile key={g.slug} game={g} active={g.slug === selectedSlug && gamePage} onClick={() => onSelect(g.slug)} />
      ))}
      <div className={s.spacer} />
      {pages.map((b) => (
        <IconButton
          key={b.id}
          icon={b.icon}
          tooltip={b.tooltip}
          size={b.size}
          active={page === b.id}
          badge={b.badge}
          badgeLabel={b.badgeLabel}
          onClick={() => onPage(b.id)}
        />
      ))}
      <RailAccountMenu />
    </nav>
  );
}

function RailAccountMenu() {
  const me = useMe();
  const myStatus = useMyStatusStore((st) => st.myStatus);
  return (
    <AccountMenu
      avatarUrl={webImage(me.data?.avatar_url)}
      status={myStatus === "invisible" ? null : dotStatus(myStatus)}
    />
  );
}
