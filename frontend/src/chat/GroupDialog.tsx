// The dialog that manages a group: its name, description, icon and members.
import { useEffect, useRef, useState } from "react";
import s from "./chat.module.css";
import { Modal } from "../ui/Modal";
import { Button } from "../ui/basic";
import { Avatar } from "../ui/Avatar";
import { useConfirm } from "../ui/Confirm";
import { socialToast as toast } from "../social/toaster";
import { errorText } from "../bridge/errors";
import { formatFileSize } from "../bridge/sizes";
import { getSocialClient } from "../social/client";
import { SocialApiError } from "../social/errors";
import { useFriends } from "../social/friends";
import { statusText, isSelectable } from "../social/presence";
import type { Conversation } from "../social/records";
import { useChatStore } from "./chatStore";
import { avatarLetter, displayName } from "./messages";
import { PICKED_IMAGE_TYPES } from "./notices";
import { imageSource, isDrawableImage } from "../ui/imageAddress";
import { errorCode, serverText } from "../social/errors";

const ICON_LIMIT = 10 * 1024 * 1024;
const ROLE_ORDER: Record<string, number> = { creator: 0, op: 1, member: 2 };

function memberStatus(
  m: Conversation["members"][number],
  friendStatus: string | undefined,
): "online" | "away" | "dnd" | "invisible" | "offline" {
  const st = friendStatus ?? m.presence?.status ?? "offline";
  return isSelectable(st) ? st : "offline";
}

