import s from "./auth.module.css";
import { banInForce, REASON_LABELS, useBanNoticeStore } from "./banNotice";
import { Modal } from "../ui/Modal";
import { Button } from "../ui/basic";
import { Icon } from "../ui/icons";
import { openExternal } from "../platform/links";
import { serviceUrls } from "../config";

function formatEnd(iso: string): { date: string; zone: string } | null {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return null;
  let timeZone = "UTC";
  try {
    timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    timeZone = "UTC";
  }
  const date = new Intl.DateTimeFormat("fr-FR", { dateStyle: "full", timeStyle: "short", timeZone }).format(t);
  const longName =
    new Intl.DateTimeFormat("fr-FR", { timeZone, timeZoneName: "long" })
      .formatToParts(t)
      .find((p) => p.type === "timeZoneName")?.value ?? timeZone;
  return { date, zone: `${longName} (${timeZone})` };
}

export function BanNoticeDialog() {
  const { notice, tenant, retry, dismiss, forget } = useBanNoticeStore();
  if (!notice) return null;
  const label = notice.publicReasonCode ? REASON_LABELS[notice.publicReasonCode] : undefined;
  const end = notice.expiresAt ? formatEnd(notice.expiresAt) : null;
  const scopeText =
    notice.scope || notice.scopeLabel
      ? notice.scope === "global"
        ? "Elle s'applique à l'ensemble des jeux Tolvan."
        : `Elle s'applique à ${notice.scopeLabel ?? tenant ?? notice.scope}.`
      : null;

  const support = () => {
    openExternal(notice.supportUrl ?? serviceUrls.support).catch((err) =>
      console.warn("[ban] ouverture du lien support échouée", err),
    );
  };

  return (
    <Modal
      open
      onClose={dismiss}
      width={560}
      trapFocus
      title="Ton compte Tolvan est suspendu"
      describedBy="ban-body"
      footer={
        <>
          {retry && (
            <Button
              variant="ghost"
              size="sm"
              onClick={() => {
                if (tenant) forget(tenant);
                dismiss();
                retry();
              }}
            >
              Réessayer
            </Button>
          )}
          <Button variant="ghost" size="sm" onClick={dismiss}>
            Fermer
          </Button>
          <Button variant="primary" size="sm" onClick={support}>
            Écrire au support
          </Button>
        </>
      }
    >
      <p className={s.banAttrib}>
        <Icon name="lock" size={16} />
        <span>
          <strong>Le jeu n'a pas planté.</strong> Le lancement a été refusé parce qu'une sanction est en cours sur ton
          compte.
        </span>
      </p>
      {label && (
        <p>
          <strong>{label}</strong>
        </p>
      )}
      <p>
        {notice.reason ??
          notice.message ??
          "Le motif n’a pas été communiqué au launcher. Le support peut te le donner."}
      </p>
      {scopeText && <p className={s.banScope}>{scopeText}</p>}
      <div className={s.banLabel}>Fin de la sanction</div>
      {end ? (
        <>
          <p>{end.date}</p>
          <p className={s.banZone}>{end.zone}</p>
          {!banInForce(notice) && <p>Ce terme est déjà passé. Refais la vérification, puis relance le jeu.</p>}
        </>
      ) : (
        <p>Le serveur n'a pas communiqué de date de fin. Seul le support peut te dire où en est ton dossier.</p>
      )}
      <p className={s.banAdvice}>
        Te reconnecter ou réinstaller le jeu n'y changera rien. Si tu penses qu'il s'agit d'une erreur, écris au
        support. Si le staff vient de lever la sanction, « Refaire la vérification » oublie ce refus et le prochain
        lancement repart interroger le serveur.
      </p>
    </Modal>
  );
}
