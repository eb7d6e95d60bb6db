// The message composer: text (4000 characters), mentions, emoji and emotes,
// images (uploaded at once), GIFs and the reply bar. Enter sends, Shift+Enter
// breaks the line, Escape cancels a reply.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type RefObject,
} from "react";
import s from "./chat.module.css";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { Modal } from "../ui/Modal";
import { Avatar } from "../ui/Avatar";
import { Tooltip } from "../ui/Tooltip";
import { errorText } from "../bridge/errors";
import { getSocialClient } from "../social/client";
import { useEmoteCatalogue } from "../social/emoteCatalogue";
import { SocialApiError } from "../social/errors";
import { tenantDisplayName } from "../social/presence";
import type { ChatAttachment, ChatMessage, Conversation, ConversationMember } from "../social/records";
import { useChatStore } from "./chatStore";
import { EMOJI_CATEGORIES, emojiName, searchEmoji } from "./emoji";
import { MAX_TEXT } from "./messages";
import { banLines, imageRefusal, MAX_ATTACHMENTS, uploadErrorText } from "./notices";
import { imageSource, isDrawableImage } from "../ui/imageAddress";

export const TYPING_EVERY_MS = 3000;
const MENTION_DELAY_MS = 150;
const UPLOAD_ERROR_MS = 6000;

interface Gif {
  id: string;
  title: string;
  preview_url: string;
  full_url: string;
  width: number;
  height: number;
}

function gifsOf(answer: unknown): Gif[] {
  const data = answer && typeof answer === "object" ? (answer as { data?: unknown }).data : undefined;
  if (!Array.isArray(data)) return [];
  return data.filter(
    (g): g is Gif => !!g && typeof g.id === "string" && isDrawableImage(g.preview_url) && isDrawableImage(g.full_url),
  );
}

