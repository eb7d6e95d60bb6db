import { useEffect, useState } from "react";
import { ipc } from "../bridge/ipc";
import { Button, SectionHeader, SettingsRow, SteadyText, SubHeader } from "../ui/basic";
import st from "./social.module.css";
import { Toggle } from "../ui/controls";
import { Dropdown } from "../ui/Dropdown";
import { Notice, useTimedNotice } from "../ui/notice";
import {
  DEFAULT_PRIVACY,
  FRIEND_REQUEST_OPTIONS,
  JOINABLE_BY_OPTIONS,
  loadPrivacy,
  patchPrivacy,
  privacyLoadErrorText,
  privacySaveErrorText,
} from "./privacy";
import type { PrivacySettings } from "./records";

type Key = "friend_request_policy" | "joinable_by";

export function SocialSettingsPage() {
  const [settings, setSettings] = useState<PrivacySettings>(DEFAULT_PRIVACY);
  const [loaded, setLoaded] = useState(false);
  const [notice, setNotice] = useTimedNotice();

  // A failed load is shown as such with a retry; nothing can be changed until
  // the real values are known.
  const [loadError, setLoadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setLoadError(null);
    loadPrivacy()
      .then((p) => {
        if (!live) return;
        setSettings(p);
        setLoaded(true);
      })
      .catch((err) => live && setLoadError(privacyLoadErrorText(err)));
    return () => {
      live = false;
    };
  }, [attempt]);

  const choose = async (key: Key, value: string) => {
    const before = settings;
    if (before[key] === value) return;
    setSettings({ ...before, [key]: value });
    try {
      const answer = await patchPrivacy({ [key]: value });
      const confirmed = typeof answer[key] === "string" ? (answer[key] as string) : value;
      setSettings((cur) => ({ ...cur, [key]: confirmed }));
      setNotice({ kind: "ok", text: "Préférence enregistrée" });
    } catch (err) {
      setSettings((cur) => ({ ...cur, [key]: before[key] }));
      setNotice({ kind: "error", text: privacySaveErrorText(err) });
    }
  };

  const setDiscord = async (enabled: boolean) => {
    const before = settings.discord_rich_presence;
    if (before === enabled) return;
    setSettings((cur) => ({ ...cur, discord_rich_presence: enabled }));
    try {
      await ipc.discordRpSetEnabled(enabled);
      setNotice({ kind: "ok", text: "Préférence enregistrée" });
    } catch (err) {
      console.warn("[privacy] discord_rp_set_enabled failed", err);
      setSettings((cur) => ({ ...cur, discord_rich_presence: before }));
      setNotice({ kind: "error", text: "Échec de l’enregistrement" });
    }
  };

  // Each description keeps the height of the longest one it can show, so the
  // rows below stay where they are when the values arrive.
  const description = (options: typeof FRIEND_REQUEST_OPTIONS, value: string) => (
    <SteadyText
      shown={
        loaded ? (options.find((o) => o.value === value)?.description ?? "") : loadError ? "Non chargé" : "Chargement…"
      }
      texts={[...options.map((o) => o.description), "Chargement…", "Non chargé"]}
    />
  );

  return (
    <>
      <SectionHeader
        title="Social"
        subtitle="Ta confidentialité sociale et tes intégrations sur Tolvan : qui peut t'ajouter, qui peut te rejoindre en jeu, et Discord."
      />
      {loadError && (
        <div role="alert" className={st.loadError}>
          <span>{loadError}</span>
          <Button size="sm" variant="ghost" onClick={() => setAttempt((n) => n + 1)}>
            Réessayer
          </Button>
        </div>
      )}
      <SubHeader>Confidentialité</SubHeader>
      <SettingsRow
        icon="userPlus"
        title="Qui peut m'envoyer une demande ?"
        description={description(FRIEND_REQUEST_OPTIONS, settings.friend_request_policy)}
      >
        <Dropdown
          width={220}
          ariaLabel="Qui peut m'envoyer une demande ?"
          value={settings.friend_request_policy}
          options={FRIEND_REQUEST_OPTIONS.map(({ value, label }) => ({ value, label }))}
          disabled={!loaded}
          onChange={(v) => void choose("friend_request_policy", v)}
        />
      </SettingsRow>
      <SettingsRow
        icon="play"
        title="Qui peut me rejoindre en jeu ?"
        description={description(JOINABLE_BY_OPTIONS, settings.joinable_by)}
      >
        <Dropdown
          width={220}
          ariaLabel="Qui peut me rejoindre en jeu ?"
          value={settings.joinable_by}
          options={JOINABLE_BY_OPTIONS.map(({ value, label }) => ({ value, label }))}
          disabled={!loaded}
          onChange={(v) => void choose("joinable_by", v)}
        />
      </SettingsRow>
      <SubHeader>Intégrations</SubHeader>
      <SettingsRow
        icon="monitor"
        title="Discord Rich Presence"
        description="Affiche ton activité Tolvan (en jeu, serveur) sur ton profil Discord, avec un bouton Rejoindre. Désactive pour ne rien afficher."
      >
        <Toggle
          checked={settings.discord_rich_presence}
          disabled={!loaded}
          label="Activer Discord Rich Presence"
          onChange={(v) => void setDiscord(v)}
        />
      </SettingsRow>
      <Notice notice={notice} />
    </>
  );
}
