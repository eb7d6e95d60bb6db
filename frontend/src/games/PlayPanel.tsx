import { useEffect, useRef, useState } from "react";
import s from "./games.module.css";
import type { InstallRecord } from "./installStore";
import type { ErrorRecord } from "./launchError";
import type { Branch } from "./branches";
import { branchOption } from "./branches";
import type { Profile } from "../model/profilesStore";
import { progressHeadParts, progressValueText } from "./progressText";
import { unavailableRootPlayText, type UnavailableRoot } from "./gamesFolder";
import { OverflowTooltip } from "../ui/Tooltip";
import { Button, Spinner, SteadyText } from "../ui/basic";
import { frenchTypography } from "../ui/markdown";
import { Dropdown } from "../ui/Dropdown";
import { Menu, MenuButton, MenuContent, MenuItem, MenuLabel, MenuSeparator } from "../ui/Menu";
import { ProgressBar } from "../ui/controls";
import { Icon } from "../ui/icons";
import { SkinFaceAvatar } from "../skins/SkinFaceAvatar";
import { profileSkinUrl } from "../skins/wardrobe";
import { isMacos } from "../platform/platform";
import { openExternal } from "../platform/links";
import { SERVICE_HOST, serviceUrls } from "../config";

const ACTION_LABELS: Record<string, string> = {
  relogin: "Se reconnecter",
  "crash-report": "Voir le rapport",
  "game-settings": "Ouvrir les réglages du jeu",
  "switch-stable": "Passer en Stable",
  "update-launcher": "Mettre à jour le launcher",
};

export function actionLabel(action: string): string {
  if (action === "time-settings") return isMacos() ? "Ouvrir les Réglages" : "Ouvrir Date et heure";
  return ACTION_LABELS[action] ?? action;
}

export function supportText(e: ErrorRecord): string {
  const lines = [e.title, e.detail];
  if (e.code) lines.push(`Code pour le support : ${e.code}`);
  if (e.raw && e.raw !== e.detail) lines.push(`Détail : ${e.raw}`);
  return lines.join("\n");
}

export function InstallErrorCard({
  error,
  showAction,
  onAction,
  onDismiss,
}: {
  error: ErrorRecord;
  showAction: boolean;
  onAction: () => void;
  onDismiss: () => void;
}) {
  const [copy, setCopy] = useState<"idle" | "ok" | "fail">("idle");
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const doCopy = async () => {
    try {
      await navigator.clipboard.writeText(supportText(error));
      setCopy("ok");
    } catch (err) {
      console.warn("[install] copie support impossible", err);
      setCopy("fail");
    }
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopy("idle"), 2500);
  };
  return (
    <div role="alert" className={s.errorCard}>
      <Icon name="alert" size={18} />
      <div className={s.errorBody}>
        <div className={s.errorTitle}>{frenchTypography(error.title)}</div>
        <div>{frenchTypography(error.detail)}</div>
        {error.code && <div className={s.errorCode}>Code pour le support : {error.code}</div>}
        <div className={s.errorActions}>
          {error.action && showAction && (
            <Button size="sm" variant="neutral" data-error-action={error.action} onClick={onAction}>
              {actionLabel(error.action)}
            </Button>
          )}
          <button type="button" className={s.linkBtn} onClick={() => void doCopy()}>
            {copy === "ok" ? "Copié" : copy === "fail" ? "Copie impossible" : "Copier pour le support"}
          </button>
        </div>
      </div>
      <button type="button" aria-label="Fermer" className={s.closeBtn} onClick={onDismiss}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}

function frenchDate(iso: string | undefined, month: "short" | "long", year = false): string {
  if (!iso) return "";
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "";
  return new Intl.DateTimeFormat("fr-FR", { day: "2-digit", month, ...(year ? { year: "numeric" } : {}) }).format(t);
}

export { frenchDate };