export function GroupDialog({
  conv,
  me,
  onClose,
  onLeft,
}: {
  conv: Conversation | null;
  me: string | null;
  onClose: () => void;
  onLeft: () => void;
}) {
  const confirm = useConfirm();
  const store = useChatStore();
  const friends = useFriends((l) => l.byId);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [icon, setIcon] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [titling, setTitling] = useState<{ userId: string; handle: string | null; title: string } | null>(null);
  const [titleBusy, setTitleBusy] = useState(false);
  const file = useRef<HTMLInputElement>(null);
  useEffect(() => {
    setName(conv?.name ?? "");
    setDescription(conv?.description ?? "");
    setIcon(conv?.icon_url ?? null);
    setNote(null);
    // The form starts again when another conversation is shown, not when
    // this one changes under it (an edit in progress would be lost).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conv?.id]);
  if (!conv) return null;
  const live = store.convs[conv.id] ?? conv;
  const myRole = live.members.find((m) => m.user_id === me)?.role ?? live.my_role;
  const manager = myRole === "op" || myRole === "creator";
  const creator = myRole === "creator";
  const members = [...live.members].sort(
    (a, b) =>
      (ROLE_ORDER[a.role ?? "member"] ?? 2) - (ROLE_ORDER[b.role ?? "member"] ?? 2) ||
      (a.handle ?? "").localeCompare(b.handle ?? ""),
  );
  const fail = (err: unknown) => toast.error(serverText(err) ?? errorText(err));

  const pickIcon = async (f: File) => {
    if (!PICKED_IMAGE_TYPES.includes(f.type)) return setNote("Format non supporté : image uniquement.");
    if (f.size > ICON_LIMIT) return setNote(`${f.name} dépasse ${formatFileSize(ICON_LIMIT)}, fichier ignoré.`);
    setUploading(true);
    try {
      const up = await getSocialClient().uploadImage(f);
      if (isDrawableImage(up.url)) {
        setIcon(up.url);
        setNote("Icône chargée, pense à enregistrer.");
      }
    } catch (err) {
      setNote(errorText(err));
    } finally {
      setUploading(false);
    }
  };
  const save = async () => {
    if (name.trim() === "") return setNote("Le nom du groupe est obligatoire.");
    setSaving(true);
    try {
      const updated = await getSocialClient().updateConversation(conv.id, {
        name: name.trim(),
        description: description.trim() || null,
        icon_url: icon || null,
      });
      store.upsertConversation(updated);
      store.patchConversation(conv.id, updated);
    } catch (err) {
      fail(err);
    } finally {
      setSaving(false);
    }
  };
  const setRole = async (userId: string, role: string, previous: string) => {
    store.patchConversation(conv.id, { members: live.members.map((m) => (m.user_id === userId ? { ...m, role } : m)) });
    try {
      await getSocialClient().updateMember(conv.id, userId, { role });
    } catch (err) {
      store.patchConversation(conv.id, {
        members: (useChatStore.getState().convs[conv.id] ?? live).members.map((m) =>
          m.user_id === userId ? { ...m, role: previous } : m,
        ),
      });
      fail(err);
    }
  };
  const remove = async (userId: string, handle: string | null | undefined) => {
    if (userId === me) {
      const ok = await confirm({
        title: "Quitter ce groupe ?",
        body: "Tu ne recevras plus les messages tant que personne ne te re-invite.",
        confirmLabel: "Quitter",
        variant: "danger",
      });
      if (!ok) return;
      try {
        await getSocialClient().removeMember(conv.id, userId);
        store.removeMemberOptimistic(conv.id, userId);
        onLeft();
        onClose();
      } catch (err) {
        console.warn("[chat] leave group failed", err);
      }
      return;
    }
    const ok = await confirm({
      title: `Exclure ${handle ?? "ce membre"} ?`,
      body: `${handle ?? "Ce membre"} sera retiré du groupe immédiatement. Il pourra être ré-invité plus tard si besoin.`,
      confirmLabel: "Exclure",
      variant: "danger",
    });
    if (!ok) return;
    store.removeMemberOptimistic(conv.id, userId);
    try {
      await getSocialClient().removeMember(conv.id, userId);
    } catch (err) {
      fail(err);
    }
  };
  const transfer = async (userId: string, handle: string | null | undefined) => {
    const who = handle ? `@${handle}` : "ce membre";
    const ok = await confirm({
      title: `Passer le rôle de chef à ${who} ?`,
      body: `${who} devient le chef du groupe : paramètres, membres, rôles, suppression. Tu deviens op, et tu ne pourras pas reprendre le rôle toi-même : seul le nouveau chef pourra te le rendre.`,
      confirmLabel: "Transférer",
      cancelLabel: "Annuler",
      variant: "danger",
    });
    if (!ok) return;
    try {
      await store.transferOwnership(conv.id, userId);
      toast.success(handle ? `@${handle} est maintenant chef du groupe.` : "Le rôle de chef a été transféré.");
    } catch (err) {
      const status = err instanceof SocialApiError ? err.status : 0;
      const code = errorCode(err);
      if (code === "not_a_member" || status === 404) toast.error("Cette personne n'est plus membre du groupe.");
      else if (code === "not_creator" || status === 403)
        toast.error("Seul le chef du groupe peut passer ce rôle à quelqu'un d'autre.");
      else toast.error(serverText(err) ?? "Transfert impossible pour le moment. Réessaie dans un instant.");
    }
  };
  const destroy = async () => {
    const phrase = (live.name ?? "").trim() || "SUPPRIMER";
    const ok = await confirm({
      title: `Supprimer « ${phrase} » ?`,
      body: `La conversation et tous ses messages disparaissent pour TOUS les membres, pas seulement pour toi. Personne ne pourra les récupérer. Tape « ${phrase} » pour confirmer.`,
      confirmLabel: "Supprimer définitivement",
      cancelLabel: "Annuler",
      variant: "danger",
      requirePhrase: phrase,
    });
    if (!ok) return;
    setDeleting(true);
    const shown = displayName(live, me);
    try {
      await store.deleteConversation(conv.id);
      toast.success(`Le groupe « ${shown} » a été supprimé.`);
      onClose();
    } catch (err) {
      const status = err instanceof SocialApiError ? err.status : 0;
      if (errorCode(err) === "not_creator" || status === 403) toast.error("Seul le chef du groupe peut le supprimer.");
      else toast.error(serverText(err) ?? "Suppression impossible pour le moment. Réessaie dans un instant.");
    } finally {
      setDeleting(false);
    }
  };
  const saveTitle = async () => {
    if (!titling) return;
    const title = titling.title.trim() || null;
    const previous = live.members.find((m) => m.user_id === titling.userId)?.title ?? null;
    const apply = (value: string | null) =>
      store.patchConversation(conv.id, {
        members: (useChatStore.getState().convs[conv.id] ?? live).members.map((m) =>
          m.user_id === titling.userId ? { ...m, title: value } : m,
        ),
      });
    apply(title);
    setTitleBusy(true);
    try {
      await getSocialClient().updateMember(conv.id, titling.userId, { title });
      setTitling(null);
    } catch (err) {
      apply(previous);
      fail(err);
    } finally {
      setTitleBusy(false);
    }
  };
  const memberIds = new Set(live.members.map((m) => m.user_id));
  const addable = Object.values(friends).filter(
    (f) => !memberIds.has(f.user_id) && (f.handle ?? "").toLowerCase().includes(filter.trim().toLowerCase()),
  );

  return (
    <Modal trapFocus open onClose={onClose} title="Gérer le groupe" width={520}>
      <div className={s.note}>
        {manager ? "Renomme le groupe, ajoute ou retire des membres." : "Voir les membres et quitter le groupe."}
      </div>
      {manager && (
        <>
          <div className={s.memberRow}>
            <button
              type="button"
              aria-label="Changer l'icône du groupe"
              disabled={uploading}
              onClick={() => file.current?.click()}
            >
              {uploading ? "Envoi…" : <Avatar size={48} square letter={avatarLetter(name)} src={imageSource(icon)} />}
            </button>
            <input
              ref={file}
              type="file"
              accept={PICKED_IMAGE_TYPES.join(",")}
              hidden
              onChange={(e) => {
                const f = e.target.files?.[0];
                e.target.value = "";
                if (f) void pickIcon(f);
              }}
            />
            {note && <span className={s.memberLine}>{note}</span>}
          </div>
          <label className={s.formRow}>
            Nom du groupe
            <input className={s.field} maxLength={64} value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <label className={s.formRow}>
            Description (optionnel)
            <textarea
              className={s.field}
              maxLength={500}
              rows={2}
              placeholder="À quoi sert ce groupe ?"
              value={description}
              onChange={(e) => setDescription(e.target.value)}
            />
          </label>
          <Button variant="primary" size="sm" disabled={saving} onClick={() => void save()}>
            {saving ? "Sauvegarde…" : "Enregistrer"}
          </Button>
        </>
      )}
      <div className={`${s.membersHead} ${s.manageHead}`}>Membres ({live.members.length})</div>
      {members.map((m) => {
        const status = memberStatus(m, friends[m.user_id]?.status ?? undefined);
        const self = m.user_id === me;
        return (
          // The name keeps its line; the actions follow it or, when they do not fit, go together to the next line.
          <div key={m.user_id} className={s.manageMember} data-manage-member>
            <div className={s.manageName}>
              <span className={s.dot} data-status={status} title={statusText(status)} />
              <span
                className={
                  /^#[0-9a-f]{3,8}$/i.test(m.title_color ?? "") ? `${s.manageHandle} ${s.titled}` : s.manageHandle
                }
                style={
                  /^#[0-9a-f]{3,8}$/i.test(m.title_color ?? "")
                    ? { ["--title-colour" as string]: m.title_color! }
                    : undefined
                }
                title={m.handle ?? undefined}
              >
                {m.handle ?? "inconnu"}
              </span>
              {m.title && <span className={s.badge}>{m.title}</span>}
              {m.role === "creator" && <span className={s.role}>Créateur</span>}
              {m.role === "op" && <span className={s.role}>OP</span>}
              {self && <span>(toi)</span>}
            </div>
            <div className={s.manageActions}>
              {manager && !self && m.role !== "creator" && (
                <Button
                  size="sm"
                  variant="ghost"
                  onClick={() => void setRole(m.user_id, m.role === "op" ? "member" : "op", m.role ?? "member")}
                >
                  {m.role === "op" ? "Rétrograder" : "Promouvoir OP"}
                </Button>
              )}
              {manager && !self && m.role !== "creator" && (
                <Button
                  size="sm"
                  variant="ghost"
                  onClick={() => setTitling({ userId: m.user_id, handle: m.handle ?? null, title: m.title ?? "" })}
                >
                  Titre
                </Button>
              )}
              {creator && !self && m.role !== "creator" && (
                <Button size="sm" variant="ghost" onClick={() => void transfer(m.user_id, m.handle)}>
                  Nommer chef
                </Button>
              )}
              {(self || manager) && (m.role !== "creator" || self) && (
                <Button size="sm" variant="ghost" onClick={() => void remove(m.user_id, m.handle)}>
                  {self ? "Quitter" : "Retirer"}
                </Button>
              )}
            </div>
          </div>
        );
      })}
      {manager && (
        <>
          <div className={`${s.membersHead} ${s.manageHead}`}>Ajouter un ami Tolvan</div>
          <div className={s.note}>Cherche son @pseudo Tolvan parmi tes amis confirmés.</div>
          <input className={s.field} placeholder="@maelis" value={filter} onChange={(e) => setFilter(e.target.value)} />
          {addable.map((f) => (
            <div key={f.user_id} className={s.memberRow}>
              <span className={s.grow}>{f.handle}</span>
              <Button
                size="sm"
                onClick={() =>
                  void getSocialClient()
                    .addMember(conv.id, f.user_id)
                    .then((c) => store.upsertConversation(c))
                    .then(() => store.patchConversation(conv.id, useChatStore.getState().convs[conv.id]))
                    .catch(fail)
                }
              >
                Ajouter
              </Button>
            </div>
          ))}
        </>
      )}
      {titling && (
        <Modal
          trapFocus
          open
          onClose={() => setTitling(null)}
          title={`Titre de ${titling.handle ?? "ce membre"}`}
          width={380}
          footer={
            <>
              <Button variant="ghost" onClick={() => setTitling(null)}>
                Annuler
              </Button>
              <Button variant="primary" disabled={titleBusy} onClick={() => void saveTitle()}>
                {titleBusy ? "Enregistrement…" : "Enregistrer"}
              </Button>
            </>
          }
        >
          <input
            className={s.field}
            placeholder="Titre (max 32)"
            maxLength={32}
            autoFocus
            value={titling.title}
            onChange={(e) => setTitling({ ...titling, title: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter") void saveTitle();
              if (e.key === "Escape") setTitling(null);
            }}
          />
        </Modal>
      )}
      {creator && (
        <div className={s.danger}>
          <strong>Zone de danger</strong>
          <span>Supprimer le groupe le retire à tous ses membres, définitivement.</span>
          <Button size="sm" variant="ghost" disabled={deleting} onClick={() => void destroy()}>
            {deleting ? "Suppression…" : "Supprimer le groupe"}
          </Button>
        </div>
      )}
    </Modal>
  );
}
