import { useEffect, useRef } from "react";
import s from "./auth.module.css";
import { useAuthStore } from "./authStore";
import { SIGN_IN_TENANTS } from "./tenants";
import { LogoImage } from "../ui/Logo";
import { KeyringNotice } from "./KeyringNotice";
import { SessionLostNotice } from "./SessionLostNotice";
import { Button, Spinner } from "../ui/basic";
import { appWindow, setWindowSizeBounded } from "../platform/window";
import { openExternal } from "../platform/links";
import { ManualAddress } from "../ui/ManualAddress";
import { SERVICE_HOST, serviceUrls } from "../config";

/** Keeps the window fitted around the sign-in card while it is shown. */
/** Shown while the browser sign-in runs; the « » hold no-break spaces. */
export const SIGN_IN_HINT =
  "Termine la connexion dans ton navigateur. S'il affiche «\u00a0Connexion réussie\u00a0» sans rien ouvrir, clique sur «\u00a0Ouvrir le launcher\u00a0» : ton navigateur attend ce clic pour nous rendre la main.";

function useWindowFit(page: React.RefObject<HTMLElement>, ref: React.RefObject<HTMLElement>) {
  useEffect(() => {
    let unmounted = false;
    let lastHeight = 0;
    const prep = async () => {
      try {
        await appWindow.setResizable(false);
      } catch (err) {
        console.warn("[auth-gate] window prep failed", err);
      }
      if (unmounted) return;
      try {
        await appWindow.setMinSize(720, 300);
      } catch (err) {
        console.warn("[auth-gate] setMinSize failed", err);
      }
    };
    // The size is asked only once the minimum is lowered: asked before (the
    // window already shown after a sign-out), it stayed at the main
    // screen's 720x500 minimum, and a non-resizable window keeps it.
    const prepared = prep();
    const fit = async () => {
      await prepared;
      if (unmounted || !ref.current || !page.current) return;
      // What the window shows above the page (the clock-skew banner) is
      // part of the height to fit.
      const above = Math.max(0, page.current.getBoundingClientRect().top);
      const h = Math.ceil(above + ref.current.getBoundingClientRect().height);
      if (h <= 0 || h === lastHeight) return;
      lastHeight = h;
      try {
        await setWindowSizeBounded(appWindow, 720, h, { minHeight: 300 });
        if (!unmounted) await appWindow.center();
      } catch (err) {
        console.warn("[auth-gate] setSize failed", err);
      }
    };
    const frame = requestAnimationFrame(() => void fit());
    const later = setTimeout(() => void fit(), 120);
    // A size asked while the window is still hidden does not hold once it
    // shows: fit again when the page becomes visible.
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      lastHeight = 0;
      void fit();
    };
    document.addEventListener("visibilitychange", onVisible);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => void fit()) : null;
    if (ro && ref.current) ro.observe(ref.current);
    // The page shrinks when the banner above it shows, grows when it goes.
    if (ro && page.current) ro.observe(page.current);
    return () => {
      unmounted = true;
      cancelAnimationFrame(frame);
      clearTimeout(later);
      document.removeEventListener("visibilitychange", onVisible);
      ro?.disconnect();
      (async () => {
        await appWindow.setResizable(true);
        await appWindow.setMinSize(720, 500);
        await setWindowSizeBounded(appWindow, 1280, 800);
        await appWindow.center();
      })().catch((err) => console.warn("[auth-gate] window restore failed", err));
    };
  }, [page, ref]);
}

/** The sign-in address to open by hand when the browser does not show it. */
function SignInAddress({ url }: { url: string }) {
  return (
    <ManualAddress
      url={url}
      label="Le navigateur ne s'ouvre pas ? Ouvre cette adresse à la main :"
      testId="sign-in-url"
    />
  );
}

// The screen has shown since the page loaded: it shows again after a sign-out.
let shownBefore = false;

export function SignInScreen() {
  const { loading, error, errorCode, signInUrl, startOAuth, cancelOAuth } = useAuthStore();
  const pageRef = useRef<HTMLDivElement>(null);
  const layoutRef = useRef<HTMLDivElement>(null);
  const signInRef = useRef<HTMLButtonElement>(null);
  useWindowFit(pageRef, layoutRef);

  // After a sign-out the control the player used went with the pages: focus
  // waits on the way back in rather than on the page's body.
  useEffect(() => {
    const again = shownBefore;
    shownBefore = true;
    const at = document.activeElement;
    if (again && (!at || at === document.body)) signInRef.current?.focus({ preventScroll: true });
  }, []);

  const register = () => {
    openExternal(serviceUrls.register).catch(() => window.open(serviceUrls.register, "_blank", "noopener,noreferrer"));
  };

  return (
    <div ref={pageRef} className={s.page} data-drag-region>
      <div ref={layoutRef} className={s.layout} data-drag-region data-testid="sign-in-layout">
        <div className={s.card} data-drag-region>
          <aside className={s.side} data-drag-region>
            <LogoImage className={s.sideLogo} />
            <p className={s.tagline}>
              Un launcher.
              <br />
              Tous les services.
            </p>
            <ul className={s.games}>
              <li>Vellmoor</li>
              <li>Quorral</li>
              <li>Tous les services Tolvan</li>
            </ul>
          </aside>
          <section className={s.form} data-drag-region>
            <h1 className={s.heading}>Connecte-toi</h1>
            <p className={s.sub}>
              Redirection vers <code>{SERVICE_HOST}</code> pour t'authentifier de manière sécurisée.
            </p>
            <SessionLostNotice />
            <KeyringNotice />
            <button
              ref={signInRef}
              type="button"
              className={s.signIn}
              disabled={loading}
              onClick={() => void startOAuth(SIGN_IN_TENANTS)}
            >
              {loading && <Spinner />}
              {loading ? "Ouverture du navigateur…" : "Se connecter avec Tolvan"}
            </button>
            {loading && (
              <>
                <p className={s.hint}>{SIGN_IN_HINT}</p>
                <Button variant="ghost" size="sm" onClick={cancelOAuth}>
                  Annuler
                </Button>
              </>
            )}
            {error && (
              <div role="alert" className={s.error}>
                <div>{error}</div>
                {errorCode && <div className={s.code}>Code pour le support : {errorCode}</div>}
              </div>
            )}
            {signInUrl && (loading || error) && <SignInAddress url={signInUrl} />}
            <div className={s.divider}>nouveau ici ?</div>
            <Button variant="neutral" full onClick={register}>
              Créer un compte Tolvan
            </Button>
            <p className={s.foot}>
              Un compte Tolvan te donne accès à <strong>Vellmoor</strong>, <strong>Quorral</strong> et tous les services
              de l'univers Tolvan.
            </p>
          </section>
        </div>
      </div>
    </div>
  );
}
