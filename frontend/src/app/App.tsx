import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { isSignedIn, subscribeAuthEvents, useAuthStore } from "../auth/authStore";
import { SignInScreen } from "../auth/SignInScreen";
import { TermsGate } from "../auth/TermsGate";
import { LoadingScreen } from "../ui/LoadingScreen";
import { ConfirmProvider, useConfirm } from "../ui/Confirm";
import { Toaster } from "../ui/toast";
import { listenScoped } from "../bridge/bridge";
import { ipc } from "../bridge/ipc";
import { appWindow, setWindowSizeBounded } from "../platform/window";
import { readAppSettings } from "../model/settings";
import { subscribeSelfUpdate } from "../update/selfUpdate";
import { UpdateDialog } from "../update/UpdateDialog";
import { UpdateNotesDialog } from "../update/UpdateNotesDialog";
import { subscribeUpdater, useUpdaterStore } from "../update/updater";
import { SocialUIProvider } from "./socialUi";
import { SocialToasterProvider } from "../social/toaster";
import { ClockSkewBanner } from "./ClockSkewBanner";
import { KeyringNotice } from "../auth/KeyringNotice";
import { landOnMain } from "../ui/focusKeeper";
import s from "./app.module.css";

const CALLBACK_PATH = "/auth/callback";

// The signed-in pages load apart: the sign-in screen shows without them.
const LauncherShell = lazy(() => import("./LauncherShell").then((m) => ({ default: m.LauncherShell })));

function useWindowShow(signedIn: boolean, restored: boolean, path: string) {
  const shown = useRef(false);
  useEffect(() => {
    if (shown.current) return;
    const callback = path.startsWith(CALLBACK_PATH);
    if (!restored && !callback) return;
    let cancelled = false;
    (async () => {
      if (signedIn && !callback) {
        await setWindowSizeBounded(appWindow, 1280, 800);
        await appWindow.setResizable(true);
        await ipc.centrerSurEcranPrincipal();
      }
      if (!readAppSettings().startMinimized) await appWindow.show();
      if (!cancelled) shown.current = true;
    })().catch((err) => console.warn("[App] window show failed", err));
    return () => {
      cancelled = true;
    };
  }, [signedIn, restored, path]);
}

function Screen({ path, restored }: { path: string; restored: boolean }) {
  const session = useAuthStore((st) => st.session);
  if (path.startsWith(CALLBACK_PATH)) return <LoadingScreen label="Connexion en cours…" />;
  if (!restored && !isSignedIn(session)) return <LoadingScreen label="Restauration de la session…" />;
  if (isSignedIn(session))
    return (
      <Suspense fallback={<LoadingScreen label="Chargement…" />}>
        <LauncherShell />
      </Suspense>
    );
  return <SignInScreen />;
}

function SocialAdapters({ children }: { children: React.ReactNode }) {
  const confirm = useConfirm();
  return (
    <SocialToasterProvider>
      <SocialUIProvider confirm={confirm}>{children}</SocialUIProvider>
    </SocialToasterProvider>
  );
}

export function App() {
  const session = useAuthStore((st) => st.session);
  const restore = useAuthStore((st) => st.restore);
  const [restored, setRestored] = useState(false);
  const [path, setPath] = useState(() => window.location.pathname);
  const signedIn = isSignedIn(session);

  useEffect(() => {
    subscribeAuthEvents();
    restore().finally(() => setRestored(true));
    const onPop = () => setPath(window.location.pathname);
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, [restore]);

  useEffect(() => {
    subscribeUpdater();
    subscribeSelfUpdate();
    // A version that did not start here was undone by the start before this
    // one: the dialog says so first, and the boot check waits for the next start.
    void useUpdaterStore
      .getState()
      .showTrialFailure()
      .then((shown) => {
        if (!shown) void useUpdaterStore.getState().triggerCheck("boot");
      });
    return listenScoped(
      "tray-check-updates",
      () => void useUpdaterStore.getState().triggerCheck("user"),
      (err) => console.warn("[App] tray-check-updates listen failed", err),
    );
  }, []);

  useWindowShow(signedIn, restored, path);

  // After a sign-in the sign-in screen and its button are gone: focus lands
  // on the page that replaced them, not on the window's buttons.
  const sawSignInScreen = useRef(false);
  useEffect(() => {
    if (restored && !signedIn) sawSignInScreen.current = true;
    if (signedIn && sawSignInScreen.current) landOnMain();
  }, [restored, signedIn]);

  return (
    <ConfirmProvider>
      <Toaster />
      {/* The banner heads the window whatever the screen, the loading one
          included; the screen takes the height left under it. */}
      <div className={s.frame}>
        <ClockSkewBanner />
        {signedIn && <KeyringNotice signedIn />}
        <div className={s.screen}>
          <SocialAdapters>
            <Screen path={path} restored={restored} />
          </SocialAdapters>
        </div>
      </div>
      <UpdateDialog />
      <UpdateNotesDialog />
      {signedIn && <TermsGate />}
    </ConfirmProvider>
  );
}
