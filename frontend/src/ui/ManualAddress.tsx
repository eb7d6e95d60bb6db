import { useEffect, useState } from "react";
import s from "./ui.module.css";
import { Button } from "./basic";

/** An address the browser did not show, to open by hand: shown whole, with a copy button. */
export function ManualAddress({ url, label, testId }: { url: string; label: string; testId?: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1800);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url);
      setCopied(true);
    } catch (err) {
      console.warn("[links] copie de l'adresse impossible", err);
    }
  };
  return (
    <div className={s.manualAddress}>
      <div>{label}</div>
      <div className={s.manualAddressRow}>
        <code className={s.manualAddressUrl} data-testid={testId}>
          {url}
        </code>
        <Button variant="ghost" size="sm" onClick={() => void copy()}>
          {copied ? "Copié ✓" : "Copier"}
        </Button>
      </div>
    </div>
  );
}
