import type { ReactNode } from "react";
import s from "./ui.module.css";
import { LogoWordmark } from "./Logo";
import { Spinner } from "./basic";

export function LoadingScreen({ label = "Chargement…", action }: { label?: string; action?: ReactNode }) {
  return (
    <div className={s.loading} data-drag-region>
      <LogoWordmark className={s.loadingLogo} />
      <div className={s.loadingLabel} role="status">
        <Spinner size={14} />
        <span>{label}</span>
      </div>
      {action && <div data-no-drag>{action}</div>}
    </div>
  );
}
