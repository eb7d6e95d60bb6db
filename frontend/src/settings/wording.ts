// Texts of the settings page that depend on the desktop the launcher runs on.
import type { HostPlatform } from "../games/launchError";

export interface PlatformWording {
  autostartHeading: string;
  autostartTitle: string;
  minimisedTarget: string;
  trayTarget: string;
}

export function platformWording(platform: HostPlatform): PlatformWording {
  if (platform === "windows")
    return {
      autostartHeading: "Démarrage Windows",
      autostartTitle: "Démarrer avec Windows",
      minimisedTarget: "la barre des tâches",
      trayTarget: "la barre système",
    };
  if (platform === "macos")
    return {
      autostartHeading: "Démarrage macOS",
      autostartTitle: "Démarrer avec macOS",
      minimisedTarget: "le Dock",
      trayTarget: "la barre des menus",
    };
  return {
    autostartHeading: "Démarrage système",
    autostartTitle: "Démarrer avec le système",
    minimisedTarget: "la barre des tâches",
    trayTarget: "la zone de notification",
  };
}

/** The footer line of the terms viewer, from the version in force and the accepted one. */
export function termsFooter(current: string | null | undefined, accepted: string | null | undefined): string {
  if (current && accepted && current !== accepted)
    return `Version ${current} en vigueur. Tu as accepté la version ${accepted} : la nouvelle te sera présentée au prochain démarrage.`;
  if (accepted) return `Version ${accepted}, acceptée sur cet ordinateur.`;
  if (current) return `Version ${current} en vigueur.`;
  return "";
}
