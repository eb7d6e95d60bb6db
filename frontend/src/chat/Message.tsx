// One message of the thread with its banners, quote, body, attachments,
// reactions and actions; and a pending message of the player.
import { useMenu } from "../ui/useMenu";
import { memo, useCallback, useEffect, useRef, useState } from "react";
import s from "./chat.module.css";
import { Avatar } from "../ui/Avatar";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { ImageViewer } from "../ui/ImageViewer";
import { useConfirm } from "../ui/Confirm";
import { socialToast as toast } from "../social/toaster";
import { SocialApiError } from "../social/errors";
import { getSocialClient } from "../social/client";
import { blockUser } from "../social/friends";
import type { ChatAttachment, ChatMessage, Conversation } from "../social/records";
import { useChatStore, type PendingMessage } from "./chatStore";
import { bannerText, isOverturned, messageState, moderationLine, pendingHint, MAX_TEXT } from "./messages";
import { clockTime } from "./notices";
import { QUICK_REACTIONS, togglingRemoves } from "./reactions";
import { isDrawableImage } from "./text";
import { MessageBody } from "./MessageBody";
import { MenuItem } from "./MenuItem";
import { isHexColor, readableInk } from "../ui/color";

// The height a message menu needs below its button before it opens upwards.
const MENU_ROOM_PX = 280;

function serverText(err: unknown): string | null {
  if (!(err instanceof SocialApiError)) return null;
  const b = err.body as unknown;
  if (typeof b === "string" && b.trim() !== "") return b;
  if (b && typeof b === "object") {
    const o = b as Record<string, unknown>;
    if (typeof o.message === "string" && o.message) return o.message;
    if (typeof o.error === "string" && o.error) return o.error;
  }
  return null;
}

function errorCode(err: unknown): string | null {
  if (!(err instanceof SocialApiError)) return null;
  const b = err.body as Record<string, unknown> | null;
  return b && typeof b === "object" && typeof b.error === "string" ? b.error : null;
}

export { serverText, errorCode };

function Attachments({ list }: { list: ChatAttachment[] }) {
  const [viewing, setViewing] = useState<ChatAttachment | null>(null);
  const [failed, setFailed] = useState<Record<number, boolean>>({});
  if (list.length === 0) return null;
  return (
    <div className={s.attachments}>
      {list.map((a, i) =>
        failed[i] || !isDrawableImage(a.url) ? (
          <div key={i} className={s.attachmentFailed}>
            Image bloquée par modération IA
          </div>
        ) : (
          <button
            key={i}
            type="button"
            className={s.attachment}
            style={attachmentBox(a.width, a.height)}
            onClick={() => setViewing(a)}
            aria-label={a.type === "gif" ? "GIF" : "Image"}
          >
            <img src={a.url} alt="" loading="lazy" onError={() => setFailed((f) => ({ ...f, [i]: true }))} />
          </button>
        ),
      )}
      {viewing && (
        <ImageViewer
          src={viewing.url}
          kind={viewing.type === "gif" ? "gif" : "image"}
          onClose={() => setViewing(null)}
        />
      )}
    </div>
  );
}

/**
 * The drawn box of an attachment from the sizes its message declares: at
 * most 320 px wide and 400 px high, the aspect kept between 1:4 and 4:1 so a
 * sender's made-up sizes cannot stretch the thread.
 */
export function attachmentBox(
  width?: number | null,
  height?: number | null,
): { width: number; aspectRatio?: string; maxHeight: number } {
  const w = Number.isFinite(width) && (width ?? 0) > 0 ? (width as number) : 0;
  const h = Number.isFinite(height) && (height ?? 0) > 0 ? (height as number) : 0;
  if (!w || !h) return { width: 320, maxHeight: ATTACHMENT_MAX_H };
  const ratio = Math.min(4, Math.max(0.25, w / h));
  const drawn = Math.min(320, w, ATTACHMENT_MAX_H * ratio);
  return { width: Math.max(1, Math.round(drawn)), aspectRatio: `${ratio}`, maxHeight: ATTACHMENT_MAX_H };
}
const ATTACHMENT_MAX_H = 400;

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

