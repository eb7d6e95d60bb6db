// The friends panel's list: the request and friend groups as one scrolled list.
import { useCallback, useMemo, useRef, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import s from "./social.module.css";
import { Icon } from "../ui/icons";
import { cn } from "../ui/cn";
import { type FriendGroups, type FriendView } from "./friendsView";
import type { FriendRequest } from "./records";
import { ReceivedRow, SentRow } from "./RequestRows";

export type ListRow =
  | { kind: "label"; key: string; group: number }
  | { kind: "received"; key: string; request: FriendRequest }
  | { kind: "sent"; key: string; request: FriendRequest }
  | { kind: "friend"; key: string; friend: FriendView };

export interface ListGroup {
  label: string;
  count: number;
  dim?: boolean;
  highlight?: boolean;
  collapsible?: boolean;
  collapsed?: boolean;
}

const ROW_PX: Record<ListRow["kind"], number> = { label: 32, received: 86, sent: 44, friend: 49 };
// Group labels and friend rows, nearly all of the list, are drawn at their
// estimated height: a row that measured otherwise would make the list work
// out every row's place again each time one scrolls into view.
const FIXED: Partial<Record<ListRow["kind"], boolean>> = { label: true, friend: true };

export function listRows(
  received: FriendRequest[],
  sent: FriendRequest[],
  groups: FriendGroups,
  receivedOpen: boolean,
): ListRow[] {
  const rows: ListRow[] = [];
  const label = (group: number) => rows.push({ kind: "label", key: `label-${group}`, group });
  if (received.length > 0) {
    label(0);
    if (receivedOpen) for (const r of received) rows.push({ kind: "received", key: `received-${r.id}`, request: r });
  }
  if (sent.length > 0) {
    label(1);
    for (const r of sent) rows.push({ kind: "sent", key: `sent-${r.id}`, request: r });
  }
  [groups.inGame, groups.online, groups.offline].forEach((list, i) => {
    if (list.length === 0) return;
    label(2 + i);
    for (const f of list) rows.push({ kind: "friend", key: f.user_id, friend: f });
  });
  return rows;
}

/** Where each group's rows start and end in the list. */
function groupSpans(rows: ListRow[]): Array<{ group: number; first: number; last: number }> {
  const spans: Array<{ group: number; first: number; last: number }> = [];
  rows.forEach((r, i) => {
    if (r.kind === "label") spans.push({ group: r.group, first: i, last: i });
    else if (spans.length > 0) spans[spans.length - 1].last = i;
  });
  return spans;
}

/**
 * The groups and their rows as one scrolled list of which only the rows in
 * view are drawn; each group stays a labelled region holding its drawn rows.
 */
export function FriendList({
  groups,
  rows,
  onToggleGroup,
  friendRow,
  children,
}: {
  groups: ListGroup[];
  rows: ListRow[];
  onToggleGroup: (group: number) => void;
  friendRow: (f: FriendView) => ReactNode;
  children?: ReactNode;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const list = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => ROW_PX[rowsRef.current[i]?.kind ?? "friend"],
    getItemKey: useCallback((i: number) => rowsRef.current[i]?.key ?? i, []),
    overscan: 10,
  });
  const items = list.getVirtualItems();
  const at = list.measurementsCache;
  const spans = useMemo(() => groupSpans(rows), [rows]);
  return (
    <div className={s.list} ref={scroller}>
      <div className={s.rows} style={{ height: list.getTotalSize() }}>
        {spans.map(({ group, first, last }) => {
          const g = groups[group];
          const top = at[first]?.start ?? 0;
          const bottom = at[last]?.end ?? top;
          const text = `${g.label} · ${g.count}`;
          return (
            <section
              key={g.label}
              className={cn(s.group, g.dim && s.dim)}
              aria-label={g.label}
              style={{ top, height: bottom - top }}
            >
              {items
                .filter((v) => v.index >= first && v.index <= last)
                .map((v) => {
                  const r = rows[v.index];
                  return (
                    <div
                      key={v.key}
                      ref={list.measureElement}
                      data-index={v.index}
                      className={cn(s.vrow, r.kind === "label" && s.vrowLabel)}
                      style={{
                        transform: `translateY(${v.start - top}px)`,
                        height: FIXED[r.kind] ? ROW_PX[r.kind] : undefined,
                      }}
                    >
                      {r.kind === "label" ? (
                        g.collapsible ? (
                          <button
                            type="button"
                            className={cn(s.groupLabel, g.highlight && s.groupHi)}
                            aria-expanded={!g.collapsed}
                            onClick={() => onToggleGroup(group)}
                          >
                            <Icon name={g.collapsed ? "chevronRight" : "chevronDown"} size={12} />
                            {text}
                          </button>
                        ) : (
                          <div className={cn(s.groupLabel, g.highlight && s.groupHi)}>{text}</div>
                        )
                      ) : r.kind === "received" ? (
                        <ReceivedRow request={r.request} />
                      ) : r.kind === "sent" ? (
                        <SentRow request={r.request} />
                      ) : (
                        friendRow(r.friend)
                      )}
                    </div>
                  );
                })}
            </section>
          );
        })}
      </div>
      {children}
    </div>
  );
}
