import type { TenantPair } from "../bridge/ipc";
import { SIGN_IN_TENANTS_TEXT } from "../config";

export function parseTenants(text: string): TenantPair[] {
  const out: TenantPair[] = [];
  for (const part of text.split(",")) {
    const trimmed = part.trim();
    const colon = trimmed.indexOf(":");
    if (colon < 0) continue;
    const tenant = trimmed.slice(0, colon).trim();
    const channel = trimmed.slice(colon + 1).trim();
    if (tenant && channel) out.push({ tenant, channel });
  }
  return out;
}

export const SIGN_IN_TENANTS = parseTenants(SIGN_IN_TENANTS_TEXT);
