// Who is typing in which conversation; each entry lasts 5 s after its last refresh.
import { create } from "zustand";

export const TYPING_TTL_MS = 5000;

interface TypingState {
  byConv: Record<string, Record<string, { handle: string | null; ts: number }>>;
  setTyping: (convId: string, userId: string, handle: string | null) => void;
  clearTyping: (convId: string, userId: string) => void;
  reset: () => void;
}

const timers = new Map<string, ReturnType<typeof setTimeout>>();
const timerKey = (convId: string, userId: string) => `${convId}\u0000${userId}`;

function stopTimer(key: string) {
  const t = timers.get(key);
  if (t !== undefined) clearTimeout(t);
  timers.delete(key);
}

export const useTypingStore = create<TypingState>((set, get) => ({
  byConv: {},
  setTyping: (convId, userId, handle) => {
    const key = timerKey(convId, userId);
    stopTimer(key);
    set((st) => ({
      byConv: { ...st.byConv, [convId]: { ...(st.byConv[convId] ?? {}), [userId]: { handle, ts: Date.now() } } },
    }));
    timers.set(
      key,
      setTimeout(() => {
        timers.delete(key);
        get().clearTyping(convId, userId);
      }, TYPING_TTL_MS),
    );
  },
  clearTyping: (convId, userId) => {
    stopTimer(timerKey(convId, userId));
    set((st) => {
      const conv = st.byConv[convId];
      if (!conv || !(userId in conv)) return st;
      const rest = { ...conv };
      delete rest[userId];
      const byConv = { ...st.byConv };
      if (Object.keys(rest).length === 0) delete byConv[convId];
      else byConv[convId] = rest;
      return { byConv };
    });
  },
  reset: () => {
    for (const t of timers.values()) clearTimeout(t);
    timers.clear();
    set({ byConv: {} });
  },
}));
