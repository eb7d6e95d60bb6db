import { useEffect, useId, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import s from "./skins.module.css";
import { Modal } from "../ui/Modal";
import { frenchTypography } from "../ui/markdown";
import { Button, Spinner } from "../ui/basic";
import { Icon } from "../ui/icons";
import { cn } from "../ui/cn";
import { gameStyle, type Game } from "../model/game";
import { useSkinsStore } from "./skinsStore";
import { SkinViewer3D } from "./SkinViewer3D";
import { checkSkinFile, SKIN_MAX_KIB, SKIN_MAX_SIDE } from "./skinFile";
import {
  actionErrorText,
  addedOn,
  DEFAULT_QUOTA,
  modelLabel,
  nameFromFile,
  quotaReason,
  renameValue,
  sizePart,
  SKIN_NAME_MAX,
  type Skin,
} from "./wardrobe";

const DEFAULT_ASSET_TYPES = ["skin", "cape"];

export function handlesSkins(game: Pick<Game, "asset_types">): boolean {
  const types = game.asset_types && game.asset_types.length > 0 ? game.asset_types : DEFAULT_ASSET_TYPES;
  return types.includes("skin");
}

interface SkinsModalProps {
  game: Game;
  profile: { id: string; username: string };
  open: boolean;
  onClose: () => void;
}

export function SkinsModal({ game, profile, open, onClose }: SkinsModalProps) {
  const titleId = useId();
  const header = (
    <div className={s.head}>
      <div className={s.headText}>
        <div className={s.eyebrow}>Garde-robe · {game.name}</div>
        <Dialog.Title id={titleId} className={s.title}>
          {profile.username}
        </Dialog.Title>
      </div>
      <button type="button" aria-label="Fermer" className={s.close} onClick={onClose}>
        <Icon name="close" size={16} />
      </button>
    </div>
  );
  return (
    <Modal
      trapFocus
      open={open}
      onClose={onClose}
      header={header}
      labelledBy={titleId}
      width={760}
      style={gameStyle(game)}
    >
      {handlesSkins(game) ? (
        <Wardrobe profileId={profile.id} open={open} />
      ) : (
        <p>Ce jeu ne gère pas les skins côté launcher.</p>
      )}
    </Modal>
  );
}

type Busy = { skinId: string; action: "select" | "rename" | "remove" } | null;

function Wardrobe({ profileId, open }: { profileId: string; open: boolean }) {
  const entry = useSkinsStore((st) => st.byProfile[profileId]) ?? {
    items: [],
    quota: DEFAULT_QUOTA,
    loading: false,
    error: null,
  };
  const store = useSkinsStore();
  const [busy, setBusy] = useState<Busy>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});

  useEffect(() => {
    if (open) void useSkinsStore.getState().fetchFor(profileId);
  }, [open, profileId]);

  const count = entry.items.length;
  const selected = entry.items.find((k) => k.selected) ?? null;
  const locked = quotaReason(count, entry.quota);

  const run = async (
    skinId: string,
    action: NonNullable<Busy>["action"],
    work: () => Promise<unknown>,
  ): Promise<boolean> => {
    setBusy({ skinId, action });
    setRowErrors(({ [skinId]: _gone, ...rest }) => rest);
    try {
      await work();
      return true;
    } catch (err) {
      setRowErrors((e) => ({ ...e, [skinId]: actionErrorText(err) }));
      return false;
    } finally {
      setBusy(null);
    }
  };

  return (
    <>
      <div className={s.top}>
        <SkinViewer3D url={selected?.url} width={220} height={360} />
        <div className={s.current}>
          <div>
            <div className={s.label}>Skin actuel</div>
            <div className={s.currentName}>{selected ? <SkinName skin={selected} /> : "-"}</div>
          </div>
          {selected ? (
            <div className={s.line}>
              Modèle <b>{modelLabel(selected.model)}</b>
              {sizePart(selected.size_bytes)}
            </div>
          ) : (
            <div className={s.line}>Aucun skin sélectionné. Téléverse un PNG pour commencer.</div>
          )}
          <UploadZone
            lockedReason={locked}
            onUpload={(file) => store.upload(profileId, file, nameFromFile(file.name))}
          />
          <div className={s.foot}>
            <span>
              <b>{count}</b> / {entry.quota} skins utilisés
            </span>
            <span>{frenchTypography(`PNG · ${SKIN_MAX_SIDE}×${SKIN_MAX_SIDE} · ${SKIN_MAX_KIB} Ko max`)}</span>
          </div>
          {entry.error && (
            <div className={s.error} role="alert">
              {entry.error}
            </div>
          )}
        </div>
      </div>
      <div className={s.listHead}>Mes skins sauvegardés ({count})</div>
      <div className={s.list}>
        {entry.loading && count === 0 ? (
          <span className={s.empty}>
            <Spinner /> Chargement…
          </span>
        ) : count === 0 ? (
          <span className={s.empty}>Aucun skin pour l’instant.</span>
        ) : (
          entry.items.map((skin) => (
            <SkinRow
              key={skin.id}
              skin={skin}
              busy={busy}
              error={rowErrors[skin.id] ?? null}
              onSelect={() => run(skin.id, "select", () => store.select(profileId, skin.id))}
              onRename={(name) => run(skin.id, "rename", () => store.rename(profileId, skin.id, name))}
              onRemove={() => run(skin.id, "remove", () => store.remove(profileId, skin.id))}
            />
          ))
        )}
      </div>
    </>
  );
}

