import { useEffect, useState } from "react";
import { CHECK_ERROR, useUpdaterStore } from "../update/updater";
import { ipc } from "../bridge/ipc";
import { useAuthStore } from "../auth/authStore";
import { SERVICE_HOST, SERVICE_WEB } from "../config";
import { hostPlatform } from "../games/installStore";
import { LogsViewer } from "../logs/LogsViewer";
import { useLogCleanup } from "../logs/useLogCleanup";
import { Button, SectionHeader, SettingsRow, Spinner, SteadyText, SubHeader } from "../ui/basic";
import { cn } from "../ui/cn";
import { Toggle } from "../ui/controls";
import { Dropdown } from "../ui/Dropdown";
import { Icon, type IconName } from "../ui/icons";
import { ManualAddress } from "../ui/ManualAddress";
import s from "../games/games.module.css";
import {
  channelListErrorText,
  channelOptions,
  launcherChannels,
  preferenceErrorText,
  selectedChannel,
  type LauncherChannelList,
} from "./launcherChannels";
import {
  readBackAutostart,
  setAutoCleanLogs,
  setCloseToTray,
  setCrashReportsAnonymous,
  setStartMinimized,
  setStartWithSystem,
  useAppSettings,
} from "../model/settings";
import { GamesFolderSection } from "./GamesFolderSection";
import { TermsViewer } from "./TermsViewer";
import { platformWording } from "./wording";
import { Notice, useTimedNotice } from "../ui/notice";
import { SocialSettingsPage } from "../social/SocialSettingsPage";

type EntryId = "account.friends" | "app.startup" | "app.application" | "app.diagnostics" | "app.about";

// The privacy page exists only for the macOS microphone permission.
const NAV: Array<{ group: string; entries: Array<{ id: EntryId; label: string; icon: IconName }> }> = [
  { group: "Compte", entries: [{ id: "account.friends", label: "Social", icon: "users" }] },
  {
    group: "Launcher",
    entries: [
      { id: "app.startup", label: "Démarrage", icon: "play" },
      { id: "app.application", label: "Application", icon: "monitor" },
      { id: "app.diagnostics", label: "Diagnostics", icon: "terminal" },
      { id: "app.about", label: "À propos", icon: "info" },
    ],
  },
];

function StartupPage() {
  const [settings] = useAppSettings();
  const wording = platformWording(hostPlatform());
  useEffect(() => {
    void readBackAutostart();
  }, []);
  return (
    <>
      <SectionHeader title="Démarrage" subtitle="Quand et comment le launcher s'ouvre, et comment il se ferme." />
      <SubHeader>{wording.autostartHeading}</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="play"
          title={wording.autostartTitle}
          description="Le launcher s'ouvre automatiquement à l'ouverture de session"
        >
          <Toggle
            checked={settings.startWithWindows}
            label={wording.autostartTitle}
            onChange={(v) => void setStartWithSystem(v)}
          />
        </SettingsRow>
      </div>
      <SubHeader>Comportement</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="minus"
          title={`Démarrer réduit dans ${wording.minimisedTarget}`}
          description="Évite l'ouverture complète de la fenêtre"
        >
          <Toggle
            checked={settings.startMinimized}
            label="Démarrer réduit"
            onChange={(v) => void setStartMinimized(v)}
          />
        </SettingsRow>
        <SettingsRow
          icon="close"
          title={`Fermer = réduire dans ${wording.trayTarget}`}
          description="Le launcher reste actif en arrière-plan"
        >
          <Toggle
            checked={settings.closeToTray}
            label={`Fermer dans ${wording.trayTarget}`}
            onChange={(v) => void setCloseToTray(v)}
          />
        </SettingsRow>
        <UpdateNotificationsRow />
      </div>
    </>
  );
}

function UpdateNotificationsRow() {
  const [settings, update] = useAppSettings();
  return (
    <SettingsRow
      icon="download"
      title="Notifications de mise à jour"
      description="Affiche une notification quand une MAJ est disponible"
    >
      <Toggle
        checked={settings.updateNotifications}
        label="Notifications de mise à jour"
        onChange={(v) => update({ updateNotifications: v })}
      />
    </SettingsRow>
  );
}

const CHANNEL_TEXT = "On t'enverra les builds publiés sur ce canal au prochain check.";

