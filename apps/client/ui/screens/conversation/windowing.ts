/** Conversations longer than this are windowed. */
export const WINDOW_THRESHOLD = 200;
/** Rows drawn beyond the visible ones, on each side. */
export const OVERSCAN_ROWS = 20;
export const MIN_ROW_HEIGHT = 24;
export const MAX_ROW_HEIGHT = 80;

export interface ScrollMetrics {
  scrollTop: number;
  scrollHeight: number;
  viewHeight: number;
}

export interface RowWindow {
  start: number;
  end: number;
  /** Blank space above and below the drawn rows, in px. */
  padTop: number;
  padBottom: number;
}

/**
 * The rows to draw. Up to the threshold every row; beyond it, rows of an
 * estimated height (the list's height spread over its rows, kept between
 * 24 and 80 px) around the visible ones, with spacers standing in for the
 * rest.
 */
export function rowWindow(count: number, m: ScrollMetrics): RowWindow {
  if (count <= WINDOW_THRESHOLD) return { start: 0, end: count, padTop: 0, padBottom: 0 };
  const h = Math.min(MAX_ROW_HEIGHT, Math.max(MIN_ROW_HEIGHT, m.scrollHeight / count));
  const first = Math.floor(Math.max(0, m.scrollTop) / h);
  const visible = Math.ceil(m.viewHeight / h);
  const start = Math.min(count, Math.max(0, first - OVERSCAN_ROWS));
  const end = Math.min(count, first + visible + OVERSCAN_ROWS);
  return { start, end: Math.max(start, end), padTop: start * h, padBottom: (count - Math.max(start, end)) * h };
}

export function sameWindow(a: RowWindow, b: RowWindow): boolean {
  return a.start === b.start && a.end === b.end && a.padTop === b.padTop && a.padBottom === b.padBottom;
}
