// Actions of the friends panel that other areas provide: opening a direct
// conversation (chat), joining a friend and inviting one (invitations).
// Until an area registers its action, the panel does not offer it.
import { create } from "zustand";
import type { Friend } from "./records";

export interface FriendActions {
  openDm?: (userId: string) => Promise<void>;
  join?: (friend: Friend) => void | Promise<void>;
  invite?: (friend: Friend) => void | Promise<void>;
}

export const useFriendActions = create<FriendActions>(() => ({}));

export function registerFriendActions(actions: FriendActions): void {
  useFriendActions.setState(actions);
}

/** Friends whose join request is on its way: their join controls wait for it. */
export const useJoiningFriends = create<{ ids: ReadonlySet<string> }>(() => ({ ids: new Set() }));

/** Asks to join a friend, once at a time per friend. */
export async function joinFriendOnce(friend: Friend): Promise<void> {
  const join = useFriendActions.getState().join;
  if (!join || useJoiningFriends.getState().ids.has(friend.user_id)) return;
  const mark = (on: boolean) =>
    useJoiningFriends.setState(({ ids }) => {
      const next = new Set(ids);
      if (on) next.add(friend.user_id);
      else next.delete(friend.user_id);
      return { ids: next };
    });
  mark(true);
  try {
    await join(friend);
  } finally {
    mark(false);
  }
}
