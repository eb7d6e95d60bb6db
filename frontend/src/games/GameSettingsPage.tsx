import { useState } from "react";
import s from "./games.module.css";
import { gameStyle, shortMark, type Game } from "../model/game";
import { useBranches } from "./queries";
import { useRamBudget } from "./queries";
import { PLACEHOLDER_BRANCHES, branchOption } from "./branches";
import {
  refreshProfiles,
  setActiveProfile as setActive,
  setDefaultProfileRequest,
  useActiveProfileStore,
  useProfiles,
} from "../model/profilesStore";
import { emptyRecord, useInstallStore } from "./installStore";
import { clampGb, memoryBounds } from "./memory";
import { frenchDate } from "./PlayPanel";
import { useAppSettings, useGameSettings, updateGameSettings, readGameSettings } from "../model/settings";
import { Badge, Button, SectionHeader, SettingsRow, SubHeader } from "../ui/basic";
import { NBSP } from "../bridge/sizes";
import { frenchTypography } from "../ui/markdown";
import { Slider } from "../ui/controls";
import { Dropdown } from "../ui/Dropdown";
import { Icon, type IconName } from "../ui/icons";
import { SkinFaceAvatar } from "../skins/SkinFaceAvatar";
import { SkinsModal } from "../skins/SkinsModal";
import { profileSkinUrl } from "../skins/wardrobe";
import { openExternal } from "../platform/links";
import { SERVICE_HOST, serviceUrls } from "../config";
import { cn } from "../ui/cn";
import { LogsViewer } from "../logs/LogsViewer";
import { useGamesFolderPath } from "./gamesFolder";
import { imageSource } from "../ui/imageAddress";

const ROUTES: Array<{ id: string; label: string; icon: IconName }> = [
  { id: "profile", label: "Profil & identité", icon: "user" },
  { id: "performance", label: "Performance", icon: "cpu" },
  { id: "branch", label: "Branche", icon: "refresh" },
  { id: "installation", label: "Installation", icon: "folder" },
  { id: "logs", label: "Logs", icon: "terminal" },
];

function ProfilesTab({ game }: { game: Game }) {
  const listing = useProfiles();
  const loading = listing.isFetching;
  const refresh = refreshProfiles;
  const profiles = listing.data?.[game.slug] ?? [];
  const activeId = useActiveProfileStore((st) => st.active[game.slug]);
  const [settings] = useGameSettings(game.slug);
  const active = profiles.find((p) => p.id === activeId) ?? profiles[0];
  const defaultId = settings.defaultProfileId ?? active?.id;
  const [wardrobeFor, setWardrobeFor] = useState<string | null>(null);
  const wardrobeProfile = profiles.find((p) => p.id === wardrobeFor);
  const makeDefault = async (id: string) => {
    const previousActive = useActiveProfileStore.getState().active[game.slug];
    const previousDefault = readGameSettings(game.slug).defaultProfileId;
    setActive(game.slug, id);
    updateGameSettings(game.slug, { defaultProfileId: id });
    try {
      await setDefaultProfileRequest(id);
    } catch (err) {
      if (previousActive) setActive(game.slug, previousActive);
      updateGameSettings(game.slug, { defaultProfileId: previousDefault });
      console.warn("[profiles] setDefault failed", err);
    }
  };
  return (
    <>
      <SectionHeader
        title={`Profils · ${game.name}`}
        subtitle={`Création, renommage et archivage se font sur ${SERVICE_HOST}. Le launcher liste tes profils en lecture seule.`}
        actions={
          <>
            <Button variant="ghost" size="sm" disabled={loading} onClick={() => void refresh()}>
              {loading ? "Rafraîchissement…" : "Rafraîchir"}
            </Button>
            <Button variant="primary" size="sm" onClick={() => void openExternal(serviceUrls.accountProfiles)}>
              Gérer sur {SERVICE_HOST}
            </Button>
          </>
        }
      />
      <SubHeader>
        Profils · {profiles.length} / {game.max_profiles_per_user ?? "?"}
      </SubHeader>
      <div className={s.rows}>
        {profiles.length === 0 && (
          <p className={s.desc}>
            Tu n'as pas encore de profil sur {game.name}. Crée-en un sur {SERVICE_HOST}/account/profiles, puis
            rafraîchis la liste.
          </p>
        )}
        {profiles.map((p) => (
          <div key={p.id} className={p.id === active?.id ? s.profileActive : undefined}>
            <SettingsRow
              title={
                <span className={s.profileTitle}>
                  <SkinFaceAvatar url={profileSkinUrl(p)} size={40} /> {p.username}{" "}
                  {p.id === defaultId && <Badge tone="ok">Par défaut</Badge>}
                </span>
              }
              description={`Créé le ${frenchDate(p.created_at, "long", true)}`}
            >
              {p.id !== defaultId && (
                <Button size="sm" variant="ghost" onClick={() => void makeDefault(p.id)}>
                  Définir par défaut
                </Button>
              )}
              <Button size="sm" variant="ghost" onClick={() => setWardrobeFor(p.id)}>
                Apparence
              </Button>
            </SettingsRow>
          </div>
        ))}
      </div>
      {wardrobeProfile && (
        <SkinsModal game={game} profile={wardrobeProfile} open onClose={() => setWardrobeFor(null)} />
      )}
    </>
  );
}