function ChannelRow() {
  const [list, setList] = useState<LauncherChannelList | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useTimedNotice();
  useEffect(() => {
    let live = true;
    launcherChannels
      .list()
      .then((answer) => live && setList(answer))
      .catch((err) => live && setNotice({ kind: "error", text: channelListErrorText(err), sticky: true }));
    return () => {
      live = false;
    };
  }, [setNotice]);

  const choose = async (slug: string) => {
    if (!list || slug === list.preferred || saving) return;
    setSaving(true);
    try {
      const preferred = await launcherChannels.setPreference(slug);
      setList({ ...list, preferred });
      setNotice({ kind: "ok", text: "Préférence enregistrée" });
    } catch (err) {
      setNotice({ kind: "error", text: preferenceErrorText(err) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <SettingsRow
      icon="zap"
      title="Canal préféré"
      description={
        <>
          <SteadyText shown={list ? CHANNEL_TEXT : "Chargement…"} texts={[CHANNEL_TEXT, "Chargement…"]} />
          <Notice notice={notice} />
        </>
      }
    >
      {list ? (
        <Dropdown
          width={220}
          ariaLabel="Canal préféré"
          value={selectedChannel(list)}
          options={channelOptions(list)}
          onChange={(v) => void choose(v)}
        />
      ) : (
        // The list's place, kept while it is asked: the row's text wraps once, not twice.
        <div className={s.channelSlot} aria-hidden="true" />
      )}
    </SettingsRow>
  );
}

function UpdateCheckRow() {
  const [checking, setChecking] = useState(false);
  const [notice, setNotice] = useTimedNotice();
  const check = async () => {
    const updater = useUpdaterStore.getState();
    if (checking || updater.phase === "check" || updater.phase === "dl" || updater.phase === "apply") return;
    setChecking(true);
    setNotice(null);
    try {
      // A found version opens the update dialog; a failure shows there too.
      const info = await updater.startCheck();
      if (!info?.available) setNotice({ kind: "ok", text: "Tu es déjà à jour." });
    } catch (err) {
      console.warn("updater: manual check failed", err);
      useUpdaterStore.setState({ phase: "err", errorKind: "check", error: CHECK_ERROR });
    } finally {
      setChecking(false);
    }
  };
  return (
    <SettingsRow
      icon="refresh"
      title="Vérifier les mises à jour"
      description={
        <>
          Recherche manuellement une nouvelle version
          <Notice notice={notice} />
        </>
      }
    >
      {/* Busy, not disabled: a disabled button drops the keyboard's focus to the page. */}
      <Button
        size="sm"
        variant="neutral"
        aria-disabled={checking || undefined}
        aria-label={checking ? "Vérifier" : undefined}
        onClick={() => void check()}
      >
        {checking ? <Spinner /> : "Vérifier"}
      </Button>
    </SettingsRow>
  );
}

function ApplicationPage() {
  const [settings, update] = useAppSettings();
  const [terms, setTerms] = useState(false);
  return (
    <>
      <SectionHeader title="Application" subtitle="Apparence et canal de mise à jour du launcher." />
      <SubHeader>Interface</SubHeader>
      <div className={s.rows}>
        <SettingsRow icon="monitor" title="Thème" description="Couleur globale du launcher">
          <Dropdown
            width={180}
            ariaLabel="Thème"
            value={settings.theme}
            options={[
              { value: "dark", label: "Sombre" },
              { value: "light", label: "Clair" },
            ]}
            onChange={(v) => update({ theme: v === "light" ? "light" : "dark" })}
          />
        </SettingsRow>
        <SettingsRow
          icon="comment"
          title="Langue du launcher"
          description="Détectée depuis ton système"
          value={settings.locale === "fr" ? "Français" : "English"}
        />
        <ChannelRow />
        <UpdateCheckRow />
      </div>
      <SubHeader>Conditions d'utilisation</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="shield"
          title="Contrat de licence"
          description="Relire les conditions acceptées au premier lancement."
        >
          <Button size="sm" variant="neutral" onClick={() => setTerms(true)}>
            Revoir
          </Button>
        </SettingsRow>
      </div>
      {terms && <TermsViewer onClose={() => setTerms(false)} />}
    </>
  );
}

function DiagnosticsPage() {
  const [settings, update] = useAppSettings();
  const [viewer, setViewer] = useState(false);
  const cleanup = useLogCleanup();
  return (
    <>
      <SectionHeader title="Diagnostics" subtitle="Logs, dossier d'installation et rapports de crash." />
      <SubHeader>Logs</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="bug"
          title="Logs verbeux"
          description="Active les traces TRACE/DEBUG. À utiliser quand tu signales un bug."
        >
          <Toggle
            checked={settings.verboseLogs}
            label="Activer les logs verbeux"
            onChange={(v) => update({ verboseLogs: v })}
          />
        </SettingsRow>
        <SettingsRow
          icon="terminal"
          title="Voir les logs"
          description="Affiche le journal du launcher dans une fenêtre intégrée."
        >
          <Button size="sm" variant="neutral" onClick={() => setViewer(true)}>
            Voir les logs
          </Button>
        </SettingsRow>
        <SettingsRow
          icon="trash"
          title="Nettoyer les journaux"
          description="Supprime les journaux de plus de sept jours. Tu vois ce qui part avant de valider."
        >
          <Button
            size="sm"
            variant="neutral"
            aria-disabled={cleanup.busy || undefined}
            onClick={() => void (cleanup.busy || cleanup.start())}
          >
            {cleanup.busy ? "Analyse…" : "Nettoyer…"}
          </Button>
        </SettingsRow>
        <SettingsRow
          icon="refresh"
          title="Nettoyer au démarrage"
          description="Fait ce ménage tout seul à chaque ouverture du launcher."
        >
          <Toggle
            checked={settings.autoCleanLogs}
            label="Nettoyer les journaux au démarrage"
            onChange={(v) => void setAutoCleanLogs(v)}
          />
        </SettingsRow>
      </div>
      <GamesFolderSection />
      <SubHeader>Rapports de crash</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="alert"
          title="Rapports de crash"
          description="Envoyés automatiquement pour améliorer la qualité du launcher et des jeux Tolvan."
          value="Toujours actif"
        />
        <SettingsRow
          icon="user"
          title="Anonymiser mes rapports de crash"
          description="Mon compte Tolvan ne sera pas associé aux rapports envoyés."
        >
          <Toggle
            checked={settings.crashReportsAnonymous}
            label="Anonymiser les rapports de crash"
            onChange={(v) => void setCrashReportsAnonymous(v)}
          />
        </SettingsRow>
      </div>
      <LogsViewer open={viewer} onClose={() => setViewer(false)} initialTab="launcher" />
    </>
  );
}

export function AboutPage({ version }: { version: string }) {
  // As at sign-in, the address opened stays shown to copy: a browser that
  // cannot start leaves the player nothing else.
  const [opened, setOpened] = useState<string | null>(null);
  const open = (path: string) => {
    const url = `${SERVICE_WEB}${path}`;
    setOpened(url);
    ipc.openExternalUrl(url).catch((err) => console.warn("[settings] lien non ouvert dans le navigateur", err));
  };
  const link = (label: string, path: string) => (
    <button type="button" onClick={() => open(path)} className={s.aboutLink}>
      {label}
    </button>
  );
  return (
    <>
      <SectionHeader title="À propos" subtitle="Version, statut et liens utiles." />
      <SubHeader>Version</SubHeader>
      <div className={s.rows}>
        <SettingsRow icon="info" title="Tolvan Launcher" description={`Version ${version}`}>
          <Button size="sm" variant="ghost" disabled>
            À jour
          </Button>
        </SettingsRow>
      </div>
      <SubHeader>Liens</SubHeader>
      <div className={s.rows}>
        <SettingsRow icon="external" title="Site officiel" description={SERVICE_HOST}>
          <Button size="sm" variant="neutral" onClick={() => open("")}>
            Ouvrir
          </Button>
        </SettingsRow>
        <SettingsRow icon="zap" title="Statut des serveurs" description={`${SERVICE_HOST}/status`}>
          <Button size="sm" variant="neutral" onClick={() => open("/status")}>
            Ouvrir
          </Button>
        </SettingsRow>
      </div>
      <div className={s.aboutLinks}>
        {link("Confidentialité", "/legal/privacy")}
        {link("Conditions d'utilisation", "/legal/terms")}
        {link("Statut", "/status")}
      </div>
      {opened && (
        <div className={s.aboutAddress}>
          <ManualAddress
            url={opened}
            label="Le navigateur ne s'ouvre pas ? Ouvre cette adresse à la main :"
            testId="about-url"
          />
        </div>
      )}
    </>
  );
}

export function SettingsPage() {
  const [entry, setEntry] = useState<EntryId>("account.friends");
  const [version, setVersion] = useState("-");
  const logout = useAuthStore((st) => st.logout);
  useEffect(() => {
    let live = true;
    ipc
      .launcherVersion()
      .then((v) => live && typeof v === "string" && setVersion(v))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  let page: React.ReactNode;
  if (entry === "account.friends") page = <SocialSettingsPage />;
  else if (entry === "app.startup") page = <StartupPage />;
  else if (entry === "app.application") page = <ApplicationPage />;
  else if (entry === "app.diagnostics") page = <DiagnosticsPage />;
  else page = <AboutPage version={version} />;

  return (
    <div className={s.settings}>
      <nav className={s.settingsSide} aria-label="Paramètres">
        <div className={s.settingsHeading}>Paramètres</div>
        {NAV.map((g) => (
          <div key={g.group} className={s.routeGroup}>
            <div className={s.routeGroupName}>{g.group}</div>
            {g.entries.map((e) => (
              <button
                key={e.id}
                type="button"
                aria-current={entry === e.id ? "page" : undefined}
                className={cn(s.routeBtn, entry === e.id && s.routeActive)}
                onClick={() => setEntry(e.id)}
              >
                <Icon name={e.icon} size={15} /> {e.label}
              </button>
            ))}
          </div>
        ))}
        <div className={s.settingsFoot}>
          <Button size="sm" variant="ghost" onClick={() => void logout()}>
            <Icon name="logout" size={14} /> Se déconnecter
          </Button>
          <div className={s.settingsVersion}>
            Tolvan Launcher <span>v{version}</span>
          </div>
        </div>
      </nav>
      <div className={s.settingsMain}>{page}</div>
    </div>
  );
}
