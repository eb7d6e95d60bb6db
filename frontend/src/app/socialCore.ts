// Configuration of the social core, once per page before the first render:
// every request goes through the program's raw proxy.
import { socialTransport } from "../api/client";
import { configureSocialCore as configure } from "../social/client";

export function configureSocialCore(): void {
  configure({ baseUrl: "/api", transport: socialTransport });
}
