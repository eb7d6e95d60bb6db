// Every page and panel of the signed-in launcher and the sign-in screen,
// reached from a fresh page against one fake backend rich enough to fill
// them: the layout, keyboard, accessibility and screenshot flows share it.
import type { BrowserContext, Page } from "playwright-core";
import type { FakeConfig } from "../fake-bridge";
import { backend, SESSION } from "./backendData";
import { at, dm, group, groupMembers, GROUP_MESSAGES as SHARED_MESSAGES, ME, message } from "./chatData";

// A handle long enough to test the layouts.
const BRANN = "Brann_le_Forgeron_des_Cimes";
const shared = (id: string) => SHARED_MESSAGES.find((m) => m.id === id)!;
const inGame = (server: string | null, joinable = true) => ({
  kind: "in_game",
  tenant: "vellmoor",
  game_session: server ? { server_name: server, joinable } : null,
});
// A member's presence says what the friends list says of the same player.
const MEMBERS = groupMembers(BRANN).map((m) =>
  m.user_id === "u-2" ? { ...m, presence: { status: "online", presence: inGame("hub.vellmoor.test:25565") } } : m,
);
export const GROUP_MESSAGES = [
  shared("m1"),
  shared("m2"),
  shared("m3"),
  { ...shared("m4"), body: "Le guide : https://wiki.example.org/donjon et la vidéo https://youtu.be/dQw4w9WgXcQ" },
  shared("m6"),
  shared("m7"),
  message("m9", ME, "J'arrive dans dix minutes, je prends les potions.", 20),
  message("m10", "u-3", "Parfait, on t'attend à la porte.", 10),
];
export const GROUP = group(MEMBERS, GROUP_MESSAGES);
export const DM = dm(BRANN);
export const FRIENDS = [
  { user_id: "u-2", handle: BRANN, certified: true, status: "online", presence: inGame("hub.vellmoor.test:25565") },
  {
    user_id: "u-3",
    handle: "cyra",
    status: "away",
    presence: { kind: "in_launcher", tenant: "quorral", game_session: null },
  },
  {
    user_id: "u-4",
    handle: "Dax",
    status: "online",
    presence: { kind: "in_launcher", tenant: "vellmoor", game_session: null },
  },
  { user_id: "u-5", handle: "Eli", status: "offline", presence: null },
  { user_id: "u-7", handle: "Gorm", status: "offline", presence: null },
  { user_id: "u-8", handle: "Hilde", status: "offline", presence: null },
];
const request = (id: number, handle: string) => ({
  id,
  status: "pending",
  requester: { id: `r-${id}`, handle },
  recipient: { id: ME, handle: SESSION.handle },
});

export function richBackend(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return backend({
    "GET /api/v1/friends": { data: FRIENDS },
    "GET /api/v1/friends/requests?direction=incoming": { data: [request(100, "Demandeur_au_nom_long")] },
    "GET /api/v1/friends/requests?direction=outgoing": { data: [] },
    "GET /api/v1/friends/blocks": { data: [] },
    "GET /api/v1/me/conversations": { data: [DM, GROUP] },
    "GET /api/v1/me/conversations/g1/messages?limit=50": {
      data: [...GROUP_MESSAGES].reverse(),
      meta: { has_more: false },
    },
    "GET /api/v1/me/conversations/d1/messages?limit=50": { data: [DM.last_message], meta: { has_more: false } },
    "POST /api/v1/me/conversations/g1/read": {},
    "POST /api/v1/me/conversations/d1/read": {},
    "GET /api/v1/me/social-ban": { data: null },
    "GET /api/v1/emotes": { data: [] },
    "GET /api/v1/safe-domains": { data: { trusted_suffixes: ["tolvan.app", "vellmoor.test"] } },
    "GET /api/v1/social/invites/demo-invite-vellmoor/preview": {
      data: {
        display: {
          title: "Serveur de Brann",
          subtitle: "Vellmoor · Survie",
          players: 3,
          map: "Val-des-Brumes",
          badges: ["PvE", "Coop"],
        },
        issuer: { handle: "Brann" },
      },
    },
    "GET /api/v1/me/conversations/g1/pins": { data: [GROUP_MESSAGES[0]] },
    "GET /api/v1/me/privacy": {
      data: { friend_request_policy: "friends_of_friends", joinable_by: "friends", discord_rich_presence: true },
    },
    "GET /api/v1/me/launcher-channels": {
      data: {
        available: [
          { slug: "stable", name: "Stable", is_default: true },
          { slug: "beta", name: "Bêta", is_default: false },
        ],
        preferred: null,
      },
    },
    ...extra,
  });
}

