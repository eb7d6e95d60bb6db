import s from "./social.module.css";
import { isWebUrl } from "../platform/links";
import { Icon } from "../ui/icons";

/** Avatars come from the backend: only http and https images are shown. */
export function webImage(url: unknown): string | null {
  return isWebUrl(url) ? url : null;
}

export function Certified({ certified }: { certified?: boolean }) {
  if (!certified) return null;
  return (
    <span role="img" aria-label="Compte certifié" title="Compte certifié" className={s.verified}>
      <Icon name="verified" size={13} />
    </span>
  );
}

