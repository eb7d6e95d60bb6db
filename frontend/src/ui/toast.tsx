import { create } from "zustand";
import s from "./ui.module.css";
import { cn } from "./cn";
import { Icon } from "./icons";

// A toast raised before the toaster is mounted stays queued in the store and
// shows as soon as it mounts.
export type ToastKind = "success" | "error" | "info";
interface ToastItem {
  id: number;
  kind: ToastKind;
  text: string;
}

interface ToastState {
  items: ToastItem[];
  push: (kind: ToastKind, text: string) => void;
  dismiss: (id: number) => void;
}

let nextId = 1;

export const useToasts = create<ToastState>((set) => ({
  items: [],
  push: (kind, text) => set((st) => ({ items: [...st.items, { id: nextId++, kind, text }] })),
  dismiss: (id) => set((st) => ({ items: st.items.filter((t) => t.id !== id) })),
}));

export const toast = {
  success: (text: string) => useToasts.getState().push("success", text),
  error: (text: string) => useToasts.getState().push("error", text),
  info: (text: string) => useToasts.getState().push("info", text),
};

export function Toaster() {
  const { items, dismiss } = useToasts();
  return (
    <div className={s.toasts} aria-live="polite">
      {items.map((t) => (
        <div key={t.id} className={cn(s.toast, s[`t_${t.kind}`])} role={t.kind === "error" ? "alert" : "status"}>
          <Icon name={t.kind === "error" ? "alert" : t.kind === "success" ? "check" : "info"} size={16} />
          <span>{t.text}</span>
          <button type="button" aria-label="Fermer" onClick={() => dismiss(t.id)}><Icon name="close" size={12} /></button>
        </div>
      ))}
    </div>
  );
}
