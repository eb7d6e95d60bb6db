// Areas that later work fills in. Each keeps its place in the layout so the
// screens around it are final.
import s from "./app.module.css";
import { SectionHeader } from "../ui/basic";

export function SocialPanelPlaceholder({ open, onToggle, onOpenChat }: { open: boolean; onToggle: () => void; onOpenChat: () => void }) {
  if (!open) {
    return <aside className={`${s.side} ${s.sideFolded}`} aria-label="Amis"><button type="button" aria-label="Ouvrir le panneau des amis" style={{ height: "100%" }} onClick={onToggle} /></aside>;
  }
  return (
    <aside className={s.side} aria-label="Amis">
      <div className={s.sideHead}>
        <span>Amis</span>
        <span style={{ display: "flex", gap: 8 }}>
          <button type="button" onClick={onOpenChat}>Messages</button>
          <button type="button" aria-label="Replier" onClick={onToggle}>›</button>
        </span>
      </div>
    </aside>
  );
}

export function ChatPagePlaceholder() {
  return <div className={s.pagePlaceholder}><SectionHeader title="Messages" /></div>;
}
