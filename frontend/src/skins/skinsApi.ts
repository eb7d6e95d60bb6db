// The service's skin routes, under the profile's id.
import { apiRequest, apiUpload, seg } from "../api/client";
import { readQuota, readSkins, type Skin } from "./wardrobe";

const base = (profileId: string) => `/api/v1/me/profiles/${seg(profileId)}/skins`;

export const skinsApi = {
  async list(profileId: string, previousQuota: number): Promise<{ items: Skin[]; quota: number }> {
    const answer = await apiRequest<{ data?: unknown; meta?: unknown }>(base(profileId));
    return { items: readSkins(answer?.data), quota: readQuota(answer?.meta, previousQuota) };
  },

  /** The name travels in the query string; the client encodes it. */
  async upload(profileId: string, file: File, name: string): Promise<Skin> {
    const answer = await apiUpload<{ data?: unknown }>(base(profileId), file, name ? [["name", name]] : []);
    const [skin] = readSkins([answer?.data]);
    if (!skin) throw new Error("skin upload: answer without a skin");
    return skin;
  },

  async select(profileId: string, skinId: string): Promise<string | null> {
    const answer = await apiRequest<{ data?: { url?: unknown } }>(`${base(profileId)}/${seg(skinId)}/select`, {
      method: "POST",
    });
    const url = answer?.data?.url;
    return typeof url === "string" ? url : null;
  },

  async rename(profileId: string, skinId: string, name: string | null): Promise<Partial<Skin>> {
    const answer = await apiRequest<{ data?: unknown }>(`${base(profileId)}/${seg(skinId)}`, {
      method: "PATCH",
      body: { name },
    });
    const data = answer?.data;
    return data && typeof data === "object" ? (data as Partial<Skin>) : {};
  },

  async remove(profileId: string, skinId: string): Promise<void> {
    await apiRequest(`${base(profileId)}/${seg(skinId)}`, { method: "DELETE" });
  },
};
