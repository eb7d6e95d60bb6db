import { useEffect, useState } from "react";

const NOTICE_MS = 3000;

export function Notice({ notice }: { notice: { kind: "ok" | "error"; text: string } | null }) {
  if (!notice) return null;
  return (
    <div role={notice.kind === "error" ? "alert" : "status"} style={{ fontSize: 12.5, color: notice.kind === "error" ? "var(--err)" : "var(--ok-ink)", marginTop: 6 }}>
      {notice.text}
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

