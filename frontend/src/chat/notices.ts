// Texts the chat shows around messages: new-message notifications, restore
// toasts, typing lines, day separators, the social ban banner and the
// composer's refusals.
import type { ChatMessage, Conversation, SocialBan } from "../social/records";
import { formatFileSize, UPLOAD_LIMIT_BYTES } from "../bridge/sizes";
import { shortModerationLabel } from "./messages";
import { hasJoinLink } from "./text";

export const MAX_ATTACHMENTS = 4;
export const PICKED_IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp"];

/** Why an image cannot be added, or null. Pasted images may be of any image type. */
export function imageRefusal(
  file: { name: string; size: number; type: string },
  count: number,
  pasted: boolean,
): string | null {
  if (count >= MAX_ATTACHMENTS) return "Maximum 4 images par message.";
  const typeOk = pasted ? file.type.startsWith("image/") : PICKED_IMAGE_TYPES.includes(file.type);
  if (!typeOk) return "Format non supporté : image uniquement.";
  if (file.size > UPLOAD_LIMIT_BYTES)
    return `${file.name} pèse ${formatFileSize(file.size)}, la limite est de ${formatFileSize(UPLOAD_LIMIT_BYTES)}.`;
  return null;
}

/** The text beside the composer for a failed upload, by the error's text. */
export function uploadErrorText(message: string | null | undefined): string {
  const m = message ?? "";
  if (m.includes("image_blocked_by_moderation")) return "Image bloquée par la modération IA (contenu sensible).";
  if (m.includes("image_too_large") || m.includes("payload_too_large"))
    return `Image refusée par le serveur : trop volumineuse (limite ${formatFileSize(UPLOAD_LIMIT_BYTES)}).`;
  if (m.includes("dimensions_exceeded")) return "Image refusée : dimensions trop grandes (max 4096×4096).";
  return `Upload échoué : ${m || "Erreur réseau"}`;
}

export interface NotifyContext {
  me: string | null;
  myStatus: string;
  focused: boolean;
  activeConvId: string | null;
}

/** The operating-system notification for a received message, or null. */
export function messageNotification(
  conv: Conversation | undefined,
  m: ChatMessage,
  ctx: NotifyContext,
): { title: string; body: string } | null {
  if (!ctx.me || m.sender_id === ctx.me) return null;
  if (ctx.myStatus === "dnd" || ctx.myStatus === "invisible") return null;
  if (ctx.focused && ctx.activeConvId === m.conversation_id) return null;
  const sender = conv?.members.find((x) => x.user_id === m.sender_id)?.handle;
  let title = sender || "Nouveau message";
  const group = conv?.kind === "group" ? (conv.name ?? "").trim() : "";
  if (group) title += ` · ${group}`;
  const label = shortModerationLabel(m, ctx.me);
  const trimmed = (m.body ?? "").trim();
  let body: string;
  if (label) body = label;
  else if (trimmed) body = hasJoinLink(trimmed) ? "🎮 Invitation à rejoindre un serveur" : trimmed;
  else if (m.attachments.length > 0) body = "📷 Image";
  else body = "T’a envoyé un message";
  return { title, body: [...body].slice(0, 180).join("") };
}

/** The toast for a message restored after an appeal or a review. */
export function restoredToast(own: boolean, conversation: string | null, placed: boolean): string {
  const where = conversation || "une conversation";
  let text = own
    ? `Ta contestation a abouti : ton message est rétabli dans ${where}.`
    : `Un message masqué par la modération a été rétabli dans ${where}.`;
  if (!placed) text += " Il se trouve plus haut dans la conversation.";
  return text;
}

export function typingText(names: string[]): string | null {
  if (names.length === 0) return null;
  if (names.length === 1) return `${names[0]} est en train d'écrire…`;
  if (names.length === 2) return `${names[0]} et ${names[1]} sont en train d'écrire…`;
  return `${names.length} personnes sont en train d'écrire…`;
}

const MONTHS = [
  "janvier",
  "février",
  "mars",
  "avril",
  "mai",
  "juin",
  "juillet",
  "août",
  "septembre",
  "octobre",
  "novembre",
  "décembre",
];

function dayKey(d: Date): string {
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** "Aujourd'hui", "Hier", or "05 mars" ("05 mars 2025" another year). */
export function dayLabel(when: Date, now: Date): string {
  if (dayKey(when) === dayKey(now)) return "Aujourd'hui";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(when) === dayKey(yesterday)) return "Hier";
  const day = String(when.getDate()).padStart(2, "0");
  const base = `${day} ${MONTHS[when.getMonth()]}`;
  return when.getFullYear() === now.getFullYear() ? base : `${base} ${when.getFullYear()}`;
}

export function clockTime(when: Date): string {
  return `${String(when.getHours()).padStart(2, "0")}:${String(when.getMinutes()).padStart(2, "0")}`;
}

function liftIn(ms: number): string {
  const minutes = ms / 60_000;
  if (minutes < 1) return "imminente";
  if (minutes < 60) return `dans ${Math.round(minutes)} min`;
  const hours = minutes / 60;
  if (hours < 24) return `dans ${Math.round(hours)}h`;
  return `dans ${Math.round(hours / 24)}j`;
}

/** The lines of the social ban banner. */
export function banLines(ban: SocialBan, nowMs: number): string[] {
  const expires = ban.expires_at ? Date.parse(ban.expires_at) : NaN;
  const expired = ban.type !== "permanent" && Number.isFinite(expires) && expires <= nowMs;
  const head =
    ban.type === "permanent"
      ? "Vous êtes banni définitivement de la fonction sociale."
      : expired
        ? "Votre ban est expiré, rechargez la page."
        : "Vous êtes banni temporairement de la fonction sociale.";
  const source =
    ban.source === "auto-ai" ? "modération automatique" : ban.source === "admin" ? "administrateur" : "système";
  let decision = `Décision : ${source}`;
  if (ban.type === "temp" && Number.isFinite(expires) && !expired) {
    const at = new Date(expires);
    const date = at.toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
    decision += ` · Levée ${liftIn(expires - nowMs)} (${date})`;
  }
  if (ban.type === "permanent") decision += " · Contestation : contactez le support.";
  return [head, `Motif : ${ban.reason ?? ""}`, decision];
}
