import { describe, expect, it } from "vitest";
import { crashError, describeLaunchError, exitCodeText } from "../../src/games/launchError";

describe("describeLaunchError", () => {
  const cases: Array<{
    name: string;
    err: unknown;
    mode?: "launch" | "install";
    platform?: "windows" | "macos" | "other";
    expect: Record<string, unknown>;
  }> = [
    { name: "rate limited", err: { kind: "rate_limited", message: "m" }, expect: { title: "Trop de tentatives" } },
    {
      name: "server down",
      err: { kind: "server_down", message: "m" },
      expect: { title: "Nos serveurs répondent mal" },
    },
    {
      name: "session expired, empty message",
      err: { kind: "session_expired", message: "" },
      expect: {
        title: "Session expirée",
        detail: "Ta session a expiré. Reconnecte-toi pour continuer.",
        action: "relogin",
      },
    },
    {
      name: "auth keeps its message",
      err: { kind: "auth", message: "Reconnecte-toi." },
      expect: { title: "Session expirée", detail: "Reconnecte-toi.", action: "relogin" },
    },
    {
      name: "branch reserved",
      err: { kind: "branch_reserved", message: "m" },
      expect: { title: "Branche réservée", action: "switch-stable" },
    },
    {
      name: "version missing",
      err: { kind: "version_missing", message: "m" },
      expect: { title: "Version introuvable" },
    },
    {
      name: "download refused",
      err: { kind: "download_refused", message: "m" },
      expect: { title: "Téléchargement refusé" },
    },
    {
      name: "launcher outdated",
      err: { kind: "launcher_outdated", message: "m" },
      expect: { title: "Mise à jour du launcher nécessaire", action: "update-launcher" },
    },
    {
      name: "channel forbidden",
      err: { kind: "channel_forbidden", message: "m" },
      expect: { title: "Accès refusé à ce contenu" },
    },
    { name: "http", err: { kind: "http", message: "m" }, expect: { title: "Quelque chose a échoué" } },
    {
      name: "network offline",
      err: { kind: "network", transport: "offline", message: "m" },
      expect: { title: "Pas de connexion" },
    },
    {
      name: "network slow",
      err: { kind: "network", transport: "slow", message: "m" },
      expect: { title: "Connexion trop lente" },
    },
    {
      name: "network cut",
      err: { kind: "network", transport: "cut", message: "m" },
      expect: { title: "Connexion coupée" },
    },
    {
      name: "network intercepted",
      err: { kind: "network", transport: "intercepted", message: "m" },
      expect: { title: "Connexion interceptée" },
    },
    {
      name: "network stalled",
      err: { kind: "network", transport: "stalled", message: "m" },
      expect: { title: "Téléchargement bloqué" },
    },
    {
      name: "unknown transport ignored",
      err: { kind: "network", transport: "warp", code: "java_download_failed", message: "m" },
      expect: { title: "Java n'a pas pu être téléchargé" },
    },
    { name: "network", err: { kind: "network", message: "m" }, expect: { title: "Erreur réseau" } },
    { name: "json", err: { kind: "json", message: "m" }, expect: { title: "Problème dans le launcher" } },
    { name: "internal", err: { kind: "internal", message: "m" }, expect: { title: "Problème dans le launcher" } },
    { name: "not found", err: { kind: "not_found", message: "m" }, expect: { title: "Problème dans le launcher" } },
    {
      name: "signature",
      err: { kind: "invalid_signature", message: "m" },
      expect: { title: "Téléchargement bloqué par sécurité" },
    },
    { name: "checksum", err: { kind: "checksum_mismatch", message: "m" }, expect: { title: "Fichier abîmé" } },
    {
      name: "content out of sync",
      err: { kind: "content_out_of_sync", message: "" },
      expect: {
        title: "Fichiers du jeu en cours de mise à jour",
        detail: "Les fichiers du jeu sont en cours de mise à jour côté serveur. Réessaie dans quelques minutes.",
      },
    },
    {
      name: "game files missing",
      err: { kind: "runtime", code: "game_files_missing", message: "m" },
      expect: { title: "Fichiers du jeu manquants", action: "game-settings", settingsTab: "installation" },
    },
    {
      name: "java missing",
      err: { kind: "runtime", code: "java_missing", message: "m" },
      expect: { title: "Java a disparu" },
    },
    {
      name: "java blocked",
      err: { kind: "runtime", code: "java_blocked", message: "m" },
      expect: { title: "Java bloqué" },
    },
    {
      name: "other runtime, install",
      err: { kind: "runtime", code: "x", message: "m" },
      mode: "install",
      expect: { title: "Le téléchargement a échoué" },
    },
    {
      name: "other runtime, launch",
      err: { kind: "runtime", code: "x", message: "m" },
      expect: { title: "Lancement impossible" },
    },
    { name: "disk full", err: { kind: "io", io: "disk_full", message: "m" }, expect: { title: "Disque plein" } },
    {
      name: "access denied on Windows",
      err: { kind: "io", io: "access_denied", message: "m" },
      platform: "windows",
      expect: { title: "Accès refusé par Windows" },
    },
    {
      name: "access denied elsewhere",
      err: { kind: "io", io: "access_denied", message: "m" },
      expect: { title: "Accès refusé" },
    },
    { name: "file busy", err: { kind: "io", io: "file_busy", message: "m" }, expect: { title: "Fichier utilisé" } },
    {
      name: "path too long",
      err: { kind: "io", io: "path_too_long", message: "m" },
      expect: { title: "Chemin trop long" },
    },
    { name: "other io", err: { kind: "io", io: "other", message: "m" }, expect: { title: "Écriture impossible" } },
    // The refused roads of an install, each in its own words.
    {
      name: "a refused signature",
      err: { kind: "invalid_signature", message: "Tolvan n'a pas pu vérifier…" },
      mode: "install",
      expect: { title: "Téléchargement bloqué par sécurité", detail: "Tolvan n'a pas pu vérifier…" },
    },
    {
      name: "a file past its size",
      err: { kind: "runtime", code: "file_too_large", message: "Le serveur de téléchargement a envoyé…" },
      mode: "install",
      expect: { title: "Fichier plus gros que prévu", detail: "Le serveur de téléchargement a envoyé…" },
    },
    {
      name: "a host a redirect named that does not answer",
      err: { kind: "network", code: "other_host_unreachable", message: "Impossible de joindre cdn.example…" },
      mode: "install",
      expect: { title: "Hôte injoignable", detail: "Impossible de joindre cdn.example…" },
    },
    { name: "unknown kind, launch", err: { kind: "mystery", message: "m" }, expect: { title: "Erreur inattendue" } },
    {
      name: "unknown kind, install",
      err: { kind: "mystery", message: "m" },
      mode: "install",
      expect: { title: "Le téléchargement a échoué" },
    },
    {
      name: "exception object",
      err: new Error("kaboom"),
      expect: { kind: "unknown", title: "Erreur inattendue", detail: "kaboom", raw: "kaboom" },
    },
  ];
  it.each(cases)("$name", ({ err, mode = "launch", platform = "other", expect: want }) => {
    expect(describeLaunchError(err, mode, platform)).toMatchObject(want);
  });

  it("cuts the support-code ending and joins code, trace and os error", () => {
    const e = describeLaunchError(
      {
        kind: "io",
        io: "disk_full",
        message: "Disque plein. Code pour le support : TLV-42",
        trace: "TLV-42",
        code: "E12",
        os_error: 28,
        detail: "ENOSPC",
      },
      "install",
    );
    expect(e).toEqual({
      title: "Disque plein",
      detail: "Disque plein.",
      kind: "io",
      raw: "ENOSPC",
      code: "E12 · TLV-42 · os error 28",
    });
  });

  it.each([
    {
      platform: "windows" as const,
      skew: { skew_seconds: 400, sign: "ahead" },
      detail:
        "L'heure de ton ordinateur est décalée de 7 min, et tolvan.app refuse la connexion tant qu'elle n'est pas juste. Clique sur « Ouvrir Date et heure », active « Régler l'heure automatiquement », puis réessaie.",
      action: "time-settings",
    },
    {
      platform: "macos" as const,
      skew: { skew_seconds: 0, sign: "unknown" },
      detail:
        "L'heure de ton ordinateur est décalée, et tolvan.app refuse la connexion tant qu'elle n'est pas juste. Clique sur « Ouvrir les Réglages », active le réglage automatique de l'heure, puis réessaie.",
      action: "time-settings",
    },
    {
      platform: "other" as const,
      skew: undefined,
      detail:
        "L'heure de ton ordinateur est décalée, et tolvan.app refuse la connexion tant qu'elle n'est pas juste. Active la synchronisation automatique de l'heure dans les réglages de ton système, puis réessaie.",
      action: undefined,
    },
  ])("clock skew on $platform", ({ platform, skew, detail, action }) => {
    const e = describeLaunchError({ kind: "clock_skew", message: "m", clock_skew: skew }, "launch", platform);
    expect(e.title).toBe("Heure de l'ordinateur incorrecte");
    expect(e.detail).toBe(detail);
    expect(e.action).toBe(action);
  });
});

describe("crash exits", () => {
  it.each([
    { code: -805306369, title: "Le jeu ne répondait plus", win: "0xCFFFFFFF" },
    { code: 1073807364, title: "Jeu fermé par Windows", win: "0x40010004" },
    { code: 134, title: "Le jeu s'est fermé brutalement", win: "0x00000086" },
  ])("exit code $code", ({ code, title, win }) => {
    const e = crashError(code, "other");
    expect(e).toMatchObject({
      title,
      kind: "game_crash",
      action: "crash-report",
      raw: `game exited, code ${code}`,
      code: String(code),
    });
    expect(exitCodeText(code, "windows")).toBe(win);
  });

  it("without exit code has no support code", () => {
    const e = crashError(null, "other");
    expect(e.raw).toBe("game exited, code none");
    expect("code" in e).toBe(false);
  });
});