export const RICH: FakeConfig = {
  session: SESSION,
  backend: richBackend(),
  installStatus: { vellmoor: { installed: true, version: "4.2.0" } },
  launcherLogs: Array.from({ length: 40 }, (_, i) => ({
    timestamp: at(40 - i),
    level: i % 7 === 0 ? "WARN" : "INFO",
    target: "tolvan_launcher_lib::ipc",
    message: `ligne de journal numéro ${i} avec un texte assez long pour remplir la largeur de la fenêtre`,
  })),
  cleanup: {
    scan: {
      entries: [
        { label: "launcher.log.2026-02-01", path: "logs/launcher.log.2026-02-01", bytes: 2_000_000, age_days: 29 },
        {
          label: "stable/jvm-output.log",
          path: "games/vellmoor/stable/jvm-output.log",
          bytes: 842_000_000,
          age_days: 9,
        },
      ],
      total_bytes: 844_000_000,
      freed_bytes: 0,
      skipped_locked: 0,
      skipped_other: 0,
    },
    run: { entries: [], total_bytes: 0, freed_bytes: 844_000_000, skipped_locked: 0, skipped_other: 0 },
  },
};

// A GIF of one pixel for every image of the fake content host.
const GIF = Buffer.from("R0lGODlhAQABAIAAAP96GgAAACwAAAAAAQABAAACAkQBADs=", "base64");

export async function routeImages(context: BrowserContext): Promise<void> {
  await context.route("https://cdn.tolvan.app/**", (r) =>
    r.fulfill({ status: 200, contentType: "image/gif", body: GIF }),
  );
  // Nothing leaves the machine: embeds and other hosts get an empty page.
  await context.route(/^https:\/\/(?!cdn\.tolvan\.app)/, (r) =>
    r.fulfill({ status: 200, contentType: "text/html", body: "<html></html>" }),
  );
}

const rail = (page: Page) => page.getByRole("navigation", { name: "Jeux" });

async function ready(page: Page) {
  await rail(page).waitFor();
}

async function openChatPage(page: Page) {
  await ready(page);
  await rail(page)
    .getByRole("button", { name: /^Messages/ })
    .click();
  await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").waitFor();
}

async function openGroup(page: Page) {
  await openChatPage(page);
  await page.getByRole("region", { name: "Conversations" }).getByText("Escouade du soir").click();
  await page.getByLabel("Messages", { exact: true }).getByText("Parfait, on t'attend à la porte.").waitFor();
}

/** Opens the friends panel when a narrow window starts it folded. */
export async function openFriends(page: Page) {
  await ready(page);
  const panel = page.getByRole("complementary", { name: "Amis" });
  if ((await panel.getByText(/^Amis( · \d+)?$/).count()) === 0) await panel.getByRole("button").first().click();
  await panel.getByText(/^Amis · /).waitFor();
}

async function openSettings(page: Page, entry: string) {
  await ready(page);
  await rail(page)
    .getByRole("button", { name: /^Paramètres/ })
    .click();
  await page.getByRole("button", { name: entry, exact: true }).first().click();
}

export interface Scene {
  name: string;
  config?: FakeConfig;
  reach: (page: Page) => Promise<void>;
}

const LONG_TERMS =
  "# Conditions d'utilisation\n\n" +
  Array.from(
    { length: 40 },
    (_, i) => `Article ${i + 1}. Le joueur respecte les autres joueurs et les règles du serveur.`,
  ).join("\n\n");
const BANNED = {
  kind: "account_banned",
  message: "Compte suspendu",
  ban: {
    public_reason_code: "triche",
    reason: "Utilisation d'un logiciel de triche.",
    expires_at: "2099-04-01T00:00:00Z",
    scope: "global",
  },
};

// A former launcher that holds worlds, some with long names: the deletion's
// confirmation names them.
const FORMER_WITH_WORLDS = {
  source_path: "/home/joueur/.local/share/.Vellmoor/versions/stable",
  categories: [
    { key: "options.txt", present: true, file_count: 1, bytes: 2_431 },
    { key: "screenshots", present: true, file_count: 3, bytes: 4_200_000 },
  ],
  target_options_exists: false,
  worlds: [
    { name: "Mon monde", version: "stable" },
    { name: "La_Cité_des_Brumes_Éternelles_du_Nord", version: "beta" },
    { name: "Îles", version: "stable" },
    { name: "Essai", version: "stable" },
  ],
};

