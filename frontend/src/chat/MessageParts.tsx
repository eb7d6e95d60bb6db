// The parts of a message that have their own behaviour: the author line
// with its quote, the moderation banner and its appeal, the editor, and the
// actions menu with its blocking.
import { useState } from "react";
import s from "./chat.module.css";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { MenuContent } from "../ui/Menu";
import { useConfirm } from "../ui/Confirm";
import { socialToast as toast } from "../social/toaster";
import { errorCode, serverText } from "../social/errors";
import { getSocialClient } from "../social/client";
import { blockUser } from "../social/friends";
import type { ChatMessage, Conversation } from "../social/records";
import { useChatStore } from "./chatStore";
import { bannerText, isOverturned, moderationLine, MAX_TEXT, type MessageState } from "./messages";
import { clockTime } from "./notices";
import { MenuItem } from "./MenuItem";
import { DATA_COLOUR_DEFAULTS, isHexColor, readableInk } from "../ui/color";

/** The author, their role and title, the time and marks, and the quoted message. */
export function MessageHeader({
  conv,
  message: m,
  mine,
  when,
  onJump,
}: {
  conv: Conversation;
  message: ChatMessage;
  mine: boolean;
  when: Date;
  onJump: (id: string) => void;
}) {
  const member = conv.members.find((x) => x.user_id === m.sender_id);
  return (
    <>
      <div className={s.msgLine}>
        <span className={s.msgAuthor} dir="auto">
          {mine ? "Vous" : (member?.handle ?? "?")}
        </span>
        {member?.certified && <Icon name="verified" size={12} />}
        {conv.kind === "group" && member?.role === "creator" && <span className={s.role}>Créateur</span>}
        {conv.kind === "group" && member?.role === "op" && <span className={s.role}>OP</span>}
        {conv.kind === "group" && member?.title && (
          <TitlePill title={member.title} color={member.title_color} fallback={DATA_COLOUR_DEFAULTS.authorTitle} />
        )}
        <span>{clockTime(when)}</span>
        {m.edited_at && !m.deleted_at && <span>(modifié)</span>}
        {m.pinned_at && !m.deleted_at && <span title="Épinglé">📌</span>}
      </div>
      {m.reply_to &&
        !m.deleted_at &&
        (m.reply_to.deleted ? (
          <span className={s.quote}>
            {m.reply_to.author?.handle ?? conv.members.find((x) => x.user_id === m.reply_to?.author?.id)?.handle ?? "?"}{" "}
            · message supprimé
          </span>
        ) : (
          <button
            type="button"
            className={s.quote}
            title="Aller au message cité"
            onClick={() => onJump(m.reply_to!.id)}
          >
            {m.reply_to.author?.handle ?? conv.members.find((x) => x.user_id === m.reply_to?.author?.id)?.handle ?? "?"}{" "}
            · {m.reply_to.excerpt ?? "pièce jointe"}
          </button>
        ))}
    </>
  );
}

/** Why the message is hidden or marked, with Voir/Masquer and the appeal of the player's own message. */
export function ModerationBanner({
  message,
  state,
  mine,
  hidden,
  revealed,
  onReveal,
}: {
  message: ChatMessage;
  state: MessageState;
  mine: boolean;
  hidden: boolean;
  revealed: boolean;
  onReveal: () => void;
}) {
  const confirm = useConfirm();
  const [appealing, setAppealing] = useState(false);
  const [appealed, setAppealed] = useState(!!message.appeal_submitted);
  const appeal = async () => {
    const ok = await confirm({
      title: "Contester la modération",
      body: "Un modérateur relira ce message et la décision automatique. Si la modération a eu tort, elle sera annulée. Tu peux contester une seule fois par message.",
      confirmLabel: "Envoyer la contestation",
    });
    if (!ok) return;
    setAppealing(true);
    try {
      const answer = await getSocialClient().appeal(message.id);
      setAppealed(true);
      if (!answer.created) toast.info("Contestation déjà enregistrée. Elle attend une relecture.");
      else toast.success("Contestation envoyée. Un modérateur va relire ce message.");
    } catch (err) {
      if (errorCode(err) === "not_moderated")
        toast.info("Ce message n'est pas considéré comme modéré. Rien à contester.");
      else toast.error(serverText(err) ?? "Contestation échouée. Réessaie dans un instant.");
    } finally {
      setAppealing(false);
    }
  };

  const canAppeal =
    mine &&
    !message.id.startsWith("local-") &&
    !!message.moderation &&
    message.moderation.status !== "ok" &&
    !isOverturned(message);

  return (
    <div className={s.banner} role="note">
      <span className={s.bannerLine}>
        {state === "blocked" || state === "flagged" ? moderationLine(message, state) : bannerText(state)}
      </span>
      {hidden && <span>Contenu masqué par modération IA. Cliquez sur Voir pour l'afficher.</span>}
      <span className={s.bannerActions}>
        <Button size="sm" variant="ghost" onClick={onReveal}>
          {revealed ? "Masquer" : "Voir"}
        </Button>
        {canAppeal && !appealed && (
          <Button
            size="sm"
            variant="ghost"
            title="Contester la modération"
            disabled={appealing}
            onClick={() => void appeal()}
          >
            {appealing ? "Envoi…" : "Contester"}
          </Button>
        )}
        {canAppeal && appealed && (
          <span title="Contestation enregistrée. Elle attend une relecture par un modérateur. On ne conteste qu'une fois par message.">
            Contestation envoyée
          </span>
        )}
      </span>
    </div>
  );
}

/** Editing the player's own message: Enter saves, Shift+Enter breaks the line, Escape cancels. */
export function MessageEditor({
  value,
  onChange,
  onCancel,
  onSave,
}: {
  value: string;
  onChange: (text: string) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  return (
    <div>
      <textarea
        className={s.textarea}
        value={value}
        maxLength={MAX_TEXT}
        autoFocus
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") onCancel();
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            onSave();
          }
        }}
      />
      <div className={s.editActions}>
        <Button size="sm" variant="ghost" onClick={onCancel}>
          Annuler
        </Button>
        <Button size="sm" variant="primary" onClick={onSave}>
          Enregistrer
        </Button>
      </div>
    </div>
  );
}

