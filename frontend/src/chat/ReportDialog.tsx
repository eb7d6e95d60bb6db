// The dialog that reports a message.
import { useEffect, useState } from "react";
import s from "./chat.module.css";
import { Modal } from "../ui/Modal";
import { Button } from "../ui/basic";
import { getSocialClient } from "../social/client";
import type { ChatMessage } from "../social/records";

const REPORT_REASONS: Array<[string, string]> = [
  ["harassment", "Harcèlement / insulte"],
  ["nsfw", "Contenu sexuel / NSFW"],
  ["spam", "Spam / publicité"],
  ["inappropriate", "Contenu inapproprié"],
  ["other", "Autre"],
];

export function ReportDialog({ message, onClose }: { message: ChatMessage | null; onClose: () => void }) {
  const [reason, setReason] = useState("harassment");
  const [details, setDetails] = useState("");
  const [busy, setBusy] = useState(false);
  const [verdict, setVerdict] = useState<"auto" | "none" | null>(null);
  useEffect(() => {
    setReason("harassment");
    setDetails("");
    setVerdict(null);
  }, [message]);
  useEffect(() => {
    if (verdict !== "none") return;
    const t = setTimeout(onClose, 1500);
    return () => clearTimeout(t);
  }, [verdict, onClose]);
  if (!message) return null;
  const submit = async () => {
    setBusy(true);
    try {
      const d = (await getSocialClient().report({
        target_type: "message",
        target_id: message.id,
        reason,
        details,
      })) as Record<string, unknown> | null;
      const v = d && typeof d === "object" ? (d.ai_verdict as Record<string, unknown> | undefined) : undefined;
      if (!v || typeof v !== "object") onClose();
      else setVerdict(v.auto_action_taken === true ? "auto" : "none");
    } catch (err) {
      console.warn("[chat] report failed", err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      trapFocus
      open
      onClose={onClose}
      title="Signaler le message"
      width={440}
      footer={
        verdict === "auto" ? (
          <Button variant="primary" onClick={onClose}>
            OK
          </Button>
        ) : (
          <>
            <Button variant="ghost" disabled={busy} onClick={onClose}>
              Annuler
            </Button>
            <Button variant="primary" disabled={busy || verdict !== null} onClick={() => void submit()}>
              {busy ? "Envoi…" : "Signaler"}
            </Button>
          </>
        )
      }
    >
      <div className={s.formRow} role="radiogroup" aria-label="Raison">
        <span>Raison</span>
        {REPORT_REASONS.map(([value, label]) => (
          <label key={value} className={s.radio}>
            <input type="radio" name="reason" checked={reason === value} onChange={() => setReason(value)} /> {label}
          </label>
        ))}
      </div>
      <label className={s.formRow}>
        Précisions (optionnel)
        <textarea
          className={s.field}
          maxLength={1000}
          rows={3}
          placeholder="Contexte additionnel pour l'équipe modération…"
          value={details}
          onChange={(e) => setDetails(e.target.value)}
        />
      </label>
      {verdict === "auto" && (
        <div className={s.verdict}>
          <strong>⚠ Action automatique appliquée</strong>
          <p>
            Notre IA a confirmé votre signalement et a masqué le message pour tous les participants. Notre équipe va
            également examiner le cas.
          </p>
        </div>
      )}
      {verdict === "none" && (
        <div className={`${s.verdict} ${s.verdictOk}`}>
          <strong>Signalement envoyé</strong>
          <p>
            Merci, notre équipe va examiner ce message. L'IA n'a pas détecté de violation automatique mais votre
            signalement est enregistré.
          </p>
        </div>
      )}
    </Modal>
  );
}
