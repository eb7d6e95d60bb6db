// The fake backend's shared fixtures. Plain data with no test tooling:
// the preview (`npm run dev`) loads it in the dev server, where vitest and
// the browser driver cannot be loaded.
export const SESSION = { user_id: "u-1", handle: "Lysa", name: "Lysa", scopes: [], expires_at: null };

export const GAMES = [
  {
    slug: "vellmoor",
    name: "Vellmoor",
    short: "VM",
    color: "#ff7a1a",
    tagline: "Survie · Saison 4",
    description: "Un monde ouvert à bâtir ensemble, serveur après serveur.",
    max_profiles_per_user: 3,
    recommended_ram_gb: 6,
    minimum_ram_gb: 3,
    stats: { players_online: 120 },
  },
  {
    slug: "quorral",
    name: "Quorral",
    color: "#5f77ff",
    tagline: "Stratégie",
    description: "Des royaumes en guerre.",
    max_profiles_per_user: 2,
  },
];

export const PROFILES = [
  {
    id: "p-1",
    tenant: "vellmoor",
    username: "LysaBuild",
    created_at: "2025-11-03T10:00:00Z",
    archived_at: null,
    metadata: {},
  },
  {
    id: "p-2",
    tenant: "vellmoor",
    username: "LysaPvP",
    created_at: "2026-01-14T10:00:00Z",
    archived_at: null,
    metadata: {},
  },
  {
    id: "p-3",
    tenant: "quorral",
    username: "Lysa",
    created_at: "2026-01-20T10:00:00Z",
    archived_at: null,
    metadata: {},
  },
];

export function backend(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    "GET /api/v1/games": { data: GAMES },
    "GET /api/v1/me": { avatar_url: null },
    "GET /api/v1/me/profiles": { data: PROFILES },
    "GET /api/v1/games/vellmoor/branches": {
      data: [
        { channel: "stable", latest_version: "4.2.0", tag: "stable" },
        { channel: "beta", latest_version: "4.3.0-b2", tag: "beta" },
      ],
    },
    "GET /api/v1/games/quorral/branches": { data: [{ channel: "stable", latest_version: "1.0.3" }] },
    "GET /api/v1/games/vellmoor/branches/stable/latest": {
      data: { version: "4.2.0", changelog_url: "https://tolvan.app/vellmoor/notes" },
    },
    "GET /api/v1/games/vellmoor/branches/beta/latest": { data: { version: "4.3.0-b2" } },
    "GET /api/v1/games/quorral/branches/stable/latest": { data: { version: "1.0.3" } },
    "GET /api/v1/landing/live-stats?tenant=vellmoor": { data: { players_online: 1234 } },
    "GET /api/v1/landing/live-stats?tenant=quorral": { data: { players_online: 56 } },
    "GET /api/v1/games/vellmoor/news?limit=6": {
      data: [
        {
          url: "https://tolvan.app/news/1",
          title: "Saison 4 : la forge",
          published_at: "2026-02-20T10:00:00Z",
          badges: ["mise à jour"],
        },
        { url: "https://tolvan.app/news/2", title: "Nouveaux biomes", published_at: "2026-02-12T10:00:00Z" },
        {
          url: "https://tolvan.app/news/3",
          title: "Tournoi de printemps",
          published_at: "2026-02-01T10:00:00Z",
          badges: ["événement"],
        },
        { url: "https://tolvan.app/news/4", title: "Quatrième", published_at: "2026-01-01T10:00:00Z" },
      ],
    },
    "GET /api/v1/games/quorral/news?limit=6": { data: [] },
    ...extra,
  };
}
