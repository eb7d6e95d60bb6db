// The rows of the friend requests received and sent.
import { useState } from "react";
import s from "./social.module.css";
import { Avatar } from "../ui/Avatar";
import { Button } from "../ui/basic";
import { socialToast as toast } from "./toaster";
import { getSocialClient } from "./client";
import { loadFriends, removeRequest } from "./friends";
import type { FriendRequest, UserRef } from "./records";
import { Certified, webImage } from "./bits";

// The other player's name, as both kinds of row show it.
function RequestHandle({ who }: { who: UserRef | null }) {
  return (
    <span className={s.handle}>
      <span className={s.name} dir="auto">
        {who?.handle ?? "Inconnu"}
      </span>
      <Certified certified={who?.certified} />
    </span>
  );
}

export function ReceivedRow({ request }: { request: FriendRequest }) {
  const [busy, setBusy] = useState(false);
  const who = request.requester;
  const act = async (accept: boolean) => {
    setBusy(true);
    try {
      const client = getSocialClient();
      await (accept ? client.acceptRequest(request.id) : client.declineRequest(request.id));
      removeRequest(request.id);
      void loadFriends();
    } catch (err) {
      console.warn("[friends] request answer failed", err);
      toast.error(accept ? "Échec de l'acceptation." : "Échec du refus de la demande.");
      setBusy(false);
    }
  };
  return (
    <div className={s.row} data-testid="received-request">
      <Avatar size={30} letter={who?.handle} src={webImage(who?.avatar_url)} />
      <div className={s.rowText}>
        <RequestHandle who={who} />
        <span className={s.line}>veut être votre ami</span>
        <div className={s.reqActions}>
          <Button size="sm" variant="ghost" disabled={busy} onClick={() => void act(false)}>
            Refuser
          </Button>
          <Button size="sm" variant="primary" disabled={busy} onClick={() => void act(true)}>
            Accepter
          </Button>
        </div>
      </div>
    </div>
  );
}

export function SentRow({ request }: { request: FriendRequest }) {
  const [busy, setBusy] = useState(false);
  const who = request.recipient;
  const cancel = async () => {
    setBusy(true);
    try {
      await getSocialClient().cancelRequest(request.id);
      removeRequest(request.id);
    } catch (err) {
      console.warn("[friends] cancel failed", err);
      toast.error("Échec de l'annulation.");
      setBusy(false);
    }
  };
  return (
    <div className={s.row} data-testid="sent-request">
      <Avatar size={30} letter={who?.handle} src={webImage(who?.avatar_url)} />
      <div className={s.rowText}>
        <RequestHandle who={who} />
        <span className={s.line}>en attente</span>
      </div>
      <Button size="sm" variant="ghost" disabled={busy} onClick={() => void cancel()}>
        Annuler
      </Button>
    </div>
  );
}
