import type { PreferenceStore } from "../engine/core/preferences";

export type Theme = "light" | "dark";

export const THEME_KEY = "tarnwick:theme";

/** The stored theme; anything but "light" (including nothing) means dark. */
export function storedTheme(prefs: PreferenceStore): Theme {
  return prefs.get(THEME_KEY) === "light" ? "light" : "dark";
}

/** Dark puts the "dark" class on the document root; light removes it. */
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
}

/** Runs once before the first screen is drawn. */
export function applyStoredTheme(prefs: PreferenceStore, root?: HTMLElement): Theme {
  const theme = storedTheme(prefs);
  applyTheme(theme, root);
  return theme;
}

/** Flips light and dark, stores and applies the new theme, and returns it. */
export function toggleTheme(prefs: PreferenceStore, root?: HTMLElement): Theme {
  const next: Theme = storedTheme(prefs) === "dark" ? "light" : "dark";
  prefs.set(THEME_KEY, next);
  applyTheme(next, root);
  return next;
}
