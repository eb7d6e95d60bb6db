import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import s from "./app.module.css";
import { apiRequest } from "../api/client";
import { listenScoped } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";
import { parseLauncherError } from "../bridge/errors";
import { useAuthStore } from "../auth/authStore";
import { BanNoticeDialog } from "../auth/BanNoticeDialog";
import { TitleBar } from "../ui/TitleBar";
import { LoadingScreen } from "../ui/LoadingScreen";
import { Button } from "../ui/basic";
import { frenchTypography } from "../ui/markdown";
import { useConfirm } from "../ui/Confirm";
import { toast } from "../ui/toast";
import { handleQuitRequest } from "./quit";
import { launchSanitizedText, type SanitizedPayload } from "./launchNotices";
import { queryClient } from "../model/queryClient";
import { useUnreadTotal } from "../chat/ChatPage";
import { ChatHost } from "../chat/ChatHost";
import { FriendsPanel } from "../social/FriendsPanel";
import { SelfUpdateBanner } from "../update/SelfUpdateBanner";
import { SelfUpdatePrompt } from "../update/SelfUpdatePrompt";
import { useUpdaterStore } from "../update/updater";
import { CrashReportDialog } from "../crash/CrashReportDialog";
import type { Game } from "../model/game";
import { useGameSelectionStore } from "../games/selection";
import { refreshProfiles, setActiveProfile, useProfiles } from "../model/profilesStore";
import { emptyRecord, useInstallStore } from "../games/installStore";
import { GamesRail } from "../games/GamesRail";
import { PlayPage } from "../games/PlayPage";
import { LaunchSplash } from "../games/LaunchSplash";
import { useRealtime } from "../social/realtime";
import { useNarrow } from "../ui/useNarrow";
import { pageOf, RAIL_PAGES, type Page, type PageContext } from "./pages";

const RUNNING_SYNC_MS = 5_000;
// One empty list while the games load, so the selection effect runs once.
const NO_GAMES: Game[] = [];

