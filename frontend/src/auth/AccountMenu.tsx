import { useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import s from "./auth.module.css";
import { useAuthStore } from "./authStore";
import { apiRequest } from "../api/client";
import { Avatar } from "../ui/Avatar";
import { Tooltip } from "../ui/Tooltip";
import { Icon } from "../ui/icons";
import { openExternal } from "../platform/links";
import { serviceUrls } from "../config";

interface Me {
  avatar_url?: string | null;
}

export function AccountMenu() {
  const { session, logout } = useAuthStore();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const me = useQuery({
    queryKey: ["me", session?.user_id],
    queryFn: () => apiRequest<Me>("/api/v1/me"),
    enabled: !!session,
    staleTime: 5 * 60_000,
  });
  const handle = session?.handle ?? "";
  const avatarUrl = me.data?.avatar_url || null;

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(false);
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  // Own presence comes with the social layer; until then the dot says online.
  const button = (
    <button type="button" className={s.accountBtn} aria-label={handle || "Mon compte"} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
      <Avatar size={36} letter={handle} src={avatarUrl} status="online" />
    </button>
  );

  return (
    <div ref={ref} className={s.accountWrap}>
      {open ? button : <Tooltip label={handle || "Mon compte"}>{button}</Tooltip>}
      {open && (
        <div className={s.menu} role="menu">
          <div className={s.menuHead}>
            <Avatar size={32} letter={handle} src={avatarUrl} />
            <span>{handle || "Mon compte"}</span>
          </div>
          <button
            type="button"
            role="menuitem"
            className={s.menuItem}
            onClick={() => {
              setOpen(false);
              void openExternal(handle ? serviceUrls.userPage(handle) : serviceUrls.home);
            }}
          >
            <Icon name="user" size={15} /> Mon compte Tolvan
          </button>
          <button
            type="button"
            role="menuitem"
            className={s.menuItem}
            onClick={() => {
              setOpen(false);
              void logout();
            }}
          >
            <Icon name="logout" size={15} /> Se déconnecter
          </button>
        </div>
      )}
    </div>
  );
}
