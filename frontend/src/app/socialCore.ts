// Configuration of the social core, once per page before the first render.
// Inside the desktop shell every request goes through the program's raw
// proxy; a browser preview asks the service directly.
import { isDesktop } from "../bridge/bridge";
import { socialTransport, type SocialRequest, type SocialAnswer } from "../api/client";
import { API_ORIGIN } from "../config";
import { configureSocialCore as configure } from "../social/client";

async function browserTransport(req: SocialRequest): Promise<SocialAnswer> {
  const res = await fetch(`${API_ORIGIN}${req.url}`, { method: req.method, headers: req.headers, body: req.form ?? req.bodyText ?? undefined });
  return { status: res.status, ok: res.ok, bodyText: await res.text() };
}

export function configureSocialCore(): void {
  configure({ baseUrl: "/api", transport: isDesktop() ? socialTransport : browserTransport });
}
