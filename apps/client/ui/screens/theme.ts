import type { PreferenceStore } from "../engine/core/preferences";

export type Theme = "light" | "dark";

/** What the person chose: a theme, or whatever the system's appearance is. */
export type ThemeChoice = Theme | "system";

export const THEME_KEY = "tarnwick:theme";

export const SYSTEM_DARK_QUERY = "(prefers-color-scheme: dark)";

/** The part of `window.matchMedia` the theme needs (absent: no system preference known). */
export type MatchMedia = (
  query: string,
) => Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener">;

function windowMatchMedia(): MatchMedia | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? (query) => window.matchMedia(query)
    : null;
}

/**
 * The stored choice. "light" and "dark" are kept as chosen; anything else,
 * nothing stored included (a new install), follows the system.
 */
export function storedChoice(prefs: PreferenceStore): ThemeChoice {
  const stored = prefs.get(THEME_KEY);
  return stored === "light" || stored === "dark" ? stored : "system";
}

/** The theme a choice shows now; a system that says nothing gets dark, as the page arrives. */
export function resolveTheme(choice: ThemeChoice, matchMedia: MatchMedia | null = windowMatchMedia()): Theme {
  if (choice !== "system") return choice;
  if (!matchMedia) return "dark";
  return matchMedia(SYSTEM_DARK_QUERY).matches ? "dark" : "light";
}

/** The theme the stored choice shows now. */
export function storedTheme(prefs: PreferenceStore, matchMedia?: MatchMedia | null): Theme {
  return resolveTheme(storedChoice(prefs), matchMedia);
}

/** Dark puts the "dark" class on the document root; light removes it. */
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
}

/** Runs once before the first screen is drawn. */
export function applyStoredTheme(prefs: PreferenceStore, root?: HTMLElement, matchMedia?: MatchMedia | null): Theme {
  const theme = storedTheme(prefs, matchMedia);
  applyTheme(theme, root);
  return theme;
}

/** Stores and applies `choice`, and returns the theme it shows. */
export function chooseTheme(
  prefs: PreferenceStore,
  choice: ThemeChoice,
  root?: HTMLElement,
  matchMedia?: MatchMedia | null,
): Theme {
  prefs.set(THEME_KEY, choice);
  return applyStoredTheme(prefs, root, matchMedia);
}

/**
 * While the stored choice is "system", applies the system's appearance each
 * time it changes (a desktop switching to dark at dusk). Returns the stop.
 */
export function followSystemTheme(
  prefs: PreferenceStore,
  root?: HTMLElement,
  matchMedia: MatchMedia | null = windowMatchMedia(),
): () => void {
  if (!matchMedia) return () => {};
  const list = matchMedia(SYSTEM_DARK_QUERY);
  const changed = () => {
    if (storedChoice(prefs) === "system") applyStoredTheme(prefs, root, matchMedia);
  };
  list.addEventListener("change", changed);
  return () => list.removeEventListener("change", changed);
}
