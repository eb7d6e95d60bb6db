import { createContext, useContext, useMemo, type ReactNode } from "react";
import type { ConfirmRequest } from "../ui/Confirm";
import { socialToast, type SocialToaster } from "../social/toaster";
import { openExternal } from "../platform/links";

// What the social interface asks of the application: navigation, questions
// and toasts. The social areas read it through `useSocialUI`.
export interface SocialUI {
  navigate: (url: string) => void;
  confirm: (req: ConfirmRequest) => Promise<boolean>;
  toast: SocialToaster;
}

const SocialUIContext = createContext<SocialUI | null>(null);

export function socialNavigate(url: string): void {
  if (/^https?:/i.test(url)) void openExternal(url);
}

export function SocialUIProvider({ confirm, children }: { confirm: SocialUI["confirm"]; children: ReactNode }) {
  const value = useMemo<SocialUI>(() => ({ navigate: socialNavigate, confirm, toast: socialToast }), [confirm]);
  return <SocialUIContext.Provider value={value}>{children}</SocialUIContext.Provider>;
}

export function useSocialUI(): SocialUI {
  const ui = useContext(SocialUIContext);
  if (!ui) throw new Error("useSocialUI doit être appelé sous <SocialUIProvider>.");
  return ui;
}
