import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { handleQuitRequest, resetQuitForTests } from "../../src/app/quit";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";

const names: Record<string, string> = { vellmoor: "Vellmoor" };
const gameName = (slug: string) => names[slug] ?? slug;

beforeEach(() => resetQuitForTests());
afterEach(() => withoutBridge());

describe("quit handshake", () => {
  it("with no game: acknowledges, applies a staged update, exits, without asking", async () => {
    withBridge();
    const confirm = vi.fn();
    await handleQuitRequest({ confirm, gameName });
    expect(fake().calls.map((c) => c.cmd)).toEqual([
      "app_quit_ack",
      "game_list_active",
      "self_update_apply_on_quit",
      "app_exit",
    ]);
    expect(confirm).not.toHaveBeenCalled();
  });

  it("exits even when applying the update fails", async () => {
    withBridge({ failures: { self_update_apply_on_quit: { kind: "internal" } } });
    await handleQuitRequest({ confirm: vi.fn(), gameName });
    expect(fake().calls.at(-1)?.cmd).toBe("app_exit");
  });

  it("with games running: lists their names; cancel keeps everything, confirm kills then exits", async () => {
    withBridge({
      activeGames: [
        { slug: "vellmoor", pid: 1 },
        { slug: "quorral", pid: 2 },
      ],
    });
    const confirm = vi.fn().mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    await handleQuitRequest({ confirm, gameName });
    const req = confirm.mock.calls[0][0];
    expect(req).toMatchObject({
      title: "Fermer le launcher ?",
      confirmLabel: "Quitter et fermer les jeux",
      cancelLabel: "Annuler",
    });
    expect(JSON.stringify(req.body)).toContain("Les jeux Tolvan en cours seront fermés :");
    expect(JSON.stringify(req.body)).toContain("Vellmoor");
    expect(JSON.stringify(req.body)).toContain("quorral");
    expect(fake().calls.map((c) => c.cmd)).toEqual(["app_quit_ack", "game_list_active"]);

    await handleQuitRequest({ confirm, gameName });
    expect(
      fake()
        .calls.map((c) => c.cmd)
        .slice(2),
    ).toEqual(["app_quit_ack", "game_list_active", "game_kill_all", "app_exit"]);
    expect(fake().callsOf("self_update_apply_on_quit")).toEqual([]);
  });

  it("a second request while the dialog is open acknowledges again and asks nothing more", async () => {
    withBridge({ activeGames: [{ slug: "vellmoor", pid: 1 }] });
    let answer: (v: boolean) => void = () => {};
    const confirm = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const first = handleQuitRequest({ confirm, gameName });
    await vi.waitFor(() => expect(confirm).toHaveBeenCalledTimes(1));
    await handleQuitRequest({ confirm, gameName });
    expect(fake().callsOf("app_quit_ack")).toHaveLength(2);
    expect(confirm).toHaveBeenCalledTimes(1);
    answer(false);
    await first;
  });

  it("a failing game list leaves the launcher open and the flag cleared", async () => {
    withBridge({ failures: { game_list_active: { kind: "internal" } } });
    await expect(handleQuitRequest({ confirm: vi.fn(), gameName })).rejects.toBeTruthy();
    delete fake().state.failures.game_list_active;
    await handleQuitRequest({ confirm: vi.fn(), gameName });
    expect(fake().callsOf("app_exit")).toHaveLength(1);
  });
});
