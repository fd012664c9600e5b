import { useSyncExternalStore } from "react";

const lists = new Map<string, MediaQueryList>();
let listsFrom: typeof window.matchMedia | null = null;

/** One list per query, shared by every component that asks (a row of a long list included). */
function listFor(query: string): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  // Lists from a replaced matchMedia (a test's stand-in) are not reused.
  if (listsFrom !== window.matchMedia) {
    lists.clear();
    // eslint-disable-next-line @typescript-eslint/unbound-method -- kept to be compared, never called
    listsFrom = window.matchMedia;
  }
  let list = lists.get(query);
  if (!list) {
    list = window.matchMedia(query);
    lists.set(query, list);
  }
  return list;
}

/** Whether the CSS media query matches now; re-renders when that changes. */
export function useMediaQuery(query: string): boolean {
  return useSyncExternalStore(
    (changed) => {
      const list = listFor(query);
      list?.addEventListener("change", changed);
      return () => list?.removeEventListener("change", changed);
    },
    () => listFor(query)?.matches ?? false,
  );
}