export function ProfilePicker({
  gameName,
  active,
  profiles,
  onChoose,
}: {
  gameName: string;
  active: Profile | null;
  profiles: Profile[];
  onChoose: (id: string) => void;
}) {
  const [open, setOpen] = useState(false);
  if (!active) return null;
  return (
    <Menu open={open} onOpenChange={setOpen}>
      <MenuButton>
        <button type="button" className={s.pickerBtn} aria-label={`Profil actif sur ${gameName} : ${active.username}`}>
          <SkinFaceAvatar url={profileSkinUrl(active)} size={24} />
          <span className={s.pickerName}>{active.username}</span>
          <Icon name="chevronDown" size={14} className={`${s.chev} ${open ? s.chevOpen : ""}`} />
        </button>
      </MenuButton>
      <MenuContent label={`Profil actif sur ${gameName}`} className={s.pickerMenu} side="top">
        <MenuLabel className={s.pickerHead}>Profil actif sur {gameName}</MenuLabel>
        {profiles.map((p) => (
          <MenuItem key={p.id} className={s.pickerItem} onSelect={() => onChoose(p.id)}>
            <SkinFaceAvatar url={profileSkinUrl(p)} size={28} />
            <span className={s.pickerText}>
              <div>{p.username}</div>
              <div className={s.pickerSub}>Créé le {frenchDate(p.created_at, "short")}</div>
            </span>
            {p.id === active.id && <Icon name="check" size={14} className={s.pickerCheck} />}
          </MenuItem>
        ))}
        <MenuSeparator className={s.pickerSep} />
        <MenuItem className={s.pickerItem} onSelect={() => void openExternal(serviceUrls.accountProfiles)}>
          <span className={s.pickerText}>
            <div>Gérer mes profils</div>
            <div className={s.pickerSub}>{SERVICE_HOST}/account/profiles</div>
          </span>
          <Icon name="external" size={14} />
        </MenuItem>
      </MenuContent>
    </Menu>
  );
}

/** One line: a long file name is cut with an ellipsis, the attempt count stays visible. */
function ProgressHead({ record }: { record: InstallRecord }) {
  const { before, file, after } = progressHeadParts(record);
  return (
    <div className={s.progressHead} data-testid="progress-head">
      <span>{before}</span>
      {file && <OverflowTooltip text={file} className={s.progressFile} />}
      {after && <span>{after}</span>}
    </div>
  );
}

export interface PlayPanelProps {
  gameName: string;
  tagline?: string | null;
  description?: string | null;
  accent: string;
  record: InstallRecord;
  launching: boolean;
  running: boolean;
  starting: boolean;
  branches: Branch[];
  /** While the branches are asked: the selector's place is kept, so nothing below moves when it comes. */
  branchesPending?: boolean;
  branch: string;
  onBranch: (id: string) => void;
  profiles: Profile[];
  activeProfile: Profile | null;
  onChooseProfile: (id: string) => void;
  onInstall: () => void;
  onPlay: () => void;
  onPause: () => void;
  onErrorAction: (e: ErrorRecord) => void;
  onDismissError: () => void;
  /** The recorded games folder is unavailable: said instead of offering to install or play. */
  folderMissing?: UnavailableRoot | null;
}

// The pending label and "Jouer" share one width: the status that arrives moves nothing beside the button.
const STEADY_PLAY = ["Vérification…", "Jouer"] as const;

