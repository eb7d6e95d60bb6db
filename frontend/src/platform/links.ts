import { ipc } from "../bridge/ipc";

/** Only http and https addresses leave the launcher, always through the program. */
export function isWebUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

export async function openExternal(url: unknown): Promise<boolean> {
  if (!isWebUrl(url)) {
    console.warn("[links] adresse refusée (seuls http et https sont ouverts)");
    return false;
  }
  await ipc.openExternalUrl(url);
  return true;
}
