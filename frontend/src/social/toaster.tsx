import { createContext, useContext, useEffect, type ReactNode } from "react";
import { create } from "zustand";
import s from "./social.module.css";

// The social screens' toasts: stacked at the bottom right, newest last, each
// closed by a click or after 4500 ms. Raised while no toaster is mounted,
// they wait in the store and show when one mounts.
export type SocialToastKind = "success" | "error" | "info";

interface SocialToastItem {
  id: number;
  kind: SocialToastKind;
  text: string;
}

export const SOCIAL_TOAST_MS = 4500;

let nextId = 1;

const useSocialToasts = create<{ items: SocialToastItem[] }>(() => ({ items: [] }));

function push(kind: SocialToastKind, text: string): void {
  useSocialToasts.setState((st) => ({ items: [...st.items, { id: nextId++, kind, text }] }));
}

function dismiss(id: number): void {
  useSocialToasts.setState((st) => ({ items: st.items.filter((t) => t.id !== id) }));
}

export interface SocialToaster {
  success: (text: string) => void;
  error: (text: string) => void;
  info: (text: string) => void;
}

/** The module-wide toast function, for code outside the screens. */
export const socialToast: SocialToaster = {
  success: (text) => push("success", text),
  error: (text) => push("error", text),
  info: (text) => push("info", text),
};

const Context = createContext<SocialToaster | null>(null);

export function useSocialToaster(): SocialToaster {
  const toaster = useContext(Context);
  if (!toaster) throw new Error("useSocialToaster doit être appelé sous <SocialToasterProvider>.");
  return toaster;
}

function Row({ item }: { item: SocialToastItem }) {
  // The delay counts from when the toast shows, so a queued one is still seen.
  useEffect(() => {
    const timer = setTimeout(() => dismiss(item.id), SOCIAL_TOAST_MS);
    return () => clearTimeout(timer);
  }, [item.id]);
  return (
    <button
      type="button"
      className={s.socialToast}
      role={item.kind === "error" ? "alert" : "status"}
      data-kind={item.kind}
      onClick={() => dismiss(item.id)}
    >
      {item.text}
    </button>
  );
}

export function SocialToasterProvider({ children }: { children: ReactNode }) {
  const items = useSocialToasts((st) => st.items);
  return (
    <Context.Provider value={socialToast}>
      {children}
      <div className={s.socialToasts} aria-live="polite">
        {items.map((t) => (
          <Row key={t.id} item={t} />
        ))}
      </div>
    </Context.Provider>
  );
}
