import { useEffect, useRef, useState } from "react";
import s from "./social.module.css";
import { Avatar } from "../ui/Avatar";
import { Button } from "../ui/basic";
import { Modal } from "../ui/Modal";
import { Tooltip } from "../ui/Tooltip";
import { getSocialClient } from "./client";
import { loadRequests } from "./friends";
import { friendQuery } from "./friendsView";
import { Certified, webImage } from "./bits";
import type { UserHit } from "./records";

export const SEARCH_DELAY_MS = 250;
export const CLOSE_AFTER_SENT_MS = 900;
const MIN_QUERY = 2;

type Search = { state: "idle" } | { state: "searching" } | { state: "done"; query: string; hits: UserHit[] };

export function AddFriendDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [text, setText] = useState("");
  const [search, setSearch] = useState<Search>({ state: "idle" });
  const [sending, setSending] = useState(false);
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const query = friendQuery(text);

  useEffect(() => {
    if (!open) return;
    setText("");
    setSearch({ state: "idle" });
    setSending(false);
    setSentTo(null);
    setError(null);
    const t = setTimeout(() => input.current?.focus(), 0);
    return () => clearTimeout(t);
  }, [open]);

  // A newer change cancels the search of an older one.
  useEffect(() => {
    if (!open || query.length < MIN_QUERY) {
      setSearch({ state: "idle" });
      return;
    }
    let stale = false;
    const t = setTimeout(() => {
      setSearch({ state: "searching" });
      getSocialClient()
        .searchUsers(query)
        .then((hits) => !stale && setSearch({ state: "done", query, hits: Array.isArray(hits) ? hits : [] }))
        .catch((err) => {
          console.warn("[friends] search failed", err);
          if (!stale) setSearch({ state: "done", query, hits: [] });
        });
    }, SEARCH_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(t);
    };
  }, [open, query]);

  useEffect(() => {
    if (!sentTo) return;
    const t = setTimeout(onClose, CLOSE_AFTER_SENT_MS);
    return () => clearTimeout(t);
  }, [sentTo, onClose]);

  const send = async (target: { handle: string } | { user_id: string }, shown: string) => {
    setSending(true);
    setError(null);
    try {
      await getSocialClient().sendRequest(target);
      void loadRequests();
      setSentTo(shown);
    } catch (err) {
      console.warn("[friends] request failed", err);
      setError("Impossible d'envoyer la demande. Réessayez dans un instant.");
    } finally {
      setSending(false);
    }
  };

  const submit = () => {
    if (sending || sentTo) return;
    if (query.length < MIN_QUERY) {
      setError("Saisissez le pseudo Tolvan de votre ami.");
      return;
    }
    void send({ handle: query }, query);
  };

  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Ajouter un ami"
      width={440}
      trapFocus
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            {sentTo ? "Fermer" : "Annuler"}
          </Button>
          {/* The page's own tooltip, not a native title: the dialog closes itself under a resting
              pointer, and the window's native tooltip would stay on the page behind it. */}
          <Tooltip label="Envoyer une demande à ce handle exact" side="top">
            <Button variant="primary" disabled={query.length < MIN_QUERY || sending || !!sentTo} onClick={submit}>
              {sending ? "Envoi…" : "Envoyer la demande"}
            </Button>
          </Tooltip>
        </>
      }
    >
      <label className={s.fieldLabel} htmlFor="add-friend-handle">
        Pseudo Tolvan de l'ami
      </label>
      <input
        id="add-friend-handle"
        ref={input}
        className={s.field}
        placeholder="@pseudo"
        maxLength={32}
        value={text}
        disabled={sending || !!sentTo}
        onChange={(e) => {
          setText(e.target.value);
          setError(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            submit();
          }
        }}
      />
      <p className={s.hint}>
        Une demande d'ami sera envoyée. Votre ami devra l'accepter pour que vous puissiez discuter ensemble.
      </p>
      <div className={s.hits} aria-live="polite">
        {search.state === "searching" && <span className={s.hitsNote}>Recherche…</span>}
        {search.state === "done" && search.hits.length === 0 && (
          <span className={s.hitsNote}>{`Aucun utilisateur trouvé pour « ${search.query} ».`}</span>
        )}
        {search.state === "done" &&
          search.hits.map((h) => (
            <div key={h.user_id} className={s.row} data-testid="user-hit">
              <Avatar size={28} letter={h.handle} src={webImage(h.avatar_url)} />
              <div className={s.rowText}>
                <span className={s.handle}>
                  {`@${h.handle ?? ""}`}
                  <Certified certified={h.certified} />
                </span>
                {h.name && <span className={s.line}>{h.name}</span>}
              </div>
              <Button
                size="sm"
                variant="neutral"
                disabled={sending || !!sentTo}
                onClick={() => void send({ user_id: h.user_id }, h.handle ?? "")}
              >
                Ajouter
              </Button>
            </div>
          ))}
      </div>
      {sentTo && (
        <p className={s.ok} role="status">
          ✓ Demande envoyée à <b>{`@${sentTo}`}</b>
        </p>
      )}
      {error && (
        <p className={s.err} role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}
