import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { queryClient } from "../../src/model/queryClient";
import { useAuthStore } from "../../src/auth/authStore";
import {
  activeProfileFor,
  profilesError,
  profilesQuery,
  setActiveProfile,
  useActiveProfileStore,
} from "../../src/model/profilesStore";
import { KEYS } from "../../src/model/keys";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

const ROUTE = "GET /api/v1/me/profiles";
const profile = (id: string, tenant: string, archived_at: string | null = null) => ({
  id,
  tenant,
  username: id,
  archived_at,
});

beforeEach(() => {
  vi.useFakeTimers();
  queryClient.clear();
  useAuthStore.setState({ session: { user_id: "u-1" } });
});
afterEach(() => {
  queryClient.clear();
  useAuthStore.setState({ session: null });
  vi.useRealTimers();
  withoutBridge();
});

describe("the profiles query", () => {
  it.each([
    { name: "a refusal while the session changes hands", failure: { kind: "auth", message: "refusé" }, calls: 3 },
    { name: "an expired session", failure: { kind: "session_expired", message: "expirée" }, calls: 3 },
    { name: "a 401 told in words", failure: { kind: "http", message: "HTTP 401" }, calls: 3 },
    { name: "a network failure", failure: { kind: "network", message: "hors ligne" }, calls: 1 },
  ])("$name is asked $calls time(s) in all, half a second apart", async ({ failure, calls }) => {
    withBridge({ backend: { [ROUTE]: { __fail: failure } } });
    const done = queryClient.fetchQuery(profilesQuery("u-1")).catch((err) => err);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake().callsOf("api_request")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(fake().callsOf("api_request")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake().callsOf("api_request")).toHaveLength(calls);
    expect(profilesError(await done)).toEqual({ kind: failure.kind, message: failure.message });
  });

  it("a retried refusal that then succeeds gives the list", async () => {
    withBridge({ backend: { [ROUTE]: { __fail: { kind: "auth", message: "refusé" } } } });
    const done = queryClient.fetchQuery(profilesQuery("u-1"));
    await vi.advanceTimersByTimeAsync(0);
    fake().state.backend[ROUTE] = { data: [profile("p-1", "vellmoor")] };
    await vi.advanceTimersByTimeAsync(500);
    expect(Object.keys(await done)).toEqual(["vellmoor"]);
  });

  it("leaves archived profiles out and gives a game whose active profile went its first one", async () => {
    withBridge({
      settings: { [KEYS.activeProfileByTenant]: JSON.stringify({ vellmoor: "gone", quorral: "q-1" }) },
      backend: {
        [ROUTE]: {
          data: [
            profile("p-1", "vellmoor", "2026-01-01T00:00:00Z"),
            profile("p-2", "vellmoor"),
            profile("p-3", "vellmoor"),
            profile("q-1", "quorral"),
          ],
        },
      },
    });
    const byTenant = await queryClient.fetchQuery(profilesQuery("u-1"));
    expect(byTenant.vellmoor.map((p) => p.id)).toEqual(["p-2", "p-3"]);
    expect(useActiveProfileStore.getState().active).toEqual({ vellmoor: "p-2", quorral: "q-1" });
    expect(JSON.parse(window.localStorage.getItem(KEYS.activeProfileByTenant)!)).toEqual({
      vellmoor: "p-2",
      quorral: "q-1",
    });
    expect(activeProfileFor("vellmoor")?.id).toBe("p-2");
  });

  it.each([
    { name: "an archived profile", tenant: "vellmoor", id: "p-1", taken: false },
    { name: "another game's profile", tenant: "quorral", id: "p-3", taken: false },
    { name: "a game the player has no profile on", tenant: "__proto__", id: "p-3", taken: false },
    { name: "a listed profile", tenant: "vellmoor", id: "p-3", taken: true },
  ])("setActiveProfile: $name", async ({ tenant, id, taken }) => {
    withBridge({
      backend: {
        [ROUTE]: {
          data: [
            profile("p-1", "vellmoor", "2026-01-01T00:00:00Z"),
            profile("p-2", "vellmoor"),
            profile("p-3", "vellmoor"),
            profile("q-1", "quorral"),
          ],
        },
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await queryClient.fetchQuery(profilesQuery("u-1"));
    expect(setActiveProfile(tenant, id)).toBe(taken);
    expect(useActiveProfileStore.getState().active.vellmoor).toBe(taken ? id : "p-2");
  });
});
