// The dialog of a conversation's pinned messages.
import { useEffect, useState } from "react";
import s from "./chat.module.css";
import { Modal } from "../ui/Modal";
import { errorText } from "../bridge/errors";
import { getSocialClient } from "../social/client";
import type { ChatMessage, Conversation } from "../social/records";
import { clockTime } from "./notices";

export function PinsDialog({
  conv,
  onClose,
  onJump,
}: {
  conv: Conversation | null;
  onClose: () => void;
  onJump: (id: string) => void;
}) {
  const [state, setState] = useState<{ loading: boolean; error: string | null; list: ChatMessage[] }>({
    loading: true,
    error: null,
    list: [],
  });
  useEffect(() => {
    if (!conv) return;
    let live = true;
    setState({ loading: true, error: null, list: [] });
    getSocialClient()
      .pins(conv.id)
      .then((list) => live && setState({ loading: false, error: null, list: Array.isArray(list) ? list : [] }))
      .catch((err) => live && setState({ loading: false, error: errorText(err), list: [] }));
    return () => {
      live = false;
    };
  }, [conv]);
  if (!conv) return null;
  const summary = (m: ChatMessage) => {
    if (m.body) return [...m.body].length > 120 ? [...m.body].slice(0, 120).join("") + "…" : m.body;
    const n = m.attachments.length;
    if (n > 0) return `(${n} pièce${n > 1 ? "s" : ""} jointe${n > 1 ? "s" : ""})`;
    return "(message vide)";
  };
  return (
    <Modal trapFocus open onClose={onClose} title="📌 Messages épinglés" width={480}>
      {state.loading ? (
        <div className={s.note}>Chargement…</div>
      ) : state.error ? (
        <div className={s.err}>{state.error}</div>
      ) : state.list.length === 0 ? (
        <div className={s.note}>Aucun message épinglé.</div>
      ) : (
        state.list.map((m) => (
          <button
            key={m.id}
            type="button"
            className={`${s.row} ${s.pinRow}`}
            onClick={() => {
              onClose();
              onJump(m.id);
            }}
          >
            <span className={s.memberLine}>
              {conv.members.find((x) => x.user_id === m.sender_id)?.handle ?? "?"} · {clockTime(new Date(m.sent_at))}
            </span>
            <span>{summary(m)}</span>
          </button>
        ))
      )}
    </Modal>
  );
}
