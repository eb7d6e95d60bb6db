// A message's text as the thread draws it: mentions highlighted, emotes as
// images, web addresses as links (outside the trusted domains only after a
// confirmation), join links as invitation cards and video links with a player.
import { Fragment, useEffect, useMemo, useRef, useState } from "react";
import s from "./chat.module.css";
import { openExternal } from "../platform/links";
import { useConfirm } from "../ui/Confirm";
import { useEmoteCatalogue } from "../social/emoteCatalogue";
import { isTrustedHost, splitBody, splitEmotes, youtubeId, type Piece } from "./text";
import { httpHost, imageSource, isDrawableImage } from "../ui/imageAddress";
import { useTrustedDomains } from "./trustedDomains";
import { InviteCard } from "./InviteCard";
import { Icon } from "../ui/icons";

export const OUTSIDE_LINK_TITLE = "Lien externe, confirmation requise";

export function useOpenLink(): (address: string) => Promise<void> {
  const confirm = useConfirm();
  const suffixes = useTrustedDomains((st) => st.suffixes);
  return async (address) => {
    const host = httpHost(address);
    if (!host) return;
    if (isTrustedHost(host, suffixes)) {
      await openExternal(address);
      return;
    }
    const ok = await confirm({
      title: "Lien externe non vérifié",
      variant: "warning",
      body: (
        <div>
          <p>Ce lien mène en dehors des sites officiels ({suffixes.join(", ")}).</p>
          <p>
            Destination : <strong>{host}</strong>
          </p>
          <p className={s.linkAddress}>{address}</p>
          <p>Ne saisissez jamais vos identifiants Tolvan sur un site que vous ne reconnaissez pas.</p>
        </div>
      ),
      confirmLabel: `Continuer vers ${host}`,
      cancelLabel: "Annuler",
    });
    if (ok) await openExternal(address);
  };
}

function WithEmotes({ text }: { text: string }) {
  const byCode = useEmoteCatalogue((st) => st.byCode);
  const pieces = splitEmotes(text, (code) => !!byCode[code] && isDrawableImage(byCode[code].url));
  return (
    <>
      {pieces.map((p, i) =>
        p.kind === "text" ? (
          <Fragment key={i}>{p.text}</Fragment>
        ) : (
          <img
            key={i}
            className={s.emote}
            src={imageSource(byCode[p.code].url) ?? undefined}
            alt={`:${p.code}:`}
            title={`:${p.code}:`}
          />
        ),
      )}
    </>
  );
}

interface Parsed {
  pieces: Piece[];
  videos: string[];
  cards: string[];
}

// Bodies already split, so that a row scrolled out of view and back, or drawn
// again, does not read its text again. Oldest entries leave first.
const PARSED_KEPT = 2000;
const parsed = new Map<string, Parsed>();

function parse(body: string): Parsed {
  const known = parsed.get(body);
  if (known) return known;
  const pieces = splitBody(body);
  const videos = pieces
    .flatMap((p) => (p.kind === "url" ? [youtubeId(p.text)] : []))
    .filter((id): id is string => !!id);
  const cards = pieces.flatMap((p) => (p.kind === "join" ? [p.token] : []));
  const out = { pieces, videos: [...new Set(videos)], cards };
  if (parsed.size >= PARSED_KEPT) parsed.delete(parsed.keys().next().value as string);
  parsed.set(body, out);
  return out;
}

export function MessageBody({ body }: { body: string }) {
  const open = useOpenLink();
  const suffixes = useTrustedDomains((st) => st.suffixes);
  const { pieces, videos, cards } = useMemo(() => parse(body), [body]);
  return (
    <>
      <div className={s.text}>
        {pieces.map((p, i) => {
          if (p.kind === "mention")
            return (
              <span key={i} className={s.mention}>
                {p.text}
              </span>
            );
          if (p.kind === "join") return null;
          if (p.kind === "url") {
            const host = httpHost(p.text);
            const trusted = host !== null && isTrustedHost(host, suffixes);
            return (
              <button
                key={i}
                type="button"
                className={s.link}
                title={trusted ? undefined : OUTSIDE_LINK_TITLE}
                onClick={() => void open(p.text)}
              >
                {p.text}
              </button>
            );
          }
          return <WithEmotes key={i} text={p.text} />;
        })}
      </div>
      {cards.map((token, i) => (
        <InviteCard key={`${token}-${i}`} token={token} />
      ))}
      {videos.map((id) => (
        <LazyVideo key={id} id={id} />
      ))}
    </>
  );
}

// A player is a whole page of its own: it is made only once its place comes
// near the view, not for every message the thread draws around it. The place
// keeps the player's size, so the row measures the same before and after.
function LazyVideo({ id }: { id: string }) {
  const [shown, setShown] = useState(false);
  const place = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = place.current;
    if (!el || typeof IntersectionObserver === "undefined") {
      setShown(true);
      return;
    }
    const seen = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          seen.disconnect();
          setShown(true);
        }
      },
      { rootMargin: "200px 0px" },
    );
    seen.observe(el);
    return () => seen.disconnect();
  }, []);
  // Until the player paints (or when it cannot load) its placeholder shows
  // under it, never a blank hole.
  return (
    <div ref={place} className={s.video} data-video={id}>
      <div className={s.videoPlaceholder} aria-hidden>
        <Icon name="play" size={26} />
        <span>Vidéo YouTube</span>
      </div>
      {shown && (
        <iframe
          className={s.videoFrame}
          src={`https://www.youtube-nocookie.com/embed/${id}`}
          title="YouTube video"
          loading="lazy"
          allow="accelerometer; clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share"
          allowFullScreen
          referrerPolicy="strict-origin-when-cross-origin"
        />
      )}
    </div>
  );
}
