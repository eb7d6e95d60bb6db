import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { subscribeAuthEvents, useAuthStore, TEXT_AUTH_EXPIRED } from "../../src/auth/authStore";
import { banInForce, parseBanNotice, useBanNoticeStore } from "../../src/auth/banNotice";
import { parseTenants } from "../../src/auth/tenants";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

const SESSION = { user_id: "u-1", handle: "Lysa" };

beforeEach(() => {
  withBridge();
  useAuthStore.setState({ session: null, loading: false, error: null, errorCode: null });
  useBanNoticeStore.getState().forgetAll();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  withoutBridge();
});

describe("sign-in tenants", () => {
  it.each([
    [
      "vellmoor:stable,quorral:stable",
      [
        { tenant: "vellmoor", channel: "stable" },
        { tenant: "quorral", channel: "stable" },
      ],
    ],
    [" a : b , c: , :d, e", [{ tenant: "a", channel: "b" }]],
  ])("%s", (text, pairs) => expect(parseTenants(text)).toEqual(pairs));
});

describe("restore", () => {
  it("tries three times with 50 and 100 ms pauses, then gives up", async () => {
    const done = useAuthStore.getState().restore();
    expect(useAuthStore.getState().loading).toBe(true);
    await vi.advanceTimersByTimeAsync(49);
    expect(fake().callsOf("auth_get_session")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake().callsOf("auth_get_session")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(fake().callsOf("auth_get_session")).toHaveLength(3);
    expect(useAuthStore.getState()).toMatchObject({ session: null, loading: false });
  });

  it("counts a failed try like an empty one and stops at the first session", async () => {
    let n = 0;
    fake().handlers.auth_get_session = () => {
      n++;
      if (n === 1) throw { kind: "internal", message: "pas prêt" };
      return SESSION;
    };
    const done = useAuthStore.getState().restore();
    await vi.advanceTimersByTimeAsync(50);
    await done;
    expect(n).toBe(2);
    expect(useAuthStore.getState()).toMatchObject({ session: SESSION, loading: false });
  });
});

describe("browser sign-in", () => {
  it("gives up after 180 s, and a late session still signs in", async () => {
    subscribeAuthEvents();
    await useAuthStore.getState().startOAuth([{ tenant: "vellmoor", channel: "stable" }]);
    await vi.advanceTimersByTimeAsync(179_999);
    expect(useAuthStore.getState().loading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(useAuthStore.getState()).toMatchObject({ loading: false, error: TEXT_AUTH_EXPIRED });
    fake().emit("auth-session-changed", SESSION);
    expect(useAuthStore.getState()).toMatchObject({ session: SESSION, error: null, loading: false });
  });

  it("keeps the sign-in address and, when no browser took it, stops waiting with the browser error", async () => {
    const url = "https://auth.tolvan.test/authorize?state=abc";
    fake().state.signIn = { url, opened: false };
    await useAuthStore.getState().startOAuth([]);
    expect(useAuthStore.getState()).toMatchObject({ loading: false, signInUrl: url });
    expect(useAuthStore.getState().error).toMatch(/n'a pas réussi à ouvrir ton navigateur/);

    fake().state.signIn = { url, opened: true };
    useAuthStore.setState({ session: null });
    await useAuthStore.getState().startOAuth([]);
    expect(useAuthStore.getState()).toMatchObject({ loading: true, error: null, signInUrl: url });
  });

  it("a cancel stops the give-up timer without telling the program", async () => {
    await useAuthStore.getState().startOAuth([]);
    useAuthStore.getState().cancelOAuth();
    await vi.advanceTimersByTimeAsync(200_000);
    expect(useAuthStore.getState()).toMatchObject({ loading: false, error: null });
    expect(fake().calls.map((c) => c.cmd)).toEqual(["auth_start_pkce"]);
  });

  it("logout forgets ban notices and clears the session even when the program fails", async () => {
    useAuthStore.setState({ session: SESSION as never });
    useBanNoticeStore.getState().refuse("vellmoor", { reason: "x" }, null);
    fake().state.failures.auth_logout = { kind: "internal" };
    await useAuthStore.getState().logout();
    expect(useAuthStore.getState().session).toBeNull();
    expect(useBanNoticeStore.getState().bySlug).toEqual({});
  });
});

describe("ban notices", () => {
  it("reads the ban object of an account_banned payload only", () => {
    expect(parseBanNotice({ kind: "auth", ban: {} })).toBeNull();
    expect(
      parseBanNotice({
        kind: "account_banned",
        message: "Compte suspendu",
        ban: { public_reason_code: " triche ", reason: "", expires_at: "2026-04-01T00:00:00Z", scope: "global" },
      }),
    ).toEqual({
      publicReasonCode: "triche",
      reason: undefined,
      expiresAt: "2026-04-01T00:00:00Z",
      supportUrl: undefined,
      message: "Compte suspendu",
      scope: "global",
      scopeLabel: undefined,
    });
  });

  it.each([
    ["no end date", undefined, true],
    ["unreadable end date", "bientôt", true],
    ["future end", "2099-01-01T00:00:00Z", true],
    ["past end", "2000-01-01T00:00:00Z", false],
  ])("%s: in force %s", (_name, expiresAt, inForce) => {
    expect(banInForce({ expiresAt: expiresAt as string | undefined })).toBe(inForce);
  });

  it("reopens a notice in force and forgets an expired one", () => {
    const st = useBanNoticeStore.getState();
    st.refuse("vellmoor", {}, null);
    st.dismiss();
    expect(useBanNoticeStore.getState().reopenFor("vellmoor", null)).toBe(true);
    st.refuse("quorral", { expiresAt: "2000-01-01T00:00:00Z" }, null);
    expect(useBanNoticeStore.getState().reopenFor("quorral", null)).toBe(false);
    expect(useBanNoticeStore.getState().bySlug.quorral).toBeUndefined();
  });
});
