import { describe, expect, it } from "vitest";
import { friendGroups } from "../../src/social/friendsView";
import type { Friend, UserPresence } from "../../src/social/records";

const friend = (user_id: string, handle: string, status: string, extra: Partial<Friend> = {}): Friend =>
  ({ user_id, handle, status, presence: null, ...extra }) as Friend;
const handles = (list: Array<{ handle?: string | null }>) => list.map((f) => f.handle);
const inGame = {
  kind: "in_game",
  tenant: "vellmoor",
  game_session: { server_name: "hub.vellmoor.test", joinable: true },
} as UserPresence["presence"];

describe("friendGroups", () => {
  const FRIENDS = [
    friend("u-1", "zoé", "online"),
    friend("u-2", "Émile", "away"),
    friend("u-3", "adam", "online"),
    friend("u-4", "Bea", "offline"),
    friend("u-5", "eve", "online", { presence: inGame }),
    friend("u-6", "Carl", "online"),
    friend("u-7", "dora", "dnd"),
  ];

  it.each([
    {
      name: "no cached presence: status order, then handles in locale order",
      presence: {},
      search: "",
      inGame: ["eve"],
      online: ["adam", "Carl", "zoé", "Émile", "dora"],
      offline: ["Bea"],
    },
    {
      name: "a cached status wins over the record's",
      presence: { "u-6": { status: "invisible", presence: null }, "u-4": { status: "online", presence: null } },
      search: "",
      inGame: ["eve"],
      online: ["adam", "Bea", "zoé", "Émile", "dora"],
      offline: ["Carl"],
    },
    {
      name: "the search, trimmed and lower-cased, keeps the order",
      presence: {},
      search: " E ",
      inGame: ["eve"],
      online: ["Émile"],
      offline: ["Bea"],
    },
  ])("$name", ({ presence, search, inGame, online, offline }) => {
    const g = friendGroups(FRIENDS, presence as Record<string, UserPresence>, search);
    expect({ inGame: handles(g.inGame), online: handles(g.online), offline: handles(g.offline) }).toEqual({
      inGame,
      online,
      offline,
    });
  });

  it("keeps the merged record of every friend whose record and presence did not change", () => {
    const presence: Record<string, UserPresence> = { "u-1": { status: "online", presence: null } };
    const before = friendGroups(FRIENDS, presence, "");
    const after = friendGroups(FRIENDS, { ...presence, "u-3": { status: "away", presence: null } }, "");
    const all = (g: typeof before) => [...g.inGame, ...g.online, ...g.offline];
    const changed = all(after)
      .filter((f) => !all(before).includes(f))
      .map((f) => f.user_id);
    expect(changed).toEqual(["u-3"]);
  });

  it("sorts again when a friend's handle changes or a friend comes or goes", () => {
    friendGroups(FRIENDS, {}, "");
    const renamed = FRIENDS.map((f) => (f.user_id === "u-3" ? { ...f, handle: "zz" } : f));
    expect(handles(friendGroups(renamed, {}, "").online)).toEqual(["Carl", "zoé", "zz", "Émile", "dora"]);
    const more = [...FRIENDS, friend("u-8", "Ana", "online")];
    expect(handles(friendGroups(more, {}, "").online)).toEqual(["adam", "Ana", "Carl", "zoé", "Émile", "dora"]);
    // A newer record of the same friend is the one listed.
    const newer = FRIENDS.map((f) => (f.user_id === "u-1" ? { ...f, name: "Zoé L." } : f));
    expect(friendGroups(newer, {}, "").online.find((f) => f.user_id === "u-1")?.name).toBe("Zoé L.");
  });
});
