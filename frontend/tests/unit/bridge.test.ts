import { afterEach, describe, expect, it, vi } from "vitest";
import { errorMessage, errorText, parseLauncherError } from "../../src/bridge/errors";
import { checkUploadSize, formatFileSize } from "../../src/bridge/sizes";
import { apiRequest, apiRequestRaw, socialTransport, withQuery, bytesToBase64 } from "../../src/api/client";
import { ipc } from "../../src/bridge/ipc";
import { listen } from "../../src/bridge/bridge";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

afterEach(() => withoutBridge());

describe("parseLauncherError", () => {
  const cases: Array<{ name: string; input: unknown; expected: object }> = [
    {
      name: "full payload",
      input: {
        kind: "network",
        message: "Pas de réseau",
        detail: "dns",
        trace: "T-1",
        code: "c",
        transport: "offline",
        io: "disk_full",
        os_error: 28,
        clock_skew: { skew_seconds: 90, sign: "ahead" },
      },
      expected: {
        kind: "network",
        message: "Pas de réseau",
        detail: "dns",
        trace: "T-1",
        code: "c",
        transport: "offline",
        io: "disk_full",
        os_error: 28,
        clock_skew: { skew_seconds: 90, sign: "ahead" },
      },
    },
    {
      name: "unknown transport dropped, rest kept",
      input: { kind: "network", message: "m", transport: "teleport", trace: "T" },
      expected: { kind: "network", message: "m", trace: "T" },
    },
    {
      name: "bad io, os_error text and skew without number dropped",
      input: { kind: "io", message: "m", io: "melted", os_error: "5", clock_skew: { skew_seconds: "x" } },
      expected: { kind: "io", message: "m" },
    },
    {
      name: "empty kind and texts",
      input: { kind: "", message: "", detail: "", trace: "" },
      expected: { kind: "unknown", message: "" },
    },
    { name: "exception", input: new Error("boom"), expected: { kind: "unknown", message: "boom" } },
    {
      name: "plug-in refusal string",
      input: "plugin:window|unminimize refusé",
      expected: { kind: "unknown", message: "plugin:window|unminimize refusé" },
    },
    { name: "number", input: 42, expected: { kind: "unknown", message: "42" } },
    { name: "null", input: null, expected: { kind: "unknown", message: "null" } },
  ];
  it.each(cases)("$name", ({ input, expected }) => {
    expect(parseLauncherError(input)).toEqual(expected);
  });
});

describe("errorMessage and errorText", () => {
  const cases: Array<{ name: string; input: unknown; message: string; text: string }> = [
    {
      name: "payload",
      input: { kind: "auth", message: "Session expirée" },
      message: "Session expirée",
      text: "Session expirée",
    },
    { name: "object without message", input: { kind: "auth" }, message: "Erreur inconnue", text: '{"kind":"auth"}' },
    {
      name: "message [object Object]",
      input: { message: "[object Object]" },
      message: "Erreur inconnue",
      text: "[object Object]",
    },
    { name: "text [object Object]", input: "[object Object]", message: "Erreur inconnue", text: "[object Object]" },
    { name: "exception", input: new Error("x"), message: "x", text: "x" },
    { name: "string", input: "refusé", message: "refusé", text: "refusé" },
  ];
  it.each(cases)("$name", ({ input, message, text }) => {
    expect(errorMessage(input)).toBe(message);
    expect(errorText(input)).toBe(text);
  });

  it("never shows [object Object] and honours a custom fallback", () => {
    expect(errorMessage({ kind: "x", message: 3 }, "Échec")).toBe("Échec");
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(errorText(circular)).toBe("Erreur inconnue");
  });
});

describe("sizes", () => {
  it.each([
    [1536, "2\u00a0Ko"],
    [100, "1\u00a0Ko"],
    [1_572_864, "1.5\u00a0Mo"],
    [2_097_152, "2\u00a0Mo"],
  ])("formatFileSize(%i) = %s", (bytes, text) => expect(formatFileSize(bytes)).toBe(text));

  it("refuses one byte over 8 MiB only", () => {
    expect(checkUploadSize({ name: "a.png", size: 8 * 1024 * 1024 })).toBeNull();
    expect(checkUploadSize({ name: "a.png", size: 8 * 1024 * 1024 + 1 })).toBe(
      "a.png pèse 8.0 Mo, la limite est de 8 Mo.",
    );
  });
});

