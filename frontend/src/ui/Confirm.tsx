import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from "react";
import s from "./ui.module.css";
import { Modal } from "./Modal";
import { cn } from "./cn";

export interface ConfirmRequest {
  title?: string;
  body?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  variant?: "default" | "warning" | "danger";
  requirePhrase?: string | null;
}

type ConfirmFn = (req: ConfirmRequest) => Promise<boolean>;

const ConfirmContext = createContext<ConfirmFn | null>(null);

export function useConfirm(): ConfirmFn {
  const fn = useContext(ConfirmContext);
  if (!fn) throw new Error("useConfirm doit être appelé sous <ConfirmProvider>.");
  return fn;
}

export function phraseMatches(input: string, phrase: string): boolean {
  return input.trim() === phrase;
}

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [req, setReq] = useState<ConfirmRequest | null>(null);
  const [phrase, setPhrase] = useState("");
  const resolver = useRef<((v: boolean) => void) | null>(null);

  const confirm = useCallback<ConfirmFn>((next) => {
    // A new request replaces the open one, whose answer is never given.
    return new Promise<boolean>((resolve) => {
      resolver.current = resolve;
      setPhrase("");
      setReq(next);
    });
  }, []);

  const finish = (answer: boolean) => {
    const resolve = resolver.current;
    resolver.current = null;
    setReq(null);
    resolve?.(answer);
  };

  const required = req?.requirePhrase ?? null;
  const canConfirm = required === null || phraseMatches(phrase, required);
  const variant = req?.variant ?? "default";
  const confirmClass = variant === "danger" ? s.v_confirmDanger : variant === "warning" ? s.v_warning : s.v_primary;

  return (
    <ConfirmContext.Provider value={confirm}>
      {children}
      <Modal
        trapFocus
        open={req !== null}
        onClose={() => finish(false)}
        title={req?.title ?? "Confirmation"}
        width={460}
        footer={
          <>
            <button type="button" className={cn(s.btn, s.confirmBtn, s.v_ghost)} onClick={() => finish(false)}>
              {req?.cancelLabel ?? "Annuler"}
            </button>
            <button
              type="button"
              className={cn(s.btn, s.confirmBtn, confirmClass)}
              disabled={!canConfirm}
              onClick={() => finish(true)}
            >
              {req?.confirmLabel ?? "Confirmer"}
            </button>
          </>
        }
      >
        {req?.body}
        {required !== null && (
          <>
            <p className={s.phraseHint}>
              Tape <strong>{required}</strong> pour confirmer.
            </p>
            <input
              className={s.phraseInput}
              aria-label={`Tape ${required} pour confirmer`}
              autoComplete="off"
              spellCheck={false}
              autoFocus
              value={phrase}
              onChange={(e) => setPhrase(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && phraseMatches(phrase, required)) finish(true);
                if (e.key === "Escape") finish(false);
              }}
            />
          </>
        )}
      </Modal>
    </ConfirmContext.Provider>
  );
}
