import { shellPlatform } from "../bridge/bridge";

export type TitleBarPlatform = "mac" | "linux" | "win";

export function titleBarPlatform(userAgent: string = navigator.userAgent): TitleBarPlatform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "mac";
  if (ua.includes("linux")) return "linux";
  return "win";
}

export function isWindows(): boolean {
  return shellPlatform() === "windows";
}

export function isMacos(): boolean {
  return shellPlatform() === "macos";
}
