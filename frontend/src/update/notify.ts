import { sendOsNotification } from "../platform/notifications";
import { readAppSettings } from "../model/settings";

export const UPDATE_NOTIFICATION_TITLE = "Mise à jour Tolvan Launcher";

/** A system notification about the launcher's updates, only when the window has no focus. */
export async function notifyUpdate(body: string, logTag: string): Promise<void> {
  if (!readAppSettings().updateNotifications || document.hasFocus()) return;
  try {
    await sendOsNotification(UPDATE_NOTIFICATION_TITLE, body);
  } catch (err) {
    console.warn(logTag, err);
  }
}