function PerformanceTab({ game }: { game: Game }) {
  const budget = useRamBudget();
  const [app] = useAppSettings();
  const [settings, update] = useGameSettings(game.slug);
  const { lower, upper } = memoryBounds(budget.data);
  const M = clampGb(settings.ramMaxGb ?? app.defaultRamMaxGb, lower, upper);
  const m = clampGb(settings.ramMinGb ?? app.defaultRamMinGb, lower, M);
  const R = clampGb(game.recommended_ram_gb ?? 4, lower, upper);
  const r = clampGb(game.minimum_ram_gb ?? 2, lower, upper);
  const own = settings.ramMinGb !== undefined || settings.ramMaxGb !== undefined;
  const b = budget.data;
  const machineText = frenchTypography(
    !b
      ? "Lecture de la mémoire physique…"
      : b.totalMb === null
        ? `Mémoire physique non mesurable sur cette machine : le plafond de ${upper} Go ci-dessus est une borne d'interface, pas une mesure. Le lancement ne la fera pas respecter.`
        : `Plafond ${upper} Go : ${Math.max(1, Math.round(b.reserveMb / 1024))} Go restent au système, au launcher et à la part hors-tas du jeu (natives, code compilé), qui ne compte pas dans le Xmx.`,
  );
  const machineValue = b?.totalMb
    ? `${Math.round(b.totalMb / 1024)}${NBSP}Go`
    : budget.isLoading
      ? "Mesure…"
      : "Non mesurée";
  return (
    <>
      <SectionHeader
        title="Performance"
        subtitle={`Allocation mémoire pour ${game.name}. Surcharge les valeurs par défaut du launcher.`}
        actions={
          own && (
            <Button
              size="sm"
              variant="ghost"
              onClick={() =>
                update({
                  ramMinGb: clampGb(app.defaultRamMinGb, lower, upper),
                  ramMaxGb: clampGb(Math.max(app.defaultRamMaxGb, app.defaultRamMinGb), lower, upper),
                })
              }
            >
              Réinitialiser
            </Button>
          )
        }
      />
      <SubHeader>Mémoire vive</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          title="RAM minimum (Xms)"
          description={frenchTypography(`${m} Go · minimum recommandé : ${r} Go · réservé au démarrage du jeu`)}
        >
          <div className={s.ramSlider}>
            <Slider
              label="RAM minimum"
              value={m}
              min={lower}
              max={M}
              marks={[r]}
              format={(v) => `${v}${NBSP}Go`}
              onChange={(v) => update({ ramMinGb: clampGb(v, lower, M), ramMaxGb: M })}
            />
          </div>
        </SettingsRow>
        <SettingsRow
          title="RAM maximum (Xmx)"
          description={frenchTypography(`${M} Go · recommandé pour ${game.name} : ${R} Go`)}
        >
          <div className={s.ramSlider}>
            <Slider
              label="RAM maximum"
              value={M}
              min={lower}
              max={upper}
              marks={[R]}
              format={(v) => `${v}${NBSP}Go`}
              onChange={(v) => {
                const max = clampGb(v, lower, upper);
                update({ ramMaxGb: max, ramMinGb: Math.min(max, m) });
              }}
            />
          </div>
        </SettingsRow>
        <SettingsRow icon="cpu" title="Mémoire de cette machine" description={machineText} value={machineValue} />
      </div>
    </>
  );
}

function BranchTab({ game }: { game: Game }) {
  const q = useBranches(game.slug);
  const branches = (q.data ?? PLACEHOLDER_BRANCHES).filter((b) => b.id);
  const [settings, update] = useGameSettings(game.slug);
  const value =
    settings.defaultBranch ?? (branches.some((b) => b.id === "stable") ? "stable" : (branches[0]?.id ?? "stable"));
  const current = branches.find((b) => b.id === value);
  const text = current
    ? `${current.name || current.id}${current.version ? ` · v${current.version}` : ""}`
    : "Sélectionne une branche";
  return (
    <>
      <SectionHeader title="Branche" subtitle="Choisis la branche utilisée par défaut quand tu lances ce jeu." />
      <SubHeader>Sélection</SubHeader>
      <SettingsRow icon="refresh" title="Branche par défaut" description={text}>
        <Dropdown
          value={value}
          options={branches.map(branchOption)}
          onChange={(v) => update({ defaultBranch: v })}
          width={260}
          showDescription
        />
      </SettingsRow>
    </>
  );
}