export function GifDialog({ open, onClose, onPick }: { open: boolean; onClose: () => void; onPick: (g: Gif) => void }) {
  const [q, setQ] = useState("");
  const [state, setState] = useState<{ loading: boolean; list: Gif[] }>({ loading: true, list: [] });
  const serial = useRef(0);
  useEffect(() => {
    if (!open) return;
    const mine = ++serial.current;
    setState((st) => ({ ...st, loading: true }));
    const client = getSocialClient();
    const request = q.trim() === "" ? client.gifTrending(24) : client.gifSearch(q.trim(), 24, 0);
    request
      .then((answer) => serial.current === mine && setState({ loading: false, list: gifsOf(answer) }))
      .catch(() => serial.current === mine && setState({ loading: false, list: [] }));
  }, [q, open]);
  const columns: Gif[][] = [[], [], []];
  state.list.forEach((g, i) => columns[i % 3].push(g));
  return (
    <Modal trapFocus open={open} onClose={onClose} title="Insérer un GIF" width={560}>
      <input
        className={s.field}
        placeholder="Rechercher un GIF…"
        value={q}
        autoFocus
        onChange={(e) => setQ(e.target.value)}
      />
      {state.loading ? (
        <div className={s.note}>Chargement…</div>
      ) : state.list.length === 0 ? (
        <div className={s.note}>Aucun GIF.</div>
      ) : (
        <div className={s.gifCols}>
          {columns.map((col, c) => (
            <div key={c} className={s.gifCol}>
              {col.map((g) => (
                <button
                  key={g.id}
                  type="button"
                  className={s.gifTile}
                  style={{ aspectRatio: g.width && g.height ? `${g.width} / ${g.height}` : undefined }}
                  title={g.title}
                  onClick={() => onPick(g)}
                >
                  <img src={imageSource(g.preview_url) ?? undefined} alt={g.title} loading="lazy" />
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
      <div className={`${s.note} ${s.gifCredit}`}>Powered by GIPHY</div>
    </Modal>
  );
}

/** The spoken names of the built-in emoji tabs. */
/** An emoji's spoken name: its first search word, else the emoji itself. */

const CATEGORY_NAMES: Record<string, string> = {
  smileys: "Visages",
  gestures: "Gestes",
  hearts: "Cœurs",
  fire: "Symboles",
  gaming: "Jeu",
};

function EmojiPanel({ onPick, onClose }: { onPick: (text: string) => void; onClose: (byKey: boolean) => void }) {
  const catalogue = useEmoteCatalogue();
  const [tab, setTab] = useState(EMOJI_CATEGORIES[0].id);
  const [q, setQ] = useState("");
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    void catalogue.refresh?.();
    const close = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && onClose(false);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      onClose(true);
    };
    document.addEventListener("mousedown", close);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", close);
      document.removeEventListener("keydown", onKey);
    };
    // Once per opening: the catalogue is asked once, and onClose only
    // calls the parent's setters, so the first one stays right.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const codes = Object.keys(catalogue.byCode ?? {});
  const found = q.trim() ? searchEmoji(q, codes) : null;
  const tenantSet = catalogue.byTenant?.find((t) => `tenant:${t.tenant}` === tab);
  const category = EMOJI_CATEGORIES.find((c) => c.id === tab);
  const emote = (code: string) => {
    const e = catalogue.byCode?.[code];
    return e && isDrawableImage(e.url) ? (
      <img src={imageSource(e.url) ?? undefined} alt={`:${code}:`} className={s.emote} />
    ) : (
      `:${code}:`
    );
  };
  return (
    <div ref={box} className={s.emojiPanel} role="dialog" aria-label="Émoji">
      <input
        className={s.field}
        placeholder="Rechercher un émoji…"
        aria-label="Rechercher un émoji"
        value={q}
        onChange={(e) => setQ(e.target.value)}
        autoFocus
      />
      {!found && (
        <div className={s.emojiTabs}>
          {EMOJI_CATEGORIES.map((c) => (
            <button
              key={c.id}
              type="button"
              className={`${s.emojiTab} ${tab === c.id ? s.emojiTabOn : ""}`}
              onClick={() => setTab(c.id)}
              aria-label={CATEGORY_NAMES[c.id] ?? c.id}
              title={CATEGORY_NAMES[c.id] ?? c.id}
              aria-pressed={tab === c.id}
            >
              {c.tab}
            </button>
          ))}
          {(catalogue.byTenant ?? []).map((t) => (
            <button
              key={t.tenant}
              type="button"
              className={`${s.emojiTab} ${tab === `tenant:${t.tenant}` ? s.emojiTabOn : ""}`}
              title={tenantDisplayName(t.tenant)}
              aria-label={tenantDisplayName(t.tenant)}
              onClick={() => setTab(`tenant:${t.tenant}`)}
            >
              {t.emotes[0] ? emote(t.emotes[0].code) : "⭐"}
            </button>
          ))}
        </div>
      )}
      <div className={s.emojiGrid}>
        {found ? (
          found.emoji.length + found.emotes.length === 0 ? (
            <span className={`${s.note} ${s.gridNote}`}>Aucun résultat.</span>
          ) : (
            <>
              {found.emoji.map((e) => (
                <button
                  key={e}
                  type="button"
                  className={s.pickerBtn}
                  aria-label={emojiName(e)}
                  onClick={() => onPick(e)}
                >
                  {e}
                </button>
              ))}
              {found.emotes.map((c) => (
                <button key={c} type="button" className={s.pickerBtn} title={`:${c}:`} onClick={() => onPick(`:${c}:`)}>
                  {emote(c)}
                </button>
              ))}
            </>
          )
        ) : tenantSet ? (
          tenantSet.emotes.map((e) => (
            <button
              key={e.code}
              type="button"
              className={s.pickerBtn}
              title={`:${e.code}:`}
              onClick={() => onPick(`:${e.code}:`)}
            >
              {emote(e.code)}
            </button>
          ))
        ) : (
          category?.emoji.map((e) => (
            <button key={e} type="button" className={s.pickerBtn} aria-label={emojiName(e)} onClick={() => onPick(e)}>
              {e}
            </button>
          ))
        )}
      </div>
    </div>
  );
}

const MENTION_TAIL = /(^|\s)@([\p{L}\p{N}_-]{0,32})$/u;

/**
 * The buttons beside the field. Their own component, so that a key typed
 * in the field draws the field alone, not the buttons and their tooltips.
 */
const ComposerTools = memo(function ComposerTools({
  emojiButton,
  emojiOpen,
  full,
  uploading,
  onEmoji,
  onImage,
  onGif,
}: {
  emojiButton: RefObject<HTMLButtonElement>;
  emojiOpen: boolean;
  full: boolean;
  uploading: boolean;
  onEmoji: () => void;
  onImage: () => void;
  onGif: () => void;
}) {
  return (
    <>
      <Tooltip label="Émoji" side="top">
        <button
          type="button"
          ref={emojiButton}
          className={s.actBtn}
          aria-label="Émoji"
          aria-expanded={emojiOpen}
          onClick={onEmoji}
        >
          😊
        </button>
      </Tooltip>
      <Tooltip label="Ajouter une image" side="top">
        <button
          type="button"
          className={s.actBtn}
          aria-label="Ajouter une image"
          disabled={full || uploading}
          onClick={onImage}
        >
          <Icon name="plus" size={14} />
        </button>
      </Tooltip>
      <Tooltip label="Insérer un GIF" side="top">
        <button
          type="button"
          className={`${s.actBtn} ${s.gifBtn}`}
          aria-label="Insérer un GIF"
          disabled={full}
          onClick={onGif}
        >
          GIF
        </button>
      </Tooltip>
    </>
  );
});

const SendButton = memo(function SendButton({ onSend }: { onSend: () => void }) {
  return (
    <Tooltip label="Envoyer" side="top">
      <Button variant="primary" size="sm" aria-label="Envoyer" onClick={onSend}>
        <Icon name="send" size={14} />
      </Button>
    </Tooltip>
  );
});

const QuietGifDialog = memo(GifDialog);

export const Composer = memo(function Composer({
  conv,
  me,
  replyTo,
  onCancelReply,
}: {
  conv: Conversation;
  me: string | null;
  replyTo: ChatMessage | null;
  onCancelReply: () => void;
}) {
  const send = useChatStore((st) => st.sendMessage);
  const ban = useChatStore((st) => st.socialBan);
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<ChatAttachment[]>([]);
  const [uploading, setUploading] = useState(false);
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [gifOpen, setGifOpen] = useState(false);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const [mentionHits, setMentionHits] = useState<ConversationMember[]>([]);
  const mentioned = useRef(new Map<string, string>());
  const lastTyping = useRef(0);
  const area = useRef<HTMLTextAreaElement>(null);
  const file = useRef<HTMLInputElement>(null);
  const mentionSerial = useRef(0);
  const emojiButton = useRef<HTMLButtonElement>(null);
  // The mention the arrows point at, chosen by Enter or Tab.
  const [mentionAt, setMentionAt] = useState(0);
  useEffect(() => setMentionAt(0), [mentionHits]);
  // Where the caret goes once an inserted piece is drawn in the field.
  const caretAfter = useRef<number | null>(null);
  useLayoutEffect(() => {
    const at = caretAfter.current;
    if (at === null || !area.current) return;
    caretAfter.current = null;
    area.current.focus({ preventScroll: true });
    area.current.setSelectionRange(at, at);
  }, [text]);
  // Opening a conversation, or answering a message, puts the player in the field.
  useEffect(() => {
    area.current?.focus({ preventScroll: true });
  }, [conv.id, replyTo]);

  useEffect(() => {
    lastTyping.current = 0;
    setText("");
    setAttachments([]);
    setMentionHits([]);
  }, [conv.id]);
  useEffect(() => {
    if (!uploadError) return;
    const t = setTimeout(() => setUploadError(null), UPLOAD_ERROR_MS);
    return () => clearTimeout(t);
  }, [uploadError]);

  const full = attachments.length >= MAX_ATTACHMENTS;

  const onChange = (value: string) => {
    setText(value);
    if (value !== "" && Date.now() - lastTyping.current >= TYPING_EVERY_MS) {
      lastTyping.current = Date.now();
      void getSocialClient()
        .typing(conv.id)
        .catch(() => undefined);
    }
    const caret = area.current?.selectionStart ?? value.length;
    const tail = MENTION_TAIL.exec(value.slice(0, caret));
    const mine = ++mentionSerial.current;
    if (!tail) {
      // The same empty list: a key that opens no mention draws the composer once.
      setMentionHits((hits) => (hits.length === 0 ? hits : []));
      return;
    }
    setTimeout(() => {
      if (mentionSerial.current !== mine) return;
      getSocialClient()
        .searchMembers(conv.id, tail[2])
        .then(
          (list) =>
            mentionSerial.current === mine &&
            setMentionHits(Array.isArray(list) ? (list as ConversationMember[]).filter((m) => m && m.handle) : []),
        )
        .catch(() => mentionSerial.current === mine && setMentionHits([]));
    }, MENTION_DELAY_MS);
  };

  const chooseMention = (m: ConversationMember) => {
    const caret = area.current?.selectionStart ?? text.length;
    const before = text.slice(0, caret).replace(MENTION_TAIL, (_all, lead) => `${lead}@${m.handle} `);
    mentioned.current.set(m.handle!, m.user_id);
    caretAfter.current = before.length;
    setText(before + text.slice(caret));
    setMentionHits([]);
    mentionSerial.current++;
  };

  const insert = (piece: string) => {
    const at = area.current?.selectionStart ?? text.length;
    const next = (text.slice(0, at) + piece + text.slice(at)).slice(0, MAX_TEXT);
    caretAfter.current = Math.min(at + piece.length, next.length);
    setText(next);
    setEmojiOpen(false);
  };

  const addImage = async (f: File, pasted: boolean) => {
    const refusal = imageRefusal(f, attachments.length, pasted);
    if (refusal) {
      setUploadError(refusal);
      return;
    }
    setUploading(true);
    try {
      const up = await getSocialClient().uploadImage(f);
      if (!isDrawableImage(up.url)) throw new Error("adresse d'image refusée");
      setAttachments((list) =>
        list.length >= MAX_ATTACHMENTS
          ? list
          : [...list, { type: "image", url: up.url, width: up.width, height: up.height }],
      );
    } catch (err) {
      const body =
        err instanceof SocialApiError && err.body && typeof err.body === "object"
          ? (err.body as Record<string, unknown>)
          : null;
      const code = typeof body?.error === "string" ? body.error : null;
      setUploadError(uploadErrorText(code ?? errorText(err)));
    } finally {
      setUploading(false);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const images = [...e.clipboardData.files].filter((f) => f.type.startsWith("image/"));
    if (images.length === 0) return;
    e.preventDefault();
    void addImage(images[0], true);
  };

  const submit = () => {
    const trimmed = text.trim();
    if (trimmed === "" && attachments.length === 0) return;
    const mentions: string[] = [];
    for (const [handle, id] of mentioned.current) {
      const re = new RegExp(`(^|\\s)@${handle.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}(?![\\p{L}\\p{N}_-])`, "u");
      if (re.test(text) && !mentions.includes(id)) mentions.push(id);
    }
    void send(conv.id, text, { attachments, mentions, replyToId: replyTo?.id ?? null });
    setText("");
    setAttachments([]);
    mentioned.current.clear();
    onCancelReply();
  };

  // What the buttons do, the same from key to key.
  const latestSubmit = useRef(submit);
  latestSubmit.current = submit;
  const onSend = useCallback(() => latestSubmit.current(), []);
  const toggleEmoji = useCallback(() => setEmojiOpen((o) => !o), []);
  const pickImage = useCallback(() => file.current?.click(), []);
  const openGif = useCallback(() => setGifOpen(true), []);
  const closeGif = useCallback(() => setGifOpen(false), []);
  const pickGif = useCallback((g: Gif) => {
    setAttachments((l) =>
      l.length >= MAX_ATTACHMENTS
        ? l
        : [...l, { type: "gif", url: g.full_url, width: g.width, height: g.height, giphy_id: g.id }],
    );
    setGifOpen(false);
  }, []);

  const replyAuthor = useMemo(() => {
    if (!replyTo) return "";
    if (replyTo.sender_id === me) return "vous-même";
    return conv.members.find((m) => m.user_id === replyTo.sender_id)?.handle ?? "un membre";
  }, [replyTo, me, conv.members]);

  if (ban) {
    return (
      <div className={s.composer}>
        <div className={s.ban} role="alert">
          {banLines(ban, Date.now()).map((l, i) => (
            <span key={i}>{l}</span>
          ))}
        </div>
      </div>
    );
  }

  return (
    <div className={s.composer}>
      {replyTo && (
        <div className={s.replyBar}>
          <span>
            Réponse à {replyAuthor} · {replyTo.body ? [...replyTo.body].slice(0, 120).join("") : "pièce jointe"}
          </span>
          <button type="button" aria-label="Annuler la réponse" onClick={onCancelReply}>
            <Icon name="close" size={12} />
          </button>
        </div>
      )}
      {attachments.length > 0 && (
        <div className={s.thumbs}>
          {attachments.map((a, i) => (
            <div key={i} className={s.thumb}>
              <img src={imageSource(a.url) ?? undefined} alt="" />
              <button
                type="button"
                className={s.thumbRemove}
                aria-label="Retirer"
                onClick={() => setAttachments((l) => l.filter((_, j) => j !== i))}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
      {mentionHits.length > 0 && (
        <div className={s.menu} role="listbox" id={`mentions-${conv.id}`} aria-label="Mentions">
          {mentionHits.map((m, i) => (
            <button
              key={m.user_id}
              type="button"
              role="option"
              id={`mention-${conv.id}-${i}`}
              aria-selected={i === mentionAt}
              tabIndex={-1}
              className={`${s.row} ${i === mentionAt ? s.rowOn : ""}`}
              onClick={() => chooseMention(m)}
            >
              <Avatar size={20} letter={m.handle} src={imageSource(m.avatar_url)} /> {m.handle}
            </button>
          ))}
        </div>
      )}
      {uploadError && (
        <div className={s.uploadError} role="alert" onClick={() => setUploadError(null)}>{`⚠ ${uploadError}`}</div>
      )}
      {emojiOpen && (
        <EmojiPanel
          onPick={insert}
          onClose={(byKey) => {
            setEmojiOpen(false);
            if (byKey) emojiButton.current?.focus();
          }}
        />
      )}
      <div className={s.composerRow}>
        <ComposerTools
          emojiButton={emojiButton}
          emojiOpen={emojiOpen}
          full={full}
          uploading={uploading}
          onEmoji={toggleEmoji}
          onImage={pickImage}
          onGif={openGif}
        />
        <input
          ref={file}
          type="file"
          accept="image/png,image/jpeg,image/webp"
          hidden
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            if (f) void addImage(f, false);
          }}
        />
        <textarea
          ref={area}
          className={s.textarea}
          rows={1}
          maxLength={MAX_TEXT}
          placeholder={attachments.length > 0 ? "Légende (optionnel)…" : "Votre message…"}
          value={text}
          onChange={(e) => onChange(e.target.value)}
          onPaste={onPaste}
          aria-controls={mentionHits.length > 0 ? `mentions-${conv.id}` : undefined}
          aria-activedescendant={
            mentionHits.length > 0 ? `mention-${conv.id}-${Math.min(mentionAt, mentionHits.length - 1)}` : undefined
          }
          onKeyDown={(e) => {
            if (mentionHits.length > 0) {
              const step = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
              if (step !== 0) {
                e.preventDefault();
                setMentionAt((at) => (at + step + mentionHits.length) % mentionHits.length);
                return;
              }
              if ((e.key === "Enter" && !e.shiftKey) || e.key === "Tab") {
                e.preventDefault();
                chooseMention(mentionHits[Math.min(mentionAt, mentionHits.length - 1)]);
                return;
              }
              if (e.key === "Escape") {
                e.preventDefault();
                mentionSerial.current++;
                setMentionHits([]);
                return;
              }
            }
            if (e.key === "Escape" && replyTo) onCancelReply();
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              submit();
            }
          }}
        />
        <SendButton onSend={onSend} />
      </div>
      <QuietGifDialog open={gifOpen} onClose={closeGif} onPick={pickGif} />
    </div>
  );
});
