import { useEffect } from "react";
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

/** A shown toast closes by itself after this long, unless the player closed it first. */
export const TOAST_MS = 4500;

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

function ToastRow({ item, onDismiss }: { item: ToastItem; onDismiss: (id: number) => void }) {
  // The delay counts from when the toast shows, so one queued before the toaster mounted is still seen.
  useEffect(() => {
    const timer = setTimeout(() => onDismiss(item.id), TOAST_MS);
    return () => clearTimeout(timer);
  }, [item.id, onDismiss]);
  return (
    <div className={cn(s.toast, s[`t_${item.kind}`])} role={item.kind === "error" ? "alert" : "status"}>
      <Icon name={item.kind === "error" ? "alert" : item.kind === "success" ? "check" : "info"} size={16} />
      <span>{item.text}</span>
      <button type="button" aria-label="Fermer" onClick={() => onDismiss(item.id)}>
        <Icon name="close" size={12} />
      </button>
    </div>
  );
}

export function Toaster() {
  const { items, dismiss } = useToasts();
  return (
    <div className={s.toasts} aria-live="polite">
      {items.map((t) => (
        <ToastRow key={t.id} item={t} onDismiss={dismiss} />
      ))}
    </div>
  );
}