export interface MessageProps {
  conv: Conversation;
  message: ChatMessage;
  me: string | null;
  /** The players the signed-in player blocks. */
  blocks: Set<string>;
  highlighted: boolean;
  onReply: (m: ChatMessage) => void;
  onJump: (id: string) => void;
  onReport: (m: ChatMessage) => void;
}

// A row draws again only when its message, its highlight or what it reads of
// the conversation changes: a new message elsewhere in the thread, or the
// conversation's preview and unread count, leave it alone.
function sameRow(a: MessageProps, b: MessageProps): boolean {
  return (
    a.message === b.message &&
    a.me === b.me &&
    a.blocks === b.blocks &&
    a.highlighted === b.highlighted &&
    a.onReply === b.onReply &&
    a.onJump === b.onJump &&
    a.onReport === b.onReport &&
    a.conv.id === b.conv.id &&
    a.conv.kind === b.conv.kind &&
    a.conv.members === b.conv.members &&
    a.conv.my_role === b.conv.my_role
  );
}

export const MessageView = memo(function MessageView({
  conv,
  message: m,
  me,
  blocks,
  highlighted,
  onReply,
  onJump,
  onReport,
}: MessageProps) {
  const confirm = useConfirm();
  const store = useChatStore.getState();
  const [revealed, setRevealed] = useState(false);
  const [menu, setMenu] = useState(false);
  const [picker, setPicker] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [appealing, setAppealing] = useState(false);
  const [appealed, setAppealed] = useState(!!m.appeal_submitted);
  const box = useRef<HTMLDivElement>(null);
  const actionsRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const pickerRef = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenu(false), []);
  const closeLayers = useCallback(() => {
    setMenu(false);
    setPicker(false);
  }, []);
  useMenu(menuRef, menu, closeLayers);
  useMenu(pickerRef, picker, closeLayers);
  // The button that opened the menu or the picker gets the focus back on Escape.
  const opener = useRef<HTMLElement | null>(null);
  // Menus open upwards when the thread has no room for them below the message.
  const [upwards, setUpwards] = useState(false);
  const placeFrom = (button: HTMLElement) => {
    opener.current = button;
    const scroller = button.closest("[data-thread-scroll]") ?? document.documentElement;
    const limit = scroller.getBoundingClientRect().bottom;
    setUpwards(button.getBoundingClientRect().bottom + MENU_ROOM_PX > limit);
  };
  useEffect(() => {
    if (!menu && !picker) return;
    const close = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) {
        setMenu(false);
        setPicker(false);
      }
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      setMenu(false);
      setPicker(false);
      (opener.current?.isConnected
        ? opener.current
        : actionsRef.current?.querySelector<HTMLElement>("button")
      )?.focus();
    };
    document.addEventListener("mousedown", close);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", close);
      document.removeEventListener("keydown", onKey);
    };
  }, [menu, picker]);

  const state = messageState(m, me, blocks);
  const mine = m.sender_id !== null && m.sender_id === me;
  const member = conv.members.find((x) => x.user_id === m.sender_id);
  const myRole = conv.members.find((x) => x.user_id === me)?.role ?? conv.my_role;
  const manager = conv.kind === "group" && (myRole === "op" || myRole === "creator");
  const hidden = state !== "normal" && state !== "deleted" && !revealed;
  const canReact = state !== "deleted" && state !== "blocked";
  const when = new Date(m.sent_at);

  const react = async (emoji: string) => {
    setPicker(false);
    try {
      await store.toggleReaction(conv.id, m.id, emoji);
    } catch (err) {
      toast.error(
        errorCode(err) === "emoji_not_allowed"
          ? "Cet emoji n'est pas accepté en réaction."
          : (serverText(err) ?? "Réaction impossible. Réessaie dans un instant."),
      );
    }
  };

  const reveal = async () => {
    if (!revealed && state === "blocked" && !m.body) await store.revealMessage(m.id);
    setRevealed((r) => !r);
  };

  const appeal = async () => {
    const ok = await confirm({
      title: "Contester la modération",
      body: "Un modérateur relira ce message et la décision automatique. Si la modération a eu tort, elle sera annulée. Tu peux contester une seule fois par message.",
      confirmLabel: "Envoyer la contestation",
    });
    if (!ok) return;
    setAppealing(true);
    try {
      const answer = await getSocialClient().appeal(m.id);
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

  const saveEdit = async () => {
    const text = editing ?? "";
    setEditing(null);
    if (text.trim() === "" || text.trim() === (m.body ?? "").trim()) return;
    await store.editMessage(m.id, text);
  };

  const canAppeal =
    mine && !m.id.startsWith("local-") && !!m.moderation && m.moderation.status !== "ok" && !isOverturned(m);

  return (
    <div
      ref={box}
      id={`msg-${m.id}`}
      className={`${s.msg} ${highlighted ? s.msgHi : ""}`}
      data-message-id={m.id}
      data-focus-inset=""
      role="article"
      aria-label={`${mine ? "Vous" : (member?.handle ?? "?")}, ${clockTime(when)}`}
    >
      <Avatar
        size={32}
        letter={member?.handle ?? "?"}
        src={isDrawableImage(member?.avatar_url) ? member?.avatar_url : null}
      />
      <div className={s.msgBody}>
        <div className={s.msgLine}>
          <span className={s.msgAuthor} dir="auto">
            {mine ? "Vous" : (member?.handle ?? "?")}
          </span>
          {member?.certified && <Icon name="verified" size={12} />}
          {conv.kind === "group" && member?.role === "creator" && <span className={s.role}>Créateur</span>}
          {conv.kind === "group" && member?.role === "op" && <span className={s.role}>OP</span>}
          {conv.kind === "group" && member?.title && (
            <TitlePill title={member.title} color={member.title_color} fallback="#a050ff" />
          )}
          <span>{clockTime(when)}</span>
          {m.edited_at && !m.deleted_at && <span>(modifié)</span>}
          {m.pinned_at && !m.deleted_at && <span title="Épinglé">📌</span>}
        </div>
        {m.reply_to &&
          !m.deleted_at &&
          (m.reply_to.deleted ? (
            <span className={s.quote}>
              {m.reply_to.author?.handle ??
                conv.members.find((x) => x.user_id === m.reply_to?.author?.id)?.handle ??
                "?"}{" "}
              · message supprimé
            </span>
          ) : (
            <button
              type="button"
              className={s.quote}
              title="Aller au message cité"
              onClick={() => onJump(m.reply_to!.id)}
            >
              {m.reply_to.author?.handle ??
                conv.members.find((x) => x.user_id === m.reply_to?.author?.id)?.handle ??
                "?"}{" "}
              · {m.reply_to.excerpt ?? "pièce jointe"}
            </button>
          ))}
        {state === "deleted" && <div className={s.deleted}>(message supprimé)</div>}
        {state !== "normal" && state !== "deleted" && (
          <div className={s.banner} role="note">
            <span className={s.bannerLine}>
              {state === "blocked" || state === "flagged" ? moderationLine(m, state) : bannerText(state)}
            </span>
            {hidden && <span>Contenu masqué par modération IA. Cliquez sur Voir pour l'afficher.</span>}
            <span className={s.bannerActions}>
              <Button size="sm" variant="ghost" onClick={() => void reveal()}>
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
        )}
        {editing !== null ? (
          <div>
            <textarea
              className={s.textarea}
              value={editing}
              maxLength={MAX_TEXT}
              autoFocus
              onChange={(e) => setEditing(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") setEditing(null);
                if (e.key === "Enter" && !e.shiftKey) {
                  e.preventDefault();
                  void saveEdit();
                }
              }}
            />
            <div style={{ display: "flex", gap: 6, marginTop: 4 }}>
              <Button size="sm" variant="ghost" onClick={() => setEditing(null)}>
                Annuler
              </Button>
              <Button size="sm" variant="primary" onClick={() => void saveEdit()}>
                Enregistrer
              </Button>
            </div>
          </div>
        ) : (
          state !== "deleted" &&
          !hidden && (
            <>
              {m.body && <MessageBody body={m.body} />}
              {state !== "blocked" && <Attachments list={m.attachments} />}
            </>
          )
        )}
        {m.reactions.length > 0 && (
          <div className={s.reactions}>
            {m.reactions.map((r) => (
              <button
                key={r.emoji}
                type="button"
                disabled={!canReact}
                className={`${s.reaction} ${r.me ? s.reactionMine : ""}`}
                title={r.me ? "Retirer ma réaction" : "Réagir"}
                onClick={() => void react(r.emoji)}
              >
                {r.emoji} {r.count}
              </button>
            ))}
            {canReact && (
              <button
                type="button"
                className={s.reaction}
                title="Ajouter une réaction"
                aria-label="Ajouter une réaction"
                onClick={(e) => {
                  opener.current = e.currentTarget;
                  setPicker((p) => !p);
                }}
              >
                +
              </button>
            )}
          </div>
        )}
      </div>
      {state !== "deleted" && editing === null && (
        <div ref={actionsRef} className={`${s.actions} ${menu || picker ? s.actionsOpen : ""}`}>
          {state !== "blocked" && (
            <button
              type="button"
              className={s.actBtn}
              aria-label="Réaction rapide"
              title="Réaction rapide"
              aria-expanded={picker}
              onClick={(e) => {
                placeFrom(e.currentTarget);
                setPicker((p) => !p);
              }}
            >
              😊
            </button>
          )}
          <button
            type="button"
            className={s.actBtn}
            aria-label="Actions"
            title="Actions"
            aria-haspopup="menu"
            aria-expanded={menu}
            onClick={(e) => {
              placeFrom(e.currentTarget);
              setMenu((o) => !o);
            }}
          >
            <Icon name="dots" size={14} />
          </button>
          {menu && (
            <div
              className={`${s.menu} ${upwards ? s.menuUp : ""}`}
              role="menu"
              aria-label="Actions du message"
              ref={menuRef}
            >
              <MenuItem close={closeMenu} onSelect={() => onReply(m)}>
                Répondre
              </MenuItem>
              {mine && state === "normal" && (
                <MenuItem close={closeMenu} onSelect={() => setEditing(m.body ?? "")}>
                  Éditer
                </MenuItem>
              )}
              {manager && (
                <MenuItem
                  close={closeMenu}
                  onSelect={() => void (m.pinned_at ? store.unpinMessage(m.id) : store.pinMessage(m.id))}
                >
                  📌 {m.pinned_at ? "Désépingler" : "Épingler"}
                </MenuItem>
              )}
              {mine && (
                <MenuItem close={closeMenu} danger onSelect={() => void store.deleteMessage(m.id)}>
                  Supprimer
                </MenuItem>
              )}
              {!mine && (
                <>
                  <MenuItem close={closeMenu} onSelect={() => onReport(m)}>
                    Signaler
                  </MenuItem>
                  <MenuItem close={closeMenu} onSelect={() => void block()}>
                    Bloquer l'utilisateur
                  </MenuItem>
                </>
              )}
              {manager && !mine && (
                <MenuItem close={closeMenu} danger onSelect={() => void store.deleteMessage(m.id)}>
                  Modérer
                </MenuItem>
              )}
            </div>
          )}
          {picker && canReact && (
            <div
              className={s.picker}
              style={upwards ? { right: 0, bottom: 30 } : { right: 0, top: 30 }}
              role="menu"
              aria-label="Réactions rapides"
              ref={pickerRef}
            >
              {QUICK_REACTIONS.map((e) => (
                <button
                  key={e}
                  type="button"
                  role="menuitem"
                  className={s.pickerBtn}
                  aria-label={`Réagir ${e}`}
                  aria-pressed={togglingRemoves(m.reactions, e)}
                  onClick={() => void react(e)}
                >
                  {e}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}, sameRow);

export const PendingView = memo(function PendingView({
  p,
  handle,
  onRetry,
}: {
  p: PendingMessage;
  handle: string | null;
  onRetry: (clientMessageId: string) => void;
}) {
  return (
    <div className={`${s.msg} ${s.pending}`}>
      <Avatar size={32} letter={handle ?? "?"} />
      <div className={s.msgBody}>
        <div className={s.msgLine}>
          <span className={s.msgAuthor}>Vous · </span>
          {p.status === "sending" ? (
            <span>Envoi…</span>
          ) : (
            <span className={s.failed} title={p.error}>
              Échec · {pendingHint(p.error)}
            </span>
          )}
          <span>{clockTime(new Date(p.created_at))}</span>
          {p.status === "failed" && (
            <Button size="sm" variant="ghost" onClick={() => onRetry(p.client_message_id)}>
              Réessayer
            </Button>
          )}
        </div>
        {p.body && <div className={s.text}>{p.body}</div>}
        <Attachments list={p.attachments} />
      </div>
    </div>
  );
});
