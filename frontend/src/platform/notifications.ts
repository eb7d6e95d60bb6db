import { invokePlugin } from "../bridge/bridge";

/**
 * A desktop notification through the shell: asks whether it is allowed, else
 * asks for it (only "granted" counts), then shows it. False when not allowed;
 * rejects when the shell fails.
 */
export async function sendOsNotification(title: string, body: string): Promise<boolean> {
  let granted = await invokePlugin<boolean>("notification", "is_permission_granted");
  if (!granted) granted = (await invokePlugin<string>("notification", "request_permission")) === "granted";
  if (!granted) return false;
  await invokePlugin("notification", "notify", { options: { title, body } });
  return true;
}
