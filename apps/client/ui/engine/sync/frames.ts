import { utf8Length } from "../core/utf8";
import { MAX_FRAME_SIZE } from "../messaging/envelope";

export { utf8Length };

export interface SplitLimits {
  /** Most items in one frame (the receiver refuses a frame with more). */
  maxItems: number;
  /** Largest frame in UTF-8 bytes; the receiver's frame limit by default. */
  maxBytes?: number;
  /** A further running budget per frame, in the receiver's own measure (see `cost`). */
  maxCost?: number;
  cost?: (item: unknown) => number;
}

/**
 * The splitting rule every sender of a list follows: items keep their order
 * and are packed greedily into frames, a new frame starting whenever the next
 * item would take the frame past `maxItems`, past `maxBytes` of serialised
 * JSON (UTF-8, the item's array slot included) or past `maxCost`. `overhead`
 * is the serialised frame with an empty list (plus room for the fields a
 * frame gains afterwards). Both the UTF-8 bytes and the UTF-16 units of a
 * frame stay within the limit, since a unit never takes less than a byte.
 *
 * An item that cannot fit even alone is returned in `oversized` and sent in
 * no frame. Returns the frames as index ranges [start, end) into `items`.
 */
export function splitIntoFrames(
  items: readonly unknown[],
  overhead: number,
  limits: SplitLimits,
): { frames: Array<[number, number]>; oversized: number[] } {
  const maxBytes = limits.maxBytes ?? MAX_FRAME_SIZE;
  const maxCost = limits.maxCost ?? Infinity;
  const frames: Array<[number, number]> = [];
  const oversized: number[] = [];
  let start = 0;
  let count = 0;
  let bytes = overhead;
  let cost = 0;
  const close = (end: number) => {
    if (count > 0) frames.push([start, end]);
    count = 0;
    bytes = overhead;
    cost = 0;
  };
  for (let i = 0; i < items.length; i++) {
    const size = utf8Length(JSON.stringify(items[i])) + 1; // the comma or bracket beside it
    const itemCost = limits.cost ? limits.cost(items[i]) : 0;
    if (overhead + size > maxBytes || itemCost > maxCost) {
      close(i);
      oversized.push(i);
      start = i + 1;
      continue;
    }
    if (count >= limits.maxItems || bytes + size > maxBytes || cost + itemCost > maxCost) {
      close(i);
      start = i;
    }
    count += 1;
    bytes += size;
    cost += itemCost;
  }
  close(items.length);
  return { frames, oversized };
}
