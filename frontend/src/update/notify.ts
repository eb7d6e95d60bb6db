import { invokePlugin, isDesktop } from "../bridge/bridge";
import { readAppSettings } from "../settings/settings";

export const UPDATE_NOTIFICATION_TITLE = "Mise à jour Tolvan Launcher";

/** A system notification about the launcher's updates, only when the window has no focus. */
export async function notifyUpdate(body: string, logTag: string): Promise<void> {
  if (!isDesktop() || !readAppSettings().updateNotifications || document.hasFocus()) return;
  try {
    let granted = await invokePlugin<boolean>("notification", "is_permission_granted");
    if (!granted) granted = (await invokePlugin<string>("notification", "request_permission")) === "granted";
    if (!granted) return;
    await invokePlugin("notification", "notify", { options: { title: UPDATE_NOTIFICATION_TITLE, body } });
  } catch (err) {
    console.warn(logTag, err);
  }
}
