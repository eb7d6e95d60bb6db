import { useEffect, useState } from "react";
import s from "./games.module.css";
import { DEFAULT_ACCENT, gameStyle, type Game } from "../model/game";
import { useInstallStore, type InstallRecord } from "./installStore";
import { useBranchLatest, useBranches } from "./queries";
import { PLACEHOLDER_BRANCHES, pickBranch } from "./branches";
import { useGameSelectionStore } from "./selection";
import { setActiveProfile, useActiveProfileStore, useProfiles } from "../model/profilesStore";
import { PlayPanel } from "./PlayPanel";
import { NoProfilePanel } from "./NoProfilePanel";
import { LiveBanner, NewsSection, PlayersOnlinePill } from "./LiveInfo";
import { LegacyMigrationBanner } from "./LegacyMigrationBanner";
import { useUnavailableGamesFolder } from "./gamesFolder";
import type { ErrorRecord } from "./launchError";
import { useAuthStore } from "../auth/authStore";
import { ipc } from "../bridge/ipc";
import { IconButton } from "../ui/IconButton";
import { Icon } from "../ui/icons";
import { hex6, safeColor } from "../ui/color";
import { openExternal } from "../platform/links";
import { useUpdaterStore } from "../update/updater";
import { imageSource } from "../ui/imageAddress";

export interface PlayPageProps {
  game: Game;
  record: InstallRecord;
  launching: boolean;
  running: boolean;
  starting: boolean;
  onDismissError: () => void;
  onPlay: (channel: string, profileId: string, version: string) => void;
  onPause: () => void;
  onOpenSettings: (tab?: string) => void;
}

export function PlayPage({
  game,
  record,
  launching,
  running,
  starting,
  onDismissError,
  onPlay,
  onPause,
  onOpenSettings,
}: PlayPageProps) {
  const branchesQuery = useBranches(game.slug);
  const branches = (branchesQuery.data ?? PLACEHOLDER_BRANCHES).filter((b) => b.id);
  const stored = useGameSelectionStore((st) => st.branchBySlug[game.slug]);
  const selectBranch = useGameSelectionStore((st) => st.selectBranch);
  const [branch, setBranch] = useState(() => pickBranch(branches, stored));
  const branchKey = branches.map((b) => b.id).join(",");
  useEffect(() => {
    setBranch((current) => pickBranch(branches, stored, current));
    // `branches` is a new array each render: its ids (branchKey) say when
    // the list changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [branchKey]);

  const latest = useBranchLatest(game.slug, branch, !!branchesQuery.data);
  const refreshInstallStatus = useInstallStore((st) => st.refreshInstallStatus);
  const startInstall = useInstallStore((st) => st.startInstall);
  const reopenCrashReport = useInstallStore((st) => st.reopenCrashReport);
  useEffect(() => {
    void refreshInstallStatus(game.slug, branch);
  }, [game.slug, branch, refreshInstallStatus]);

  const profiles = useProfiles().data?.[game.slug] ?? [];
  const activeId = useActiveProfileStore((st) => st.active[game.slug]);
  const setActive = setActiveProfile;
  const activeProfile = profiles.find((p) => p.id === activeId) ?? profiles[0] ?? null;
  const logout = useAuthStore((st) => st.logout);
  // The games disk absent at start: nothing is offered that would write into the default folder instead.
  const folderMissing = useUnavailableGamesFolder();
  const [heroFailed, setHeroFailed] = useState(false);

  const branchVersion = branches.find((b) => b.id === branch)?.version;
  const version = latest.data?.version || branchVersion || "?";
  const chooseBranch = (id: string) => {
    setBranch(id);
    selectBranch(game.slug, id);
  };

  const install = () => {
    if (record.needs_update && activeProfile) onPlay(branch, activeProfile.id, version);
    else void startInstall(game.slug, branch);
  };

  const onErrorAction = (e: ErrorRecord) => {
    switch (e.action) {
      case "relogin":
        void logout();
        return;
      case "crash-report":
        reopenCrashReport(game.slug);
        return;
      case "switch-stable":
        chooseBranch("stable");
        onDismissError();
        return;
      case "time-settings":
        ipc.openTimeSettings().catch((err) => console.warn("[play] ouverture des réglages de l'heure impossible", err));
        return;
      case "update-launcher":
        void useUpdaterStore.getState().triggerCheck("user");
        return;
      default:
        onOpenSettings(e.settingsTab);
    }
  };

  const accent = hex6(safeColor(game.color, DEFAULT_ACCENT));
  return (
    <div className={s.page} style={gameStyle(game)}>
      <div className={s.hero}>
        {imageSource(game.hero_image_url) && !heroFailed && (
          <img src={imageSource(game.hero_image_url)!} alt="" onError={() => setHeroFailed(true)} draggable={false} />
        )}
        <div className={s.shade} />
      </div>
      <div className={s.content}>
        <div className={s.topBar}>
          <PlayersOnlinePill game={game} />
          {latest.data?.changelog_url && (
            <button type="button" className={s.pillBtn} onClick={() => void openExternal(latest.data?.changelog_url)}>
              <span className={s.pillText}>Notes de mise à jour</span> <Icon name="external" size={12} />
            </button>
          )}
          <span className={s.spacer} />
          <IconButton
            icon="settings"
            tooltip={`Paramètres ${game.name}`}
            tooltipSide="left"
            onClick={() => onOpenSettings()}
          />
        </div>
        {game.live_banner && <LiveBanner banner={game.live_banner} />}
        {!folderMissing && <LegacyMigrationBanner slug={game.slug} branch={branch} />}
        <div className={s.grid}>
          {profiles.length === 0 ? (
            <NoProfilePanel gameName={game.name} />
          ) : (
            <PlayPanel
              gameName={game.name}
              tagline={game.tagline}
              description={game.description}
              accent={accent}
              record={record}
              launching={launching}
              running={running}
              starting={starting}
              branches={branches}
              branchesPending={branchesQuery.isPending}
              branch={branch}
              onBranch={chooseBranch}
              profiles={profiles}
              activeProfile={activeProfile}
              onChooseProfile={(id) => setActive(game.slug, id)}
              onInstall={install}
              onPlay={() => activeProfile && onPlay(branch || "stable", activeProfile.id, version)}
              onPause={onPause}
              onErrorAction={onErrorAction}
              onDismissError={onDismissError}
              folderMissing={folderMissing}
            />
          )}
          <NewsSection slug={game.slug} gameName={game.name} />
        </div>
      </div>
    </div>
  );
}