/** The install status's own answer decides: a game with an update pending is still installed. */
export function installationState(record: { on_disk: boolean; needs_update: boolean }): string {
  if (!record.on_disk) return "Pas encore installé sur cette machine";
  return record.needs_update ? "Installé — une mise à jour est disponible" : "Installé et à jour";
}

function InstallationTab({ game }: { game: Game }) {
  const record = useInstallStore((st) => st.byGame[game.slug]) ?? emptyRecord();
  const current = useInstallStore((st) => st.currentInstall === game.slug);
  const { startInstall, uninstall } = useInstallStore();
  const [confirming, setConfirming] = useState(false);
  const folder = useGamesFolderPath(game.slug);
  return (
    <>
      <SectionHeader title="Installation" subtitle="État de l'installation locale et actions de maintenance." />
      <SubHeader>Statut</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="folder"
          title="Dossier d'installation"
          description="Géré par Tolvan. Les fichiers ne sont pas modifiables manuellement."
        >
          <span className={s.pathPill}>{folder}</span>
        </SettingsRow>
        <SettingsRow
          icon="check"
          title="État"
          description={installationState(record)}
          value={
            <span className={record.on_disk ? s.stateInstalled : s.stateMissing}>
              {record.on_disk ? "Installé" : "Non installé"}
            </span>
          }
        />
      </div>
      <SubHeader>Maintenance</SubHeader>
      <div className={s.rows}>
        <SettingsRow
          icon="refresh"
          title="Réinstaller"
          description="Re-télécharge tous les fichiers manquants ou corrompus."
        >
          <Button size="sm" variant="ghost" disabled={current} onClick={() => void startInstall(game.slug)}>
            {current ? `Installation… ${record.progress ?? 0}${NBSP}%` : "Réinstaller"}
          </Button>
        </SettingsRow>
        <SettingsRow
          icon="trash"
          danger
          title="Désinstaller"
          description="Supprime tous les fichiers du jeu de cette machine. La JVM partagée est conservée."
        >
          {confirming ? (
            <>
              <Button size="sm" variant="ghost" onClick={() => setConfirming(false)}>
                Annuler
              </Button>
              <Button
                size="sm"
                variant="danger"
                disabled={current}
                onClick={() => void uninstall(game.slug).then(() => setConfirming(false))}
              >
                Confirmer
              </Button>
            </>
          ) : (
            <Button
              size="sm"
              variant="danger"
              disabled={!record.on_disk || current}
              onClick={() => setConfirming(true)}
            >
              Désinstaller
            </Button>
          )}
        </SettingsRow>
      </div>
    </>
  );
}

function LogsTab({ game }: { game: Game }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <SectionHeader title="Logs" subtitle="Le journal d'exécution du jeu, utile pour diagnostiquer un crash." />
      <SubHeader>Visionneuse</SubHeader>
      <SettingsRow
        icon="terminal"
        title="Voir les logs"
        description="Affiche la sortie du jeu et celle du launcher dans une fenêtre intégrée."
      >
        <Button size="sm" variant="neutral" onClick={() => setOpen(true)}>
          Voir les logs
        </Button>
      </SettingsRow>
      <LogsViewer
        open={open}
        onClose={() => setOpen(false)}
        game={{ slug: game.slug, name: game.name }}
        initialTab="game"
      />
    </>
  );
}

export function GameSettingsPage({
  game,
  initialRoute,
  onBack,
}: {
  game: Game;
  initialRoute: string;
  onBack: () => void;
}) {
  const [route, setRoute] = useState(ROUTES.some((r) => r.id === initialRoute) ? initialRoute : "profile");
  return (
    <div className={s.settings} style={gameStyle(game)}>
      <nav className={s.settingsSide}>
        <button type="button" className={s.routeBtn} onClick={onBack}>
          <Icon name="chevronLeft" size={14} /> Retour au jeu
        </button>
        <div className={s.settingsGame}>
          <div className={cn(s.tile, s.settingsMark)}>
            {imageSource(game.logo_url) ? (
              <img src={imageSource(game.logo_url)!} alt="" />
            ) : (
              shortMark(game).slice(0, 2)
            )}
          </div>
          <div>
            <div className={s.settingsGameLabel}>Paramètres</div>
            <div className={s.settingsGameName}>{game.name}</div>
          </div>
        </div>
        {ROUTES.map((r) => (
          <button
            key={r.id}
            type="button"
            className={cn(s.routeBtn, route === r.id && s.routeActive)}
            aria-current={route === r.id ? "page" : undefined}
            onClick={() => setRoute(r.id)}
          >
            <Icon name={r.icon} size={15} /> {r.label}
          </button>
        ))}
      </nav>
      <div className={s.settingsMain}>
        {route === "profile" && <ProfilesTab game={game} />}
        {route === "performance" && <PerformanceTab game={game} />}
        {route === "branch" && <BranchTab game={game} />}
        {route === "installation" && <InstallationTab game={game} />}
        {route === "logs" && <LogsTab game={game} />}
      </div>
    </div>
  );
}
