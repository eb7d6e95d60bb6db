import { isDesktop, shellPlatform } from "../bridge/bridge";

export { isDesktop };

export type TitleBarPlatform = "mac" | "linux" | "win";

export function titleBarPlatform(userAgent: string = navigator.userAgent): TitleBarPlatform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "mac";
  if (ua.includes("linux")) return "linux";
  return "win";
}

export function isWindows(): boolean {
  return isDesktop() && shellPlatform() === "windows";
}

export function isMacos(): boolean {
  return isDesktop() && shellPlatform() === "macos";
}
