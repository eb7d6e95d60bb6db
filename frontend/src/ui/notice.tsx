import { useEffect, useState } from "react";

const NOTICE_MS = 3000;

/**
 * A status line whose place is kept while empty: a notice that comes and
 * goes after 3 s moves nothing around it.
 */
export function Notice({ notice }: { notice: { kind: "ok" | "error"; text: string } | null }) {
  return (
    <div
      role={notice?.kind === "error" ? "alert" : "status"}
      style={{
        fontSize: 12.5,
        lineHeight: "18px",
        minHeight: 18,
        color: notice?.kind === "error" ? "var(--err-ink)" : "var(--ok-ink)",
        marginTop: 6,
      }}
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
