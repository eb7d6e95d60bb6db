// One message of the thread with its banners, quote, body, attachments,
// reactions and actions; and a pending message of the player.
import { memo, useState, type ReactNode } from "react";
import s from "./chat.module.css";
import { Avatar } from "../ui/Avatar";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { Menu, MenuButton, MenuContent, MenuItem } from "../ui/Menu";
import { ImageViewer } from "../ui/ImageViewer";
import { socialToast as toast } from "../social/toaster";
import { errorCode, serverText } from "../social/errors";
import type { ChatAttachment, ChatMessage, Conversation } from "../social/records";
import { useChatStore, type PendingMessage } from "./chatStore";
import { messageState, pendingHint } from "./messages";
import { clockTime } from "./notices";
import { QUICK_REACTIONS, togglingRemoves } from "./reactions";
import { imageSource } from "../ui/imageAddress";
import { MessageBody } from "./MessageBody";
import { MessageEditor, MessageHeader, MessageMenu, ModerationBanner } from "./MessageParts";

function Attachments({ list }: { list: ChatAttachment[] }) {
  const [viewing, setViewing] = useState<ChatAttachment | null>(null);
  const [failed, setFailed] = useState<Record<number, boolean>>({});
  if (list.length === 0) return null;
  return (
    <div className={s.attachments}>
      {list.map((a, i) =>
        failed[i] || !imageSource(a.url) ? (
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
            <img
              src={imageSource(a.url) ?? undefined}
              alt=""
              loading="lazy"
              onError={() => setFailed((f) => ({ ...f, [i]: true }))}
            />
          </button>
        ),
      )}
      {viewing && (
        <ImageViewer
          src={imageSource(viewing.url) ?? ""}
          address={viewing.url}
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
  const store = useChatStore.getState();
  const [revealed, setRevealed] = useState(false);
  const [menu, setMenu] = useState(false);
  const [picker, setPicker] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);

  const state = messageState(m, me, blocks);
  const mine = m.sender_id !== null && m.sender_id === me;
  const member = conv.members.find((x) => x.user_id === m.sender_id);
  const myRole = conv.members.find((x) => x.user_id === me)?.role ?? conv.my_role;
  const manager = conv.kind === "group" && (myRole === "op" || myRole === "creator");
  const hidden = state !== "normal" && state !== "deleted" && !revealed;
  const canReact = state !== "deleted" && state !== "blocked";
  const when = new Date(m.sent_at);

  const react = async (emoji: string) => {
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

  const saveEdit = async () => {
    const text = editing ?? "";
    setEditing(null);
    if (text.trim() === "" || text.trim() === (m.body ?? "").trim()) return;
    await store.editMessage(m.id, text);
  };

  return (
    <div
      id={`msg-${m.id}`}
      className={`${s.msg} ${highlighted ? s.msgHi : ""}`}
      data-message-id={m.id}
      data-focus-inset=""
      role="article"
      aria-label={`${mine ? "Vous" : (member?.handle ?? "?")}, ${clockTime(when)}`}
    >
      <Avatar size={32} letter={member?.handle ?? "?"} src={imageSource(member?.avatar_url)} />
      <div className={s.msgBody}>
        <MessageHeader conv={conv} message={m} mine={mine} when={when} onJump={onJump} />
        {state === "deleted" && <div className={s.deleted}>(message supprimé)</div>}
        {state !== "normal" && state !== "deleted" && (
          <ModerationBanner
            message={m}
            state={state}
            mine={mine}
            hidden={hidden}
            revealed={revealed}
            onReveal={() => void reveal()}
          />
        )}
        {editing !== null ? (
          <MessageEditor
            value={editing}
            onChange={setEditing}
            onCancel={() => setEditing(null)}
            onSave={() => void saveEdit()}
          />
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
              <ReactionMenu reactions={m.reactions} onReact={(e) => void react(e)}>
                <button
                  type="button"
                  className={s.reaction}
                  title="Ajouter une réaction"
                  aria-label="Ajouter une réaction"
                >
                  +
                </button>
              </ReactionMenu>
            )}
          </div>
        )}
      </div>
      {state !== "deleted" && editing === null && (
        <div className={`${s.actions} ${menu || picker ? s.actionsOpen : ""}`}>
          {state !== "blocked" && (
            <ReactionMenu reactions={m.reactions} onReact={(e) => void react(e)} open={picker} onOpenChange={setPicker}>
              <button type="button" className={s.actBtn} aria-label="Réaction rapide" title="Réaction rapide">
                😊
              </button>
            </ReactionMenu>
          )}
          <Menu open={menu} onOpenChange={setMenu}>
            <MenuButton>
              <button type="button" className={s.actBtn} aria-label="Actions" title="Actions" data-message-actions="">
                <Icon name="dots" size={14} />
              </button>
            </MenuButton>
            <MessageMenu
              conv={conv}
              message={m}
              state={state}
              mine={mine}
              manager={manager}
              onReply={onReply}
              onEdit={() => setEditing(m.body ?? "")}
              onReport={onReport}
            />
          </Menu>
        </div>
      )}
    </div>
  );
}, sameRow);

/** The quick reactions, a row of items under `children`, its button; those the player gave say so. */
function ReactionMenu({
  reactions,
  onReact,
  open,
  onOpenChange,
  children,
}: {
  reactions: ChatMessage["reactions"];
  onReact: (emoji: string) => void;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  children: ReactNode;
}) {
  return (
    <Menu open={open} onOpenChange={onOpenChange}>
      <MenuButton>{children}</MenuButton>
      <MenuContent
        className={s.picker}
        label="Réactions rapides"
        align="end"
        orientation="horizontal"
        within="[data-thread-scroll]"
      >
        {QUICK_REACTIONS.map((e) => (
          <MenuItem
            key={e}
            className={s.pickerBtn}
            aria-label={`Réagir ${e}`}
            aria-pressed={togglingRemoves(reactions, e)}
            onSelect={() => onReact(e)}
          >
            {e}
          </MenuItem>
        ))}
      </MenuContent>
    </Menu>
  );
}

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