function GamesPlaceholder({ error, fetching, refetch }: { error: unknown; fetching: boolean; refetch: () => void }) {
  const logout = useAuthStore((st) => st.logout);
  const kind = error ? parseLauncherError(error).kind : null;
  if (kind === "auth" || kind === "session_expired") {
    return (
      <div className={s.placeholder} role="alert">
        <p>{frenchTypography("Ta session a expiré. Clique sur « Se reconnecter ».")}</p>
        <Button variant="primary" onClick={() => void logout()}>
          Se reconnecter
        </Button>
      </div>
    );
  }
  const retry = (
    <Button variant="primary" disabled={fetching} onClick={refetch}>
      {fetching ? "Chargement…" : "Réessayer"}
    </Button>
  );
  if (error) {
    return (
      <div className={s.placeholder} role="alert">
        <p>
          {frenchTypography(
            "Impossible de charger tes jeux. Vérifie ta connexion internet, puis clique sur « Réessayer ».",
          )}
        </p>
        <div className={s.placeholderActions}>
          {retry}
          <Button variant="ghost" onClick={() => void logout()}>
            Se reconnecter
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div className={s.placeholder} role="status">
      <p>Aucun jeu n'est disponible sur ton compte pour l'instant.</p>
      {retry}
    </div>
  );
}

function LaunchNotices() {
  useEffect(() => {
    const offRam = listenScoped<{ message?: string }>(
      "launch-ram-clamped",
      (e) => {
        if (e.payload?.message) toast.error(e.payload.message);
      },
      (err) => console.warn("[LaunchNotices] launch-ram-clamped listen failed", err),
    );
    const offSanitized = listenScoped<SanitizedPayload>(
      "launch-sanitized",
      (e) => {
        const text = launchSanitizedText(e.payload);
        if (text) toast.error(text);
      },
      (err) => console.warn("[LaunchNotices] launch-sanitized listen failed", err),
    );
    return () => {
      offRam();
      offSanitized();
    };
  }, []);
  return null;
}

export function LauncherShell() {
  const session = useAuthStore((st) => st.session);
  const userId = session?.user_id ?? null;
  const confirm = useConfirm();
  const [page, setPage] = useState<Page>("play");
  const [settingsRoute, setSettingsRoute] = useState<string | null>(null);
  const narrow = useNarrow();
  // Below the breakpoint the friends panel starts folded and, when opened,
  // lies over the page instead of taking its width.
  const [panelOpen, setPanelOpen] = useState(() => !narrow);
  const narrowRef = useRef(narrow);
  useEffect(() => {
    if (narrow && !narrowRef.current) setPanelOpen(false);
    // Widening past the breakpoint shows the panel again: the shell may mount
    // while the window still has the sign-in screen's small size.
    if (!narrow && narrowRef.current) setPanelOpen(true);
    narrowRef.current = narrow;
  }, [narrow]);
  useRealtime();
  const unread = useUnreadTotal();
  const openChat = useCallback(() => {
    setPage("chat");
    if (narrowRef.current) setPanelOpen(false);
  }, []);

  const games = useQuery({
    queryKey: ["games"],
    queryFn: async () => (await apiRequest<{ data?: Game[] }>("/api/v1/games"))?.data ?? [],
  });
  const list = games.data ?? NO_GAMES;
  const { selectedSlug, select } = useGameSelectionStore();
  const selected = list.find((g) => g.slug === selectedSlug) ?? list[0] ?? null;
  useEffect(() => {
    if (!selectedSlug && list.length > 0) select(list[0].slug);
  }, [selectedSlug, list, select]);

  const profiles = useProfiles();

  // References read by the quit handler, which outlives renders.
  const confirmRef = useRef(confirm);
  confirmRef.current = confirm;
  const gamesRef = useRef(list);
  gamesRef.current = list;
  const gameName = useCallback((slug: string) => gamesRef.current.find((g) => g.slug === slug)?.name ?? slug, []);

  const firstUser = useRef(userId);
  useEffect(() => {
    if (firstUser.current !== userId) void queryClient.invalidateQueries({ queryKey: ["games"] });
    firstUser.current = userId;
  }, [userId]);

  useEffect(() => {
    const tag = "[LauncherShell]";
    const offs = [
      listenScoped(
        "tray-quit-requested",
        () => {
          void handleQuitRequest({
            confirm: (req) => confirmRef.current(req),
            gameName: (slug) => gamesRef.current.find((g) => g.slug === slug)?.name ?? slug,
          });
        },
        (err) => console.warn(`${tag} tray-quit listen failed`, err),
      ),
      listenScoped<{ tenant_slug: string }>(
        "game-exited",
        async (e) => {
          try {
            const active = await ipc.gameListActive();
            if (active.some((g) => g.slug === e.payload.tenant_slug))
              await ipc.gameUnregisterActive(e.payload.tenant_slug);
          } catch (err) {
            console.warn(`${tag} game-exited clean-up failed`, err);
          }
        },
        (err) => console.warn(`${tag} game-exited listen failed`, err),
      ),
      listenScoped(
        "auth-session-changed",
        (e) => {
          if (e.payload) void queryClient.invalidateQueries({ queryKey: ["profiles"] });
        },
        (err) => console.warn(`${tag} auth-session-changed listen failed`, err),
      ),
      listenScoped<{ status?: string; tenant?: string; profile_id?: string }>(
        "migrate-done",
        async (e) => {
          if (e.payload?.status !== "success") return;
          await refreshProfiles();
          if (e.payload.tenant && e.payload.profile_id) setActiveProfile(e.payload.tenant, e.payload.profile_id);
        },
        (err) => console.warn(`${tag} migrate-done listen failed`, err),
      ),
    ];
    void useUpdaterStore.getState().checkSilently();
    return () => offs.forEach((off) => off());
  }, []);

  const running = useInstallStore((st) => st.runningSet);
  useEffect(() => {
    useInstallStore.getState().dismissCrashReport();
    void useInstallStore.getState().syncRunningGames();
  }, []);
  useEffect(() => {
    if (running.size === 0) return;
    const t = setInterval(() => void useInstallStore.getState().syncRunningGames(), RUNNING_SYNC_MS);
    return () => clearInterval(t);
  }, [running.size]);

  const install = useInstallStore();
  const updateAvailable = useUpdaterStore((st) => st.available);
  const slug = selected?.slug ?? null;
  const record = useMemo(
    () => (slug ? (install.byGame[slug] ?? emptyRecord()) : emptyRecord()),
    [install.byGame, slug],
  );

  if (userId && ((!games.data && !games.error) || profiles.isPending)) {
    return <LoadingScreen label="Chargement du launcher…" />;
  }

  const crashSlug = install.crashReport?.slug ?? null;
  const crashGame = crashSlug
    ? { slug: crashSlug, name: list.find((g) => g.slug === crashSlug)?.name ?? crashSlug }
    : null;

  const openSettings = (route?: string) => {
    setSettingsRoute(route ?? null);
    setPage("game-settings");
  };

  const splash = !!selected && install.launching === selected.slug;
  const entry = pageOf(page);
  const context: PageContext = {
    settingsRoute,
    back: () => setPage("play"),
    play: (game) => (
      <PlayPage
        key={game.slug}
        game={game}
        record={record}
        launching={install.launchingSet.has(game.slug)}
        running={install.runningSet.has(game.slug)}
        starting={install.startingSet.has(game.slug)}
        onDismissError={() => install.dismissError(game.slug)}
        onPlay={(channel, profileId, version) =>
          void install.startLaunch(game.slug, channel, profileId, version, null, game.name)
        }
        onPause={() => void install.cancelInstall(game.slug)}
        onOpenSettings={openSettings}
      />
    ),
  };
  let main: React.ReactNode;
  if (!entry.ofGame) main = entry.render(context);
  else if (selected) main = entry.render(context, selected);
  else main = <GamesPlaceholder error={games.error} fetching={games.isFetching} refetch={() => void games.refetch()} />;
  const railState = { unread, updateAvailable };

  return (
    <div className={s.shell}>
      <TitleBar gameTitle={selected?.name ?? "Tolvan"} />
      {/* Under the launch screen the page is out of reach of Tab and of
          assistive technology; the title bar above it stays usable. */}
      <div className={s.behind} {...(splash ? { inert: "" } : {})}>
        <div className={s.body}>
          <GamesRail
            games={list}
            selectedSlug={selected?.slug ?? null}
            page={page}
            gamePage={entry.ofGame}
            pages={RAIL_PAGES.map((b) => ({ ...b, badge: b.badge(railState) }))}
            onSelect={(g) => {
              select(g);
              setPage("play");
            }}
            onHome={() => setPage("play")}
            onPage={setPage}
          />
          <main className={s.main}>{main}</main>
          <FriendsPanel
            open={panelOpen}
            overlay={narrow}
            onToggle={() => setPanelOpen((o) => !o)}
            onOpenChat={openChat}
          />
          <ChatHost gameName={gameName} onOpenChat={openChat} />
        </div>
        {/* Drawn in the corner over the page: it comes last in the Tab order, as on screen. */}
        <SelfUpdateBanner />
      </div>
      {selected && splash && (
        <LaunchSplash
          game={selected}
          record={record}
          meta={install.launchingMeta}
          onDismissError={() => install.dismissError(selected.slug)}
          onCancel={() => void install.cancelLaunch(selected.slug)}
        />
      )}
      <CrashReportDialog
        open={install.crashReport !== null}
        game={crashGame}
        channel={install.crashReport?.channel ?? null}
        version={install.crashReport?.version ?? null}
        exitCode={install.crashReport?.exitCode ?? null}
        sinceMs={install.crashReport?.sinceMs ?? 0}
        onClose={install.dismissCrashReport}
        onOpenSettings={() => {
          const offer = install.crashReport;
          if (!offer) return;
          select(offer.slug);
          install.dismissCrashReport();
          openSettings("performance");
        }}
      />
      <BanNoticeDialog />
      <LaunchNotices />
      <SelfUpdatePrompt />
    </div>
  );
}
