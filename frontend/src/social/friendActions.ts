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
