import s from "./games.module.css";
import { cn } from "../ui/cn";
import { profilesError, refreshProfiles as refresh, useProfiles } from "../model/profilesStore";
import { useAuthStore } from "../auth/authStore";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { openExternal } from "../platform/links";
import { SERVICE_HOST, serviceUrls } from "../config";

export function NoProfilePanel({ gameName }: { gameName: string }) {
  const listing = useProfiles();
  const error = profilesError(listing.error);
  const loading = listing.isFetching;
  const logout = useAuthStore((st) => st.logout);
  const relogin = error?.kind === "session_expired" || error?.kind === "auth";
  return (
    <section className={s.panel} aria-label="Profils">
      <h2 className={cn(s.gameTitle, s.noProfileTitle)}>
        {error ? "Profils indisponibles" : `Aucun profil sur ${gameName}`}
      </h2>
      <p className={s.desc}>
        {error?.message ??
          `Crée ton premier profil sur ${SERVICE_HOST}, puis reviens ici et rafraîchis la liste pour jouer.`}
      </p>
      <div className={s.actionsRow}>
        {relogin ? (
          <Button variant="primary" onClick={() => void logout()}>
            <Icon name="logout" size={16} /> Se reconnecter
          </Button>
        ) : (
          <>
            <Button variant="primary" onClick={() => void openExternal(serviceUrls.accountProfiles)}>
              Gérer mes profils sur {SERVICE_HOST} <Icon name="external" size={14} />
            </Button>
            <Button variant="ghost" disabled={loading} onClick={() => void refresh()}>
              <Icon name="refresh" size={14} /> {loading ? "Rafraîchissement…" : "Rafraîchir la liste"}
            </Button>
          </>
        )}
      </div>
    </section>
  );
}
