/**
 * Where a conversation's message list stands. It opens at the first unread
 * message, or else at the newest one, and keeps that place while rows are
 * drawn, decrypted and grow, until the reader scrolls themselves.
 */
export type Follow =
  /** The newest message fully in view, whatever arrives or grows. */
  | { kind: "end" }
  /** This message at the top of the view (the first unread one). */
  | { kind: "anchor"; id: string }
  /** Where the reader scrolled to: nothing moves the view. */
  | { kind: "free" };

export const FOLLOW_END: Follow = { kind: "end" };
export const FOLLOW_FREE: Follow = { kind: "free" };

/** Less than this between the visible bottom and the end counts as at the end. */
export const NEAR_END_PX = 80;
/** Space left above the first unread message, so its top edge is not on the view's edge. */
export const ANCHOR_MARGIN_PX = 8;

export interface ListGeometry {
  scrollTop: number;
  scrollHeight: number;
  viewHeight: number;
}

/**
 * Where a conversation opens: at its first unread message (the `unread`-th
 * message from the end that someone else wrote), or else at its end. A count
 * larger than the messages loaded so far opens at the end.
 */
export function openingFollow(
  list: readonly { id: string; senderPeerId: string }[],
  local: string,
  unread: number,
): Follow {
  if (unread <= 0) return FOLLOW_END;
  let seen = 0;
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (!m || m.senderPeerId === local) continue;
    if (++seen === unread) return { kind: "anchor", id: m.id };
  }
  return FOLLOW_END;
}

/**
 * The scrollTop that shows `follow`, or null to leave the view as it is.
 * `anchorTop` is the anchored row's top within the list's content (null
 * while it is not laid out). An anchor so near the end that the view cannot
 * bring it to the top shows the end instead.
 */
export function followTop(follow: Follow, g: Omit<ListGeometry, "scrollTop">, anchorTop: number | null): number | null {
  const end = Math.max(0, g.scrollHeight - g.viewHeight);
  switch (follow.kind) {
    case "end":
      return end;
    case "anchor":
      return anchorTop === null ? null : Math.min(end, Math.max(0, anchorTop - ANCHOR_MARGIN_PX));
    case "free":
      return null;
  }
}

export function nearEnd(g: ListGeometry): boolean {
  return g.scrollHeight - g.scrollTop - g.viewHeight < NEAR_END_PX;
}

/**
 * What a scroll event means. One that lands where the list itself last put
 * the view (`own`) changes nothing; any other is the reader's. Scrolling up
 * (from `previousTop`) always leaves the view where they put it, even a
 * step that stays near the end (an arrow key moves 40 px); scrolling down
 * to near the end follows the end again.
 */
export function followAfterScroll(follow: Follow, g: ListGeometry, own: boolean, previousTop: number): Follow {
  if (own) return follow;
  if (g.scrollTop < previousTop) return FOLLOW_FREE;
  return nearEnd(g) ? FOLLOW_END : FOLLOW_FREE;
}

/**
 * After the view was put in place: an anchor that left the end in view has
 * been read to the end, and from then on the list follows the end, as if
 * it had opened there.
 */
export function followAfterPlacing(follow: Follow, g: ListGeometry): Follow {
  return follow.kind === "anchor" && nearEnd(g) ? FOLLOW_END : follow;
}

/** A new message at the end: one's own always brings the view to the end; another's keeps the place. */
export function followOnNewMessage(follow: Follow, own: boolean): Follow {
  return own ? FOLLOW_END : follow;
}

/** Whether a scroll event is the list's own: the view is where it last set it, to within rounding. */
export function isOwnScroll(scrollTop: number, lastSet: number | null): boolean {
  return lastSet !== null && Math.abs(scrollTop - lastSet) <= 1;
}
