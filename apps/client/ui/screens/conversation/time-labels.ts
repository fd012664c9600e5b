const DAY_MS = 86_400_000;
/** The furthest a `Date` reaches either side of the epoch. */
const DATE_LIMIT_MS = 8.64e15;

/**
 * A time a `Date` can hold: a peer sets a message's time, and formatting one
 * outside that range throws, which took the whole view down with it.
 */
export function shownTime(time: number): number {
  if (!Number.isFinite(time)) return 0;
  return Math.min(Math.max(time, -DATE_LIMIT_MS), DATE_LIMIT_MS);
}

/** The machine-readable form of a message time (a `<time>`'s `dateTime`). */
export function isoTime(time: number): string {
  return new Date(shownTime(time)).toISOString();
}

/** The full local date and time, for tooltips. */
export function fullTimeLabel(time: number): string {
  return new Date(shownTime(time)).toLocaleString();
}

function startOfDay(time: number): number {
  const d = new Date(shownTime(time));
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function sameLocalDay(a: number, b: number): boolean {
  return startOfDay(a) === startOfDay(b);
}

/**
 * The separator label of a message's day, counted in local calendar days
 * from today (rounded, so a daylight-saving change does not shift it):
 * "Today", "Yesterday", a weekday name within the week, then month and day,
 * with the year once it is not this year's.
 */
export function dayLabel(time: number, now: number, locale?: string): string {
  const days = Math.round((startOfDay(now) - startOfDay(time)) / DAY_MS);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  const date = new Date(shownTime(time));
  if (days < 7) return date.toLocaleDateString(locale, { weekday: "long" });
  if (date.getFullYear() === new Date(now).getFullYear()) {
    return date.toLocaleDateString(locale, { month: "long", day: "numeric" });
  }
  return date.toLocaleDateString(locale, { month: "long", day: "numeric", year: "numeric" });
}

// Building a formatter costs far more than using one, and a scrolled list
// labels dozens of rows a frame: one per locale.
const timeFormats = new Map<string | undefined, Intl.DateTimeFormat>();

/** The local time of a message row: two-digit hour and minute. */
export function timeLabel(time: number, locale?: string): string {
  let format = timeFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" });
    timeFormats.set(locale, format);
  }
  return format.format(shownTime(time));
}

/** Indexes of the messages that get a day separator before them. */
export function separatorIndexes(times: readonly number[]): Set<number> {
  const out = new Set<number>();
  times.forEach((time, i) => {
    const before = times[i - 1];
    if (before === undefined || !sameLocalDay(before, time)) out.add(i);
  });
  return out;
}