function SkinName({ skin }: { skin: Skin }) {
  const name = skin.name?.trim();
  return name ? <>{name}</> : <i>Sans nom</i>;
}

function SkinRow({
  skin,
  busy,
  error,
  onSelect,
  onRename,
  onRemove,
}: {
  skin: Skin;
  busy: Busy;
  error: string | null;
  onSelect: () => void;
  onRename: (name: string | null) => Promise<boolean>;
  onRemove: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const disabled = busy !== null;
  const spinning = (action: NonNullable<Busy>["action"]) => busy?.skinId === skin.id && busy.action === action;
  const date = addedOn(skin.created_at);
  const startEdit = () => {
    setDraft(skin.name ?? "");
    setEditing(true);
  };
  const save = async () => {
    if (await onRename(renameValue(draft))) setEditing(false);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      if (!disabled) void save();
    } else if (e.key === "Escape") {
      e.preventDefault();
      setEditing(false);
    }
  };
  return (
    <div className={cn(s.row, skin.selected && s.rowSelected)} data-skin-row={skin.id}>
      <SkinViewer3D url={skin.url} width={64} height={88} thumbnail />
      <div className={s.rowMain}>
        {editing ? (
          <div className={s.renameRow}>
            <input
              className={s.renameInput}
              aria-label="Nom du skin"
              placeholder="Nom du skin"
              maxLength={SKIN_NAME_MAX}
              value={draft}
              autoFocus
              data-own-escape
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={onKey}
            />
            <Button size="sm" variant="primary" disabled={disabled} onClick={() => void save()}>
              {spinning("rename") && <Spinner size={12} />}Enregistrer
            </Button>
            <Button size="sm" variant="ghost" disabled={disabled} onClick={() => setEditing(false)}>
              Annuler
            </Button>
          </div>
        ) : (
          <div className={s.rowName} title={skin.name?.trim() || "Sans nom"}>
            <SkinName skin={skin} />
          </div>
        )}
        <div className={s.rowMeta}>
          {date ? `Ajouté le ${date}` : ""}
          {sizePart(skin.size_bytes)}
        </div>
        {error && (
          <div className={s.error} role="alert">
            {error}
          </div>
        )}
      </div>
      {!editing && (
        <div className={s.rowActions}>
          {skin.selected ? (
            <span className={s.inUse}>
              <Icon name="check" size={12} /> En cours d’utilisation
            </span>
          ) : (
            <Button size="sm" variant="neutral" disabled={disabled} onClick={onSelect}>
              {spinning("select") && <Spinner size={12} />}Utiliser
            </Button>
          )}
          <button
            type="button"
            className={s.iconBtn}
            title="Renommer"
            aria-label="Renommer"
            disabled={disabled}
            onClick={startEdit}
          >
            <Icon name="pencil" size={14} />
          </button>
          {!skin.selected && (
            <button
              type="button"
              className={s.iconBtn}
              title="Supprimer"
              aria-label="Supprimer"
              disabled={disabled}
              onClick={onRemove}
            >
              {spinning("remove") ? <Spinner size={14} /> : <Icon name="trash" size={14} />}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function UploadZone({
  lockedReason,
  onUpload,
}: {
  lockedReason: string | null;
  onUpload: (file: File) => Promise<unknown>;
}) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inert = lockedReason !== null || uploading;

  const take = async (file: File | undefined) => {
    if (!file) return;
    setError(null);
    const checked = await checkSkinFile(file);
    if (!checked.ok) return setError(checked.message);
    setUploading(true);
    try {
      await onUpload(file);
    } catch (err) {
      setError(actionErrorText(err));
    } finally {
      setUploading(false);
    }
  };

  const onDrag = (e: DragEvent<HTMLDivElement>, entering: boolean) => {
    e.preventDefault();
    if (!inert) setOver(entering);
  };
  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    setOver(false);
    if (!inert) void take(e.dataTransfer.files?.[0]);
  };

  // The handlers sit on the wrapper: a disabled button gets no drag events,
  // and a file dropped there must not reach the page.
  return (
    <div
      onDragOver={(e) => onDrag(e, true)}
      onDragEnter={(e) => onDrag(e, true)}
      onDragLeave={(e) => onDrag(e, false)}
      onDrop={onDrop}
    >
      <button
        type="button"
        className={cn(s.zone, over && s.zoneOver)}
        disabled={inert}
        title={lockedReason ?? undefined}
        onClick={() => input.current?.click()}
      >
        {uploading ? (
          <span className={s.zoneTitle}>
            <Spinner /> Téléversement…
          </span>
        ) : lockedReason ? (
          <>
            <span className={s.zoneTitle}>
              <Icon name="lock" size={14} /> {lockedReason}
            </span>
            <span className={s.zoneHint}>Supprime un skin pour en ajouter un nouveau</span>
          </>
        ) : (
          <>
            <span className={s.zoneTitle}>Téléverser un skin</span>
            <span className={s.zoneHint}>
              Glisse un PNG ici ou <u>parcours tes fichiers</u>
            </span>
          </>
        )}
      </button>
      <input
        ref={input}
        type="file"
        accept="image/png"
        hidden
        data-testid="skin-file"
        onChange={(e) => {
          const file = e.target.files?.[0];
          // Emptied at once, so choosing the same file again fires a change.
          e.target.value = "";
          void take(file);
        }}
      />
      {error && (
        <div className={cn(s.error, s.uploadError)} role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
