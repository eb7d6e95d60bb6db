import { useEffect, useState } from "react";
import { cn } from "./cn";
import s from "./ui.module.css";

const NOTICE_MS = 3000;

/**
 * A status line whose place is kept while empty: a notice that comes and
 * goes after 3 s moves nothing around it.
 */
export function Notice({ notice }: { notice: { kind: "ok" | "error"; text: string } | null }) {
  return (
    <div
      role={notice?.kind === "error" ? "alert" : "status"}
      className={cn(s.notice, notice?.kind === "error" && s.noticeError)}
    >
      {notice?.text ?? ""}
    </div>
  );
}

export function useTimedNotice() {
  const [notice, setNotice] = useState<{ kind: "ok" | "error"; text: string; sticky?: boolean } | null>(null);
  useEffect(() => {
    if (!notice || notice.sticky) return;
    const t = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(t);
  }, [notice]);
  return [notice, setNotice] as const;
}
