// Configuration handed to the social core once per page. The social areas
// read it when they arrive; inside the desktop shell every request goes
// through the program's raw proxy.
import { isDesktop } from "../bridge/bridge";
import { socialTransport, type SocialRequest, type SocialAnswer } from "../api/client";
import { API_ORIGIN } from "../config";

export interface SocialCoreConfig {
  baseUrl: string;
  transport: ((req: SocialRequest) => Promise<SocialAnswer>) | null;
}

let config: SocialCoreConfig | null = null;

export function configureSocialCore(): void {
  if (config) return;
  config = isDesktop() ? { baseUrl: "/api", transport: socialTransport } : { baseUrl: `${API_ORIGIN}/api`, transport: null };
}

export function socialCoreConfig(): SocialCoreConfig | null {
  return config;
}
