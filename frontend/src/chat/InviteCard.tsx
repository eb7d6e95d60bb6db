// A join link drawn as an invitation card. Accepting only asks the backend;
// the launch follows from the join.intent event it then sends.
import { useEffect, useState } from "react";
import s from "./chat.module.css";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { socialToast as toast } from "../social/toaster";
import { getSocialClient } from "../social/client";
import { serverDisplayName } from "../social/presence";
import { cardDisplay, fetchPreview, hasDetails, type CardDisplay } from "./invitePreview";
import { acceptErrorText } from "./joinFlow";

const accepted = new Set<string>();

export function InviteCard({ token }: { token: string }) {
  const [display, setDisplay] = useState<CardDisplay | null>(null);
  const [state, setState] = useState<"idle" | "busy" | "done">(accepted.has(token) ? "done" : "idle");
  useEffect(() => {
    let live = true;
    fetchPreview(token)
      .then((data) => live && setDisplay(cardDisplay(data)))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [token]);

  const accept = async () => {
    setState("busy");
    try {
      const d = await getSocialClient().acceptInvite(token);
      accepted.add(token);
      setState("done");
      const server = d?.target_server ? serverDisplayName(d.target_server, d.tenant) : "la partie";
      toast.info(`Invitation acceptée, lancement de ${server} via ton launcher…`);
    } catch (err) {
      setState("idle");
      toast.error(acceptErrorText(err));
    }
  };

  const detailed = display && hasDetails(display);
  const line = display ? [display.subtitle, display.players].filter(Boolean).join(" · ") : "";
  return (
    <div className={s.card} role="group" aria-label="Invitation à rejoindre">
      <span className={s.cardLabel}>Invitation à rejoindre</span>
      <div className={s.cardHead}>
        {display?.icon ? (
          <img className={s.cardIcon} src={display.icon} alt="" />
        ) : (
          <span className={`${s.cardIcon} ${s.cardIconMark}`} aria-hidden>
            <Icon name="play" size={18} />
          </span>
        )}
        <div>
          <div className={s.cardTitle}>{(detailed && display?.title) || "Rejoins la partie via ton launcher"}</div>
          {detailed && line && <div className={s.cardSub}>{line}</div>}
          {detailed && display?.map && <div className={s.cardSub}>📍 {display.map}</div>}
        </div>
      </div>
      {detailed && display && display.badges.length > 0 && (
        <div className={s.badges}>
          {display.badges.map((b, i) => (
            <span key={i} className={s.badge}>
              {b}
            </span>
          ))}
        </div>
      )}
      {display?.issuer && <div className={s.cardSub}>Invité par {display.issuer}</div>}
      <Button variant="primary" size="sm" disabled={state !== "idle"} onClick={() => void accept()}>
        {state === "busy" ? "Connexion…" : state === "done" ? "Lancé" : "Rejoindre"}
      </Button>
    </div>
  );
}
