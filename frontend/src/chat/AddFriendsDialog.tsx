// The dialog that adds friends to a direct conversation.
import { useState } from "react";
import s from "./chat.module.css";
import { Modal } from "../ui/Modal";
import { Button } from "../ui/basic";
import { Avatar } from "../ui/Avatar";
import { errorText } from "../bridge/errors";
import { getSocialClient } from "../social/client";
import { useFriends } from "../social/friends";
import type { Conversation } from "../social/records";
import { useChatStore } from "./chatStore";

export function AddFriendsDialog({
  conv,
  onClose,
  onOpen,
}: {
  conv: Conversation | null;
  onClose: () => void;
  onOpen: (id: string) => void;
}) {
  const friends = useFriends((l) => l.ids.map((id) => l.byId[id]));
  const [q, setQ] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!conv) return null;
  const members = new Set(conv.members.map((m) => m.user_id));
  const candidates = friends.filter(
    (f) => f && !members.has(f.user_id) && (f.handle ?? "").toLowerCase().includes(q.trim().toLowerCase()),
  );
  const invite = async (userId: string) => {
    setBusy(userId);
    setError(null);
    try {
      const group = await getSocialClient().promoteToGroup(conv.id, [userId]);
      useChatStore.getState().upsertConversation(group);
      onOpen(group.id);
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  return (
    <Modal
      trapFocus
      open
      onClose={onClose}
      title="Ajouter des amis"
      width={440}
      footer={
        <Button variant="ghost" onClick={onClose}>
          Fermer
        </Button>
      }
    >
      <div className={s.note}>Ajouter un ami transforme cette conversation en groupe.</div>
      <input className={s.field} value={q} onChange={(e) => setQ(e.target.value)} placeholder="Filtrer…" />
      {friends.length === 0 ? (
        <div className={s.note}>Vous n'avez pas d'amis à inviter.</div>
      ) : candidates.length === 0 ? (
        <div className={s.note}>Aucun ami à ajouter (déjà membre ou pas de match).</div>
      ) : (
        candidates.map((f) => (
          <div key={f.user_id} className={s.memberRow}>
            <Avatar size={24} letter={f.handle} />
            <span className={s.grow}>{f.handle}</span>
            <Button size="sm" disabled={busy !== null} onClick={() => void invite(f.user_id)}>
              {busy === f.user_id ? "…" : "Inviter"}
            </Button>
          </div>
        ))
      )}
      {error && <div className={s.err}>{error}</div>}
    </Modal>
  );
}
