// The dialog that starts a new conversation.
import { useEffect, useRef, useState } from "react";
import s from "./chat.module.css";
import { Modal } from "../ui/Modal";
import { Avatar } from "../ui/Avatar";
import { socialToast as toast } from "../social/toaster";
import { getSocialClient } from "../social/client";
import type { UserHit } from "../social/records";
import { useChatStore } from "./chatStore";
import { avatarLetter, displayName, unreadBadge } from "./messages";
import { imageSource } from "../ui/imageAddress";

const SEARCH_DELAY_MS = 250;

export function NewConversationDialog({
  open,
  onClose,
  onOpen,
  me,
}: {
  open: boolean;
  onClose: () => void;
  onOpen: (id: string) => void;
  me: string | null;
}) {
  const { convs, convOrder, createDm } = useChatStore();
  const [q, setQ] = useState("");
  const [hits, setHits] = useState<UserHit[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const serial = useRef(0);
  useEffect(() => {
    if (!open) {
      setQ("");
      setHits(null);
    }
  }, [open]);
  useEffect(() => {
    const query = q.trim();
    const mine = ++serial.current;
    if (query === "") {
      setHits(null);
      return;
    }
    const t = setTimeout(() => {
      getSocialClient()
        .searchUsers(query)
        .then((list) => serial.current === mine && setHits(Array.isArray(list) ? list : []))
        .catch(() => serial.current === mine && setHits([]));
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(t);
  }, [q]);

  const choose = async (user: UserHit) => {
    setBusy(user.user_id);
    try {
      const conv = await createDm(user.user_id);
      onOpen(conv.id);
      onClose();
    } catch (err) {
      console.warn("[chat] createDm failed", err);
      toast.error(`Impossible d'ouvrir la conversation avec ${user.name || user.handle || "cette personne"}.`);
    } finally {
      setBusy(null);
    }
  };
  const recent = convOrder
    .slice(0, 8)
    .map((id) => convs[id])
    .filter(Boolean);
  return (
    <Modal trapFocus open={open} onClose={onClose} title="Nouveau message" width={440}>
      <input
        className={s.field}
        placeholder="Rechercher un ami par pseudo…"
        value={q}
        autoFocus
        onChange={(e) => setQ(e.target.value)}
      />
      {q.trim() !== "" ? (
        hits === null ? null : hits.length === 0 ? (
          <div className={s.note}>Aucun résultat.</div>
        ) : (
          hits.map((u) => (
            <button
              key={u.user_id}
              type="button"
              className={s.row}
              disabled={busy === u.user_id}
              onClick={() => void choose(u)}
            >
              <Avatar size={24} letter={u.handle} src={imageSource(u.avatar_url)} /> {u.handle}
            </button>
          ))
        )
      ) : recent.length === 0 ? (
        <div className={s.note}>Aucune conversation récente. Tapez un pseudo pour démarrer une DM.</div>
      ) : (
        <>
          <div className={s.note}>Conversations récentes</div>
          {recent.map((c) => (
            <button
              key={c.id}
              type="button"
              className={s.row}
              onClick={() => {
                onOpen(c.id);
                onClose();
              }}
            >
              <Avatar size={24} letter={avatarLetter(displayName(c, me))} square={c.kind === "group"} />
              <span className={s.rowName}>{displayName(c, me)}</span>
              {c.unread_count > 0 && <span className={s.unread}>{unreadBadge(c.unread_count, 9)}</span>}
            </button>
          ))}
        </>
      )}
    </Modal>
  );
}