export function PlayPanel(p: PlayPanelProps) {
  const r = p.record;
  // Until the install status is known no action is offered, only its place.
  const folderMissing = p.folderMissing ?? null;
  const statusPending = !folderMissing && !r.statusSettled && r.progress === null && !r.error;
  const installShown = !folderMissing && !statusPending && !r.installed && r.progress === null;
  const progressShown = r.progress !== null && r.progress < 100;
  const playShown = !folderMissing && !statusPending && r.installed && r.progress === null;
  const busy = p.launching || p.running;
  const branch = p.branches.find((b) => b.id === p.branch);
  const hasStable = p.branches.some((b) => b.id === "stable");
  const showAction = r.error?.action !== "switch-stable" || (p.branch !== "stable" && hasStable);

  const sizeKnown = Object.keys(r.sizeByChannel).length > 0 ? r.sizeByChannel[p.branch] : r.size_label || undefined;
  const installLabel = r.error
    ? "Réessayer"
    : `${r.needs_update ? "Mettre à jour" : "Installer"}${sizeKnown ? ` · ${sizeKnown}` : ""}`;
  const playLabel = p.launching ? "Lancement…" : p.starting ? "Démarrage du jeu…" : p.running ? "En jeu" : "Jouer";
  const picker = (
    <ProfilePicker gameName={p.gameName} active={p.activeProfile} profiles={p.profiles} onChoose={p.onChooseProfile} />
  );

  return (
    <section className={s.panel} aria-label="Jouer">
      <div>
        {p.tagline && <div className={s.tagline}>{p.tagline}</div>}
        <h1 className={s.gameTitle}>{p.gameName}</h1>
        {p.description && <p className={s.desc}>{p.description}</p>}
      </div>
      {p.branches.length > 1 && (
        <Dropdown
          ariaLabel="Branche"
          value={p.branch}
          options={p.branches.map(branchOption)}
          onChange={p.onBranch}
          direction="up"
          width="100%"
          showDescription
          footer="Les versions bêta / alpha peuvent être instables."
        />
      )}
      {p.branches.length <= 1 && p.branchesPending && <div className={s.branchSlot} aria-hidden="true" />}
      {folderMissing && (
        <div role="alert" className={s.errorCard} data-testid="games-folder-missing">
          <Icon name="alert" size={18} />
          <div className={s.errorBody}>
            <div className={s.errorTitle}>Dossier des jeux indisponible</div>
            <div>{frenchTypography(unavailableRootPlayText(folderMissing))}</div>
          </div>
        </div>
      )}
      {r.error && (
        <InstallErrorCard
          error={r.error}
          showAction={showAction}
          onAction={() => p.onErrorAction(r.error!)}
          onDismiss={p.onDismissError}
        />
      )}
      <div className={s.mainRow}>
        {installShown && (
          <Button
            variant="primary"
            className={s.playBtn}
            disabled={busy}
            onClick={p.onInstall}
            data-focus-key="game-action"
          >
            <Icon name="download" size={18} /> {frenchTypography(installLabel)}
          </Button>
        )}
        {progressShown && (
          <div className={s.progressBlock}>
            <ProgressHead record={r} />
            <ProgressBar
              value={r.progress ?? 0}
              color={p.accent}
              label="Installation"
              valueText={progressValueText(r)}
            />
            <div className={s.progressFoot}>
              <Button size="sm" variant="ghost" onClick={p.onPause} data-focus-key="game-action">
                <Icon name="pause" size={14} /> Pause
              </Button>
              {picker}
            </div>
          </div>
        )}
        {/* While the install status is asked this same button says so, disabled: the status that
            arrives turns it into Jouer in place, or gives the place to Installer. */}
        {(playShown || statusPending) && p.activeProfile && (
          <Button
            variant="primary"
            size="lg"
            className={s.playBtn}
            disabled={busy || statusPending}
            aria-busy={statusPending || undefined}
            onClick={p.onPlay}
            data-focus-key="game-action"
          >
            {p.launching || p.starting || statusPending ? <Spinner size={18} /> : <Icon name="play" size={18} />}{" "}
            <SteadyText shown={statusPending ? "Vérification…" : playLabel} texts={STEADY_PLAY} />
          </Button>
        )}
        {!progressShown && picker}
      </div>
      <div className={s.meta} data-testid="play-meta">
        {/* While the branches are asked the version's place is kept, so the line after it stays put. */}
        {(branch?.version || p.branchesPending) && (
          <span className={s.versionSlot} aria-hidden={!branch?.version || undefined}>
            {branch?.version
              ? `${branch.name || branch.tag.charAt(0).toUpperCase() + branch.tag.slice(1)} · ${branch.version}`
              : "\u00a0"}
          </span>
        )}
        {r.installed && p.activeProfile && !folderMissing && (
          <span className={s.metaOk} title={`À jour · en tant que ${p.activeProfile.username}`}>
            <Icon name="check" size={12} />
            <span className={s.metaOkText}>
              À jour · en tant que <bdi>{p.activeProfile.username}</bdi>
            </span>
          </span>
        )}
      </div>
    </section>
  );
}
