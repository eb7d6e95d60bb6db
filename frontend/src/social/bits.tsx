import s from "./social.module.css";
import { imageSource } from "../ui/imageAddress";
import { Icon } from "../ui/icons";

/** Avatars come from the backend and other players: the shared image check applies. */
export function webImage(url: unknown): string | null {
  return imageSource(url);
}

export function Certified({ certified }: { certified?: boolean }) {
  if (!certified) return null;
  return (
    <span role="img" aria-label="Compte certifié" title="Compte certifié" className={s.verified}>
      <Icon name="verified" size={13} />
    </span>
  );
}
