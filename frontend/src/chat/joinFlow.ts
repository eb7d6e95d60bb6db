// The roads to a friend's server: the confirmation and launch of a join
// request, the deep link, the invitation card's accept, joining a friend and
// inviting one. Screens give the flow its confirmation and the launch.
import { SocialApiError, TwoFactorRequiredError, twoFactorText } from "../social/errors";
import { getSocialClient } from "../social/client";
import { serverDisplayName } from "../social/presence";
import type { Friend } from "../social/records";
import type { ConfirmRequest } from "../ui/Confirm";
import { isJoinToken, joinConfirmText, splitTarget, useJoinRequestStore, webJoinLink, type JoinRequest } from "./join";

export interface JoinDeps {
  confirm: (req: ConfirmRequest) => Promise<boolean>;
  runningGames: () => Promise<Array<{ slug: string }>>;
  profileFor: (tenant: string) => { id: string } | null;
  gameName: (tenant: string) => string;
  launch: (
    tenant: string,
    channel: string,
    profileId: string,
    join: { host: string; port: number | null },
    dockName: string,
  ) => Promise<void>;
  toast: { info: (t: string) => void; error: (t: string) => void; success: (t: string) => void };
}

export const JOIN_FAILED_TEXT = "Échec du lancement pour rejoindre la partie.";
export const NO_PROFILE_TEXT =
  "Aucun profil sur ce jeu. Crée-en un sur le site de Tolvan, puis réessaie de rejoindre la partie.";

/** One join request from confirmation to launch; the request is cleared at the end. */
export async function runJoinFlow(request: JoinRequest, deps: JoinDeps): Promise<void> {
  const serial = useJoinRequestStore.getState().serial;
  const stillMine = () => useJoinRequestStore.getState().serial === serial;
  try {
    const running = await deps.runningGames();
    if (running.some((g) => g.slug === request.tenant)) {
      console.info("[join] game running, in-game mod handles connect");
      return;
    }
    const target = splitTarget(request.target_server);
    if (!target) {
      deps.toast.error("Adresse de serveur invalide.");
      return;
    }
    const text = joinConfirmText(request, serverDisplayName(request.target_server, request.tenant));
    const ok = await deps.confirm({ title: text.title, body: text.body, confirmLabel: "Rejoindre" });
    // A request that arrived meanwhile replaced this one: it launches nothing.
    if (!ok || !stillMine()) return;
    const profile = deps.profileFor(request.tenant);
    if (!profile) {
      deps.toast.error(NO_PROFILE_TEXT);
      return;
    }
    await deps.launch(request.tenant, request.channel || "stable", profile.id, target, deps.gameName(request.tenant));
  } catch (err) {
    console.warn("[join] connect flow failed", err);
    deps.toast.error(JOIN_FAILED_TEXT);
  } finally {
    if (stillMine()) useJoinRequestStore.getState().clear();
  }
}

/** A `join-deeplink` event: the invitation is accepted, then joined. */
export async function acceptDeepLink(payload: unknown, toast: JoinDeps["toast"]): Promise<void> {
  const token = payload && typeof payload === "object" ? (payload as { token?: unknown }).token : undefined;
  if (!isJoinToken(token)) return;
  try {
    const d = await getSocialClient().acceptInvite(token);
    if (!d || typeof d.tenant !== "string" || !d.tenant || typeof d.target_server !== "string" || !d.target_server) {
      toast.error("Invitation invalide ou expirée.");
      return;
    }
    useJoinRequestStore.getState().requestJoin({
      tenant: d.tenant,
      target_server: d.target_server,
      channel: typeof d.channel === "string" ? d.channel : null,
      source: "invite",
      issuer: null,
      invite_id: token,
    });
  } catch (err) {
    console.warn("[join] invite accept failed", err);
    toast.error("Invitation invalide ou expirée.");
  }
}

/** The card's text for a failed accept. */
export function acceptErrorText(err: unknown): string {
  if (err instanceof TwoFactorRequiredError) return twoFactorText(err);
  if (err instanceof SocialApiError) {
    if (err.status === 404) return "Invitation introuvable.";
    if (err.status === 410) return "Invitation expirée ou déjà utilisée.";
    return "Impossible de rejoindre pour le moment.";
  }
  return "Impossible de rejoindre (réseau).";
}

/** Joining a friend: the backend answers with a join.intent event. */
export async function joinFriend(friend: Friend, toast: JoinDeps["toast"]): Promise<void> {
  try {
    await getSocialClient().joinFriend(friend.user_id);
  } catch (err) {
    console.warn("[friends] join failed", err);
    const status = err instanceof SocialApiError ? err.status : 0;
    toast.error(
      status === 403
        ? "Tu ne peux pas rejoindre cet ami (partie privée ou non autorisée)."
        : status === 409
          ? "Impossible de rejoindre : l'ami n'est plus en partie."
          : "Échec de la tentative pour rejoindre l'ami.",
    );
  }
}

/**
 * Inviting a friend to the player's own server: an invitation for that
 * friend, sent as a join link in their direct conversation. Answers the
 * conversation's id, or null after a failure toast.
 */
export async function inviteFriend(
  friend: Friend,
  own: { tenant: string; server: string },
  send: (convId: string, text: string) => Promise<void>,
  createDm: (userId: string) => Promise<{ id: string }>,
  toast: JoinDeps["toast"],
): Promise<string | null> {
  try {
    const invite = await getSocialClient().createInvite({
      tenant: own.tenant,
      target_server: own.server,
      policy: "user_targeted",
      target_user_id: friend.user_id,
      expires_in_seconds: 3600,
      max_uses: 1,
    });
    if (!invite || !isJoinToken(invite.token)) throw new Error("invitation sans jeton");
    const conv = await createDm(friend.user_id);
    await send(conv.id, webJoinLink(invite.token));
    toast.success(`Invitation envoyée à ${friend.handle || "ton ami"}.`);
    return conv.id;
  } catch (err) {
    console.warn("[friends] invite-to-join failed", err);
    toast.error("Impossible d'envoyer l'invitation.");
    return null;
  }
}