/** The message's actions: reply, edit, pin, delete, report, block, moderate. */
export function MessageMenu({
  conv,
  message: m,
  state,
  mine,
  manager,
  onReply,
  onEdit,
  onReport,
}: {
  conv: Conversation;
  message: ChatMessage;
  state: MessageState;
  mine: boolean;
  manager: boolean;
  onReply: (m: ChatMessage) => void;
  onEdit: () => void;
  onReport: (m: ChatMessage) => void;
}) {
  const confirm = useConfirm();
  const store = useChatStore.getState();
  const member = conv.members.find((x) => x.user_id === m.sender_id);
  const block = async () => {
    const handle = member?.handle ?? "?";
    const ok = await confirm({
      title: `Bloquer ${handle} ?`,
      variant: "danger",
      confirmLabel: "Bloquer",
      cancelLabel: "Annuler",
      body: (
        <div>
          <p>{handle} ne pourra plus :</p>
          <ul>
            <li>Vous envoyer de message direct</li>
            <li>Vous envoyer une demande d'ami</li>
            <li>Voir votre profil</li>
          </ul>
          <p>Ses messages dans les groupes seront masqués par défaut. Action réversible depuis vos paramètres.</p>
        </div>
      ),
    });
    if (!ok || !m.sender_id) return;
    try {
      await blockUser(m.sender_id);
    } catch (err) {
      console.warn("[chat] block failed", err);
    }
  };

  return (
    // Below its button while the thread has room there, else above it; never outside the thread.
    <MenuContent className={s.menu} label="Actions du message" align="end" within="[data-thread-scroll]">
      <MenuItem onSelect={() => onReply(m)}>Répondre</MenuItem>
      {mine && state === "normal" && <MenuItem onSelect={onEdit}>Éditer</MenuItem>}
      {manager && (
        <MenuItem onSelect={() => void (m.pinned_at ? store.unpinMessage(m.id) : store.pinMessage(m.id))}>
          📌 {m.pinned_at ? "Désépingler" : "Épingler"}
        </MenuItem>
      )}
      {mine && (
        <MenuItem danger onSelect={() => void store.deleteMessage(m.id)}>
          Supprimer
        </MenuItem>
      )}
      {!mine && (
        <>
          <MenuItem onSelect={() => onReport(m)}>Signaler</MenuItem>
          <MenuItem onSelect={() => void block()}>Bloquer l'utilisateur</MenuItem>
        </>
      )}
      {manager && !mine && (
        <MenuItem danger onSelect={() => void store.deleteMessage(m.id)}>
          Modérer
        </MenuItem>
      )}
    </MenuContent>
  );
}

/** A member's title on its own colour, written in whichever of black or white reads on it. */
export function TitlePill({
  title,
  color,
  fallback,
}: {
  title: string;
  color: string | null | undefined;
  fallback: string;
}) {
  const background = isHexColor(color) ? color : fallback;
  return (
    <span className={s.pill} style={{ background, color: readableInk(background) }}>
      {title}
    </span>
  );
}
