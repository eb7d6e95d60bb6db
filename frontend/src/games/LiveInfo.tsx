import { useQuery } from "@tanstack/react-query";
import s from "./games.module.css";
import { apiRequest, seg } from "../api/client";
import { DEFAULT_ACCENT, type Game, type LiveBannerData } from "../model/game";
import { PulseDot } from "../ui/basic";
import { Icon } from "../ui/icons";
import { safeColor } from "../ui/color";
import { openExternal } from "../platform/links";
import { cn } from "../ui/cn";
import { imageSource } from "../ui/imageAddress";

// French counts 0 and 1 in the singular.
export function playersOnlineText(count: number): string {
  const noun = new Intl.PluralRules("fr-FR").select(count) === "one" ? "joueur" : "joueurs";
  return `${new Intl.NumberFormat("fr-FR").format(count)} ${noun} en ligne`;
}

export function PlayersOnlinePill({ game }: { game: Game }) {
  const live = useQuery({
    queryKey: ["live-stats", game.slug],
    queryFn: async () =>
      (
        await apiRequest<{ data?: { players_online?: number } }>("/api/v1/landing/live-stats", {
          query: { tenant: game.slug },
        })
      )?.data ?? null,
    refetchInterval: 30_000,
    staleTime: 30_000,
  });
  const count = live.data?.players_online ?? game.stats?.players_online;
  if (typeof count !== "number") return null;
  return (
    <span className={s.pill} data-testid="players-online">
      <PulseDot color={safeColor(game.color, DEFAULT_ACCENT)} />
      {playersOnlineText(count)}
    </span>
  );
}

export function bannerExpired(b: LiveBannerData, at: number = Date.now()): boolean {
  if (!b.expires_at) return false;
  const end = Date.parse(b.expires_at);
  return !Number.isNaN(end) && end <= at;
}

export function LiveBanner({ banner }: { banner: LiveBannerData }) {
  if (bannerExpired(banner)) return null;
  const cls = cn(
    s.banner,
    banner.severity === "warn" && s.banner_warn,
    banner.severity === "critical" && s.banner_critical,
  );
  if (banner.url) {
    return (
      <button type="button" className={cls} onClick={() => void openExternal(banner.url)}>
        <Icon name="alert" size={16} />
        <span className={s.spacer}>{banner.message}</span>
        <Icon name="external" size={14} />
      </button>
    );
  }
  return (
    <div className={cls} role="status">
      <Icon name="alert" size={16} />
      <span>{banner.message}</span>
    </div>
  );
}

interface NewsItem {
  url: string;
  title: string;
  image_url?: string | null;
  published_at?: string | null;
  badges?: string[] | null;
}

function newsDate(iso?: string | null): string | null {
  if (!iso) return null;
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return null;
  return new Intl.DateTimeFormat("fr-FR", { day: "numeric", month: "short" }).format(t);
}

function cssUrl(url: string): string {
  return `url("${url.replace(/["\\\n\r]/g, "")}")`;
}

function NewsCard({ item, wide }: { item: NewsItem; wide?: boolean }) {
  const date = newsDate(item.published_at);
  const source = imageSource(item.image_url);
  const image = source ? cssUrl(source) : undefined;
  return (
    <button
      type="button"
      className={cn(s.card, wide && s.wide, !image && s.cardPlain)}
      style={{ backgroundImage: image }}
      onClick={() => void openExternal(item.url)}
    >
      {item.badges && item.badges.length > 0 && (
        <span className={s.cardBadges}>
          {item.badges.map((b, i) => (
            <span key={i}>{b.toUpperCase()}</span>
          ))}
        </span>
      )}
      <span className={s.cardTitle}>{item.title}</span>
      {date && <span className={s.cardDate}>{date}</span>}
    </button>
  );
}

export function NewsSection({ slug, gameName }: { slug: string; gameName: string }) {
  const news = useQuery({
    queryKey: ["news", slug],
    queryFn: async () =>
      (await apiRequest<{ data?: NewsItem[] }>(`/api/v1/games/${seg(slug)}/news`, { query: { limit: 6 } }))?.data ?? [],
    staleTime: 60_000,
  });
  const items = news.data ?? [];
  return (
    <section className={s.news} aria-label="Actualités">
      <h2 className={s.newsHead}>Actualités · {gameName}</h2>
      {news.isLoading ? (
        <div className={s.newsGrid}>
          <div className={cn(s.card, s.shimmer)} />
          <div className={cn(s.card, s.shimmer)} />
        </div>
      ) : items.length === 0 ? (
        <div className={s.empty}>
          <Icon name="info" size={18} />
          <div>
            <div className={s.emptyTitle}>Pas d'actualité pour le moment</div>
            <div>L'équipe {gameName} n'a rien publié récemment. Reviens bientôt.</div>
          </div>
        </div>
      ) : (
        <div className={s.newsGrid}>
          {items.slice(0, 2).map((it, i) => (
            <NewsCard key={i} item={it} />
          ))}
          {items[2] && <NewsCard item={items[2]} wide />}
        </div>
      )}
    </section>
  );
}