export const SCENES: Scene[] = [
  {
    name: "signin",
    config: { session: null },
    reach: async (page) => void (await page.getByRole("button", { name: "Se connecter avec Tolvan" }).waitFor()),
  },
  {
    name: "play",
    reach: async (page) =>
      void (await page
        .getByRole("button", { name: /^Jouer/ })
        .first()
        .waitFor()),
  },
  {
    name: "friend-menu",
    reach: async (page) => {
      await openFriends(page);
      await page.getByRole("button", { name: "Options pour Hilde" }).click();
      await page.getByRole("menu", { name: "Options pour Hilde" }).waitFor();
    },
  },
  { name: "chat-empty", reach: openChatPage },
  { name: "chat-group", reach: openGroup },
  {
    name: "chat-group-members",
    reach: async (page) => {
      await openGroup(page);
      // Wide windows show the members beside the thread from the start.
      const show = page.getByRole("button", { name: "Afficher les membres" });
      if ((await show.count()) > 0) await show.click();
      await page.getByRole("complementary", { name: "Membres" }).waitFor();
    },
  },
  {
    name: "chat-emoji",
    reach: async (page) => {
      await openGroup(page);
      await page.getByRole("button", { name: "Émoji", exact: true }).click();
      await page.getByPlaceholder("Rechercher un émoji…").waitFor();
    },
  },
  {
    name: "chat-dm",
    reach: async (page) => {
      await openChatPage(page);
      await page
        .getByRole("region", { name: "Conversations" })
        .getByText("Brann_le_Forgeron_des_Cimes")
        .first()
        .click();
      await page.getByPlaceholder("Votre message…").waitFor();
    },
  },
  {
    name: "manage-group",
    reach: async (page) => {
      await openGroup(page);
      await page.getByRole("button", { name: "Options", exact: true }).click();
      await page.getByRole("menuitem", { name: /Gérer le groupe/ }).click();
      await page.getByRole("dialog").waitFor();
    },
  },
  {
    name: "settings-social",
    reach: async (page) =>
      void (await openSettings(page, "Social"), await page.getByText("Qui peut m'envoyer une demande ?").waitFor()),
  },
  {
    name: "settings-startup",
    reach: async (page) => void (await openSettings(page, "Démarrage"), await page.getByText("Comportement").waitFor()),
  },
  {
    name: "settings-application",
    reach: async (page) =>
      void (await openSettings(page, "Application"), await page.getByText("Canal préféré").waitFor()),
  },
  {
    name: "settings-diagnostics",
    reach: async (page) =>
      void (
        await openSettings(page, "Diagnostics"),
        await page.getByText("Nettoyer les journaux", { exact: true }).waitFor()
      ),
  },
  {
    name: "settings-about",
    reach: async (page) =>
      void (await openSettings(page, "À propos"), await page.getByText("Statut des serveurs").waitFor()),
  },
  {
    name: "logs-viewer",
    reach: async (page) => {
      await openSettings(page, "Diagnostics");
      await page.getByRole("button", { name: "Voir les logs" }).click();
      await page.getByRole("dialog").waitFor();
    },
  },
  {
    name: "logs-cleanup",
    reach: async (page) => {
      await openSettings(page, "Diagnostics");
      await page.getByRole("button", { name: "Nettoyer…" }).click();
      await page.getByRole("dialog").waitFor();
    },
  },
  {
    name: "add-friend",
    reach: async (page) => {
      await openFriends(page);
      await page
        .getByRole("button", { name: /^Ajouter un ami/ })
        .first()
        .click();
      await page.getByRole("dialog").waitFor();
    },
  },
  {
    name: "game-settings",
    reach: async (page) => {
      await ready(page);
      await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
      await page.getByRole("heading", { name: "Profils · Vellmoor" }).waitFor();
    },
  },
  {
    name: "terms-gate",
    config: {
      ...RICH,
      licence: {
        version: "2",
        corps: LONG_TERMS,
        sha256: "abc",
        version_acceptee: "1",
        doit_accepter: true,
        indisponible: null,
      },
    },
    reach: async (page) => void (await page.getByRole("region", { name: "Conditions d'utilisation" }).waitFor()),
  },
  {
    name: "installation-tab",
    reach: async (page) => {
      await ready(page);
      await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
      await page.getByRole("button", { name: "Installation" }).click();
      await page.getByText("Dossier d'installation").waitFor();
    },
  },
  {
    name: "wardrobe",
    config: {
      ...RICH,
      backend: richBackend({ "GET /api/v1/me/profiles/p-1/skins": { data: [], meta: { quota: 5 } } }),
    },
    reach: async (page) => {
      await ready(page);
      await page.getByRole("button", { name: "Paramètres Vellmoor" }).click();
      await page.getByRole("button", { name: "Apparence" }).first().click();
      await page.getByRole("dialog", { name: "LysaBuild" }).waitFor();
    },
  },
  {
    name: "ban-notice",
    config: { ...RICH, failures: { game_launch: BANNED } },
    reach: async (page) => {
      await page.getByRole("button", { name: "Jouer", exact: true }).click();
      await page.getByRole("dialog", { name: "Ton compte Tolvan est suspendu" }).waitFor();
    },
  },
  {
    name: "legacy-delete",
    config: { ...RICH, legacy: { detection: FORMER_WITH_WORLDS } },
    reach: async (page) => {
      await page.getByTestId("legacy-banner").getByRole("button", { name: "Supprimer sans migrer" }).click();
      await page.getByRole("dialog", { name: "Supprimer sans migrer ?" }).getByTestId("legacy-worlds").waitFor();
    },
  },
  {
    // The key in a file: the notice heads the window over a play page that
    // has a band of its own, and the game's settings stay in reach.
    name: "keyring-key-file",
    config: { ...RICH, legacy: { detection: FORMER_WITH_WORLDS }, keyring: { locked: false, key_file: true } },
    reach: async (page) => {
      await page.getByTestId("legacy-banner").waitFor();
      await page.getByTestId("keyring-locked").waitFor();
    },
  },
  {
    // The notice's longest text, signed in.
    name: "keyring-unsaved",
    config: { ...RICH, keyring: { locked: true, unanswered: true, unsaved: true } },
    reach: async (page) => void (await page.getByTestId("keyring-locked").waitFor()),
  },
  {
    name: "keyring-new-signin",
    config: { session: null, keyring: { locked: true, unanswered: true, new_key: true } },
    reach: async (page) => void (await page.getByTestId("keyring-locked").waitFor()),
  },
  {
    name: "terms-viewer",
    config: {
      ...RICH,
      licence: {
        version: "2",
        corps: LONG_TERMS,
        sha256: "abc",
        version_acceptee: "2",
        doit_accepter: false,
        indisponible: null,
      },
    },
    reach: async (page) => {
      await openSettings(page, "Application");
      await page.getByRole("button", { name: "Revoir" }).click();
      await page.getByRole("dialog", { name: "Conditions d'utilisation" }).getByText("Article 40.").waitFor();
    },
  },
  {
    name: "games-folder-missing",
    config: {
      ...RICH,
      contentRoot: {
        status: {
          root: "/home/joueur/.local/share/app.tolvan.launcher",
          is_default: true,
          games_dir: "/home/joueur/.local/share/app.tolvan.launcher/games",
          pending_relocation: null,
          recorded_root_unavailable: {
            root: "/media/joueur/Disque_de_jeux_externe_USB/Tolvan/Bibliothèque",
            reason: "le dossier n'existe pas",
          },
        },
      },
    },
    reach: async (page) => void (await page.getByTestId("games-folder-missing").waitFor()),
  },
  {
    name: "update-found",
    config: {
      ...RICH,
      updaterCheck: {
        available: true,
        version: "0.2.0",
        notes:
          "## Nouveautés\n- Chat plus rapide\n- Thème clair plus lisible\n- Les dialogues gardent le focus\n- Corrections diverses",
      },
    },
    // The check at start finds it and offers it at once.
    reach: async (page) => void (await page.getByText("NOUVELLE VERSION DISPONIBLE").waitFor()),
  },
  {
    name: "mandatory-update",
    config: { ...RICH, selfUpdate: { available: true, version: "0.2.0", notes: null, mandatory: true, staged: true } },
    reach: async (page) => void (await page.getByRole("alertdialog").waitFor()),
  },
  {
    name: "crash-no-report",
    config: RICH,
    // A game that crashed without leaving a report of that launch.
    reach: async (page) => {
      await page.getByRole("button", { name: "Jouer" }).click();
      await page.getByRole("button", { name: "Démarrage du jeu…" }).waitFor();
      await page.evaluate(() =>
        (window as any).__fake.emit("game-exited", {
          tenant_slug: "vellmoor",
          channel: "stable",
          version: "4.2.0",
          exit_code: 1,
          reason: "crash",
        }),
      );
      await page.getByText("Aucun rapport pour cette tentative").waitFor();
    },
  },
  {
    name: "update-banner",
    config: { ...RICH, selfUpdate: { available: true, version: "0.2.0", notes: null, mandatory: false, staged: true } },
    reach: async (page) =>
      void (await page
        .getByText(/Mise à jour prête/)
        .first()
        .waitFor()),
  },
];
