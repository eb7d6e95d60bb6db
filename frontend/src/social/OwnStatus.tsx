// The player's own picture and status at the top of the friends panel.
import { useMemo, useRef, useState } from "react";
import { useMenu } from "../ui/useMenu";
import s from "./social.module.css";
import { useAuthStore } from "../auth/authStore";
import { useMe } from "../auth/me";
import { Avatar } from "../ui/Avatar";
import { Icon } from "../ui/icons";
import {
  dotStatus,
  presenceLine,
  SELECTABLE,
  STATUS_COLOR,
  STATUS_TEXT,
  STATUS_TEXT_COLOR,
  useMyStatusStore,
  usePresenceCache,
  type SelectableStatus,
} from "./presence";
import { webImage } from "./bits";
import { useDismiss } from "./panelControls";

function useOwnAvatar(): string | null {
  return webImage(useMe().data?.avatar_url);
}

export function OwnStatus() {
  const session = useAuthStore((st) => st.session);
  const { myStatus, setMyStatus } = useMyStatusStore();
  const own = usePresenceCache((st) => (session ? st.byId[session.user_id] : undefined));
  const avatar = useOwnAvatar();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const close = useMemo(() => () => setOpen(false), []);
  useDismiss(open, ref, close);
  const menuBox = useRef<HTMLDivElement>(null);
  useMenu(menuBox, open, close);
  const line = presenceLine(myStatus, own?.presence ?? null);
  return (
    <div ref={ref} style={{ position: "relative" }}>
      <button
        type="button"
        className={s.own}
        aria-label={`Statut: ${line}`}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Avatar size={34} letter={session?.handle} src={avatar} status={dotStatus(myStatus)} />
        <span className={s.ownText}>
          <span className={s.handle}>
            <span className={s.name} dir="auto">
              {session?.handle ?? ""}
            </span>
          </span>
          <span className={s.line} style={{ color: STATUS_TEXT_COLOR[myStatus] }}>
            {line}
          </span>
        </span>
        <Icon name="chevronDown" size={14} style={{ marginLeft: "auto", color: "var(--ink-dimmer)" }} />
      </button>
      {open && (
        <div className={s.statusMenu} role="menu" aria-label="Choisir un statut" ref={menuBox}>
          {SELECTABLE.map((st: SelectableStatus) => (
            <button
              key={st}
              type="button"
              role="menuitemradio"
              aria-checked={st === myStatus}
              className={s.menuItem}
              onClick={() => {
                setOpen(false);
                void setMyStatus(st);
              }}
            >
              <span className={s.dot} style={{ background: STATUS_COLOR[st] }} />
              <span style={{ flex: 1 }}>{STATUS_TEXT[st]}</span>
              {st === myStatus && <Icon name="check" size={14} />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
