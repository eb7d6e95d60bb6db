import { shellPlatform } from "../bridge/bridge";

export type TitleBarPlatform = "mac" | "linux" | "win";

export function titleBarPlatform(userAgent: string = navigator.userAgent): TitleBarPlatform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "mac";
  if (ua.includes("linux")) return "linux";
  return "win";
}

/**
 * Whether the page is the program's own window, served under its scheme;
 * not when a browser shows it (development, the front end's end-to-end tests).
 */
export function servedByProgram(): boolean {
  return typeof location !== "undefined" && location.protocol === "tolvan-app:";
}

export function isWindows(): boolean {
  return shellPlatform() === "windows";
}

export function isMacos(): boolean {
  return shellPlatform() === "macos";
}
