// What the chat does outside its page while a player is signed in: the
// notifications and toasts of chat events, the join flow (friends, invitation
// cards, deep links, realtime intents), the friends panel's chat actions and
// the trusted link domains.
import { useEffect } from "react";
import { listenScoped } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";
import { useConfirm } from "../ui/Confirm";
import { socialToast as toast } from "../social/toaster";
import { useAuthStore } from "../auth/authStore";
import { activeProfileFor } from "../model/profilesStore";
import { useInstallStore } from "../games/installStore";
import { registerFriendActions } from "../social/friendActions";
import { useMyStatusStore, usePresenceCache } from "../social/presence";
import { registerSocialArea } from "../social/realtime";
import { sendOsNotification } from "../platform/notifications";
import { useChatStore } from "./chatStore";
import { setChatListeners } from "./chatRoutes";
import { displayName } from "./messages";
import { messageNotification, restoredToast } from "./notices";
import { useJoinRequestStore } from "./join";
import { acceptDeepLink, inviteFriend, joinFriend, runJoinFlow } from "./joinFlow";
import { useTrustedDomains } from "./trustedDomains";

registerSocialArea({
  load: () => useTrustedDomains.getState().load(),
  routes: { "join.intent": (d) => void useJoinRequestStore.getState().requestJoin(d) },
});

// Asked once per session; the answer is kept.
let permission: Promise<boolean> | null = null;
async function notify(title: string, body: string): Promise<void> {
  try {
    if (permission === null) {
      permission = sendOsNotification(title, body);
      await permission;
    } else if (await permission) {
      await sendOsNotification(title, body);
    }
  } catch (err) {
    permission = null;
    console.warn("[chat] OS notification failed", err);
  }
}

function ownStatus(): string {
  return useMyStatusStore.getState().myStatus;
}

export function ChatHost({ gameName, onOpenChat }: { gameName: (slug: string) => string; onOpenChat: () => void }) {
  const confirm = useConfirm();
  const userId = useAuthStore((st) => st.session?.user_id ?? null);

  useEffect(() => {
    setChatListeners({
      received: (conv, m) => {
        const note = messageNotification(conv, m, {
          me: useAuthStore.getState().session?.user_id ?? null,
          myStatus: ownStatus(),
          focused: document.hasFocus(),
          activeConvId: useChatStore.getState().activeConvId,
        });
        if (note) void notify(note.title, note.body);
      },
      restored: (conv, m, placed) => {
        const status = ownStatus();
        if (status === "dnd" || status === "invisible") return;
        const me = useAuthStore.getState().session?.user_id ?? null;
        toast.info(restoredToast(m.sender_id === me, conv ? displayName(conv, me) : null, placed));
      },
      deleted: (conv, wasOpen) => {
        const me = useAuthStore.getState().session?.user_id ?? null;
        toast.info(
          `Le groupe « ${displayName(conv, me)} » a été supprimé par son chef.` +
            (wasOpen ? " La conversation est fermée." : ""),
        );
      },
    });
    registerFriendActions({
      openDm: async (friendId) => {
        const conv = await useChatStore.getState().createDm(friendId);
        onOpenChat();
        await useChatStore.getState().openConversation(conv.id);
      },
      join: (friend) => joinFriend(friend, toast),
      invite: async (friend) => {
        const own = useAuthStore.getState().session?.user_id;
        const mine = own ? usePresenceCache.getState().byId[own]?.presence : null;
        const server = mine?.game_session?.server_name;
        if (!mine?.tenant || !server) return;
        const id = await inviteFriend(
          friend,
          { tenant: mine.tenant, server },
          (convId, text) => useChatStore.getState().sendMessage(convId, text),
          (uid) => useChatStore.getState().createDm(uid),
          toast,
        );
        if (id) {
          onOpenChat();
          await useChatStore.getState().openConversation(id);
        }
      },
    });
    return () => setChatListeners({});
  }, [onOpenChat]);

  useEffect(
    () =>
      listenScoped(
        "join-deeplink",
        (e) => void acceptDeepLink(e.payload, toast),
        (err) => console.warn("[join] join-deeplink listen failed", err),
      ),
    [],
  );

  useEffect(
    () =>
      useJoinRequestStore.subscribe((st, before) => {
        if (!st.pending || st.serial === before.serial) return;
        void runJoinFlow(st.pending, {
          confirm,
          runningGames: () => ipc.gameListActive(),
          profileFor: activeProfileFor,
          gameName,
          launch: (tenant, channel, profileId, join, dock) =>
            useInstallStore.getState().startLaunch(tenant, channel, profileId, "", join, dock),
          toast,
        });
      }),
    [confirm, gameName],
  );

  useEffect(() => {
    if (userId) void useTrustedDomains.getState().load();
  }, [userId]);
  return null;
}
