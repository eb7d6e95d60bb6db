// Areas that later work fills in. Each keeps its place in the layout so the
// screens around it are final.
import s from "./app.module.css";
import { SectionHeader } from "../ui/basic";

export function ChatPagePlaceholder() {
  return <div className={s.pagePlaceholder}><SectionHeader title="Messages" /></div>;
}