describe("API client through the proxy", () => {
  it("appends the query, keeping 0 and false and skipping null", () => {
    expect(withQuery("/api/v1/x", { a: 0, b: false, c: null, d: undefined, e: "é" })).toBe(
      "/api/v1/x?a=0&b=false&e=%C3%A9",
    );
    expect(withQuery("/api/v1/x?y=1", { a: 1 })).toBe("/api/v1/x?y=1&a=1");
  });

  it("sends api_request with method, path and a null body", async () => {
    withBridge({ backend: { "GET /api/v1/games?limit=6": { data: [1] } } });
    await expect(apiRequest("/api/v1/games", { query: { limit: 6 } })).resolves.toEqual({ data: [1] });
    expect(fake().callsOf("api_request")[0].args).toEqual({ method: "GET", path: "/api/v1/games?limit=6", body: null });
  });

  it("apiRequestRaw parses JSON bodies, keeps the status of a non-JSON one and never rejects", async () => {
    withBridge();
    fake().handlers.api_request_raw = (a: { path: string }) =>
      a.path === "/api/v1/ok"
        ? { status: 200, ok: true, body_text: '{"a":1}' }
        : { status: 502, ok: false, body_text: "<html>" };
    expect(await apiRequestRaw("/api/v1/ok", { method: "POST", body: { x: 1 } })).toEqual({
      status: 200,
      ok: true,
      body: { a: 1 },
    });
    expect(fake().callsOf("api_request_raw")[0].args).toEqual({ method: "POST", path: "/api/v1/ok", body: '{"x":1}' });
    expect(await apiRequestRaw("/api/v1/bad")).toEqual({ status: 502, ok: false, body: undefined });

    fake().state.failures.api_request_raw = {
      kind: "network",
      message: "Hors ligne",
      detail: "dns failure",
      transport: "offline",
    };
    const answer = await apiRequestRaw("/api/v1/ok");
    expect(answer.status).toBeUndefined();
    expect(answer.ok).toBe(false);
    expect(answer.transportError).toBe("dns failure");
    expect(answer.error?.transport).toBe("offline");
  });

  it("social transport refuses missing and oversized files before the program sees them", async () => {
    withBridge();
    const noFile = new FormData();
    expect(await socialTransport({ url: "/api/v1/chat/uploads", method: "POST", form: noFile })).toEqual({
      status: 400,
      ok: false,
      bodyText: '{"message":"no file"}',
    });
    const big = new FormData();
    big.append("file", new File([new Uint8Array(8 * 1024 * 1024 + 1)], "big.png", { type: "image/png" }));
    const answer = await socialTransport({ url: "/api/v1/chat/uploads", method: "POST", form: big });
    expect(answer.status).toBe(413);
    expect(JSON.parse(answer.bodyText)).toEqual({
      error: "image_too_large",
      message: "big.png pèse 8.0 Mo, la limite est de 8 Mo.",
    });
    expect(fake().calls).toEqual([]);
  });

  it("base64 matches the platform encoder across slice boundaries", () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("ipc wrappers", () => {
  it("answer nothing of their own without the shell's bridge", async () => {
    withoutBridge();
    await expect(ipc.launcherVersion()).rejects.toThrow("desktop bridge unavailable (launcher_version)");
    await expect(ipc.systemRamBudget()).rejects.toThrow("desktop bridge unavailable");
    await expect(apiRequest("/api/v1/me")).rejects.toThrow("desktop bridge unavailable (api_request)");
    await expect(listen("game-exited", () => {})).rejects.toThrow("desktop bridge unavailable (game-exited)");
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await ipc.clearLegacyLauncher()).toBe(false);
    expect(await ipc.microphoneAccessStatus()).toBe("unknown");
  });

  it("swallow failures only where a failure value exists", async () => {
    withBridge({
      failures: {
        crash_report_latest: { kind: "io" },
        clear_legacy_launcher: { kind: "io" },
        microphone_access_status: { kind: "io" },
        launcher_version: { kind: "internal", message: "x" },
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await ipc.crashReportLatest("vellmoor", "stable", "1", 0)).toBeNull();
    expect(await ipc.clearLegacyLauncher()).toBe(false);
    expect(await ipc.microphoneAccessStatus()).toBe("unknown");
    await expect(ipc.launcherVersion()).rejects.toEqual({ kind: "internal", message: "x" });
  });

  it("sends auth_start_pkce with the tenants under args", async () => {
    withBridge();
    await ipc.authStartPkce([{ tenant: "vellmoor", channel: "stable" }]);
    expect(fake().callsOf("auth_start_pkce")[0].args).toEqual({
      args: { tenants: [{ tenant: "vellmoor", channel: "stable" }] },
    });
  });
});
