import type { ReactNode } from "react";
import s from "./ui.module.css";
import { parseInline, parseMarkdown, type Block } from "./markdown";

function inline(text: string): ReactNode {
  return parseInline(text).map((part, i) =>
    part.bold ? <strong key={i}>{part.text}</strong> : <span key={i}>{part.text}</span>,
  );
}

export function MarkdownText({ source }: { source: string }) {
  const blocks = parseMarkdown(source);
  const out: ReactNode[] = [];
  let items: Block[] = [];
  const flush = () => {
    if (items.length)
      out.push(
        <ul key={`ul${out.length}`}>
          {items.map((b, i) => (
            <li key={i}>{inline((b as { text: string }).text)}</li>
          ))}
        </ul>,
      );
    items = [];
  };
  blocks.forEach((b, i) => {
    if (b.type === "li") {
      items.push(b);
      return;
    }
    flush();
    if (b.type === "hr") out.push(<hr key={i} />);
    else if (b.type === "p") out.push(<p key={i}>{inline(b.text)}</p>);
    else if (b.level === 1) out.push(<h1 key={i}>{inline(b.text)}</h1>);
    else if (b.level === 2) out.push(<h2 key={i}>{inline(b.text)}</h2>);
    else out.push(<h3 key={i}>{inline(b.text)}</h3>);
  });
  flush();
  return <div className={s.md}>{out}</div>;
}
