// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { MemoryPreferenceStore } from "../engine/core/preferences";
import {
  applyStoredTheme,
  chooseTheme,
  followSystemTheme,
  storedChoice,
  SYSTEM_DARK_QUERY,
  THEME_KEY,
  type MatchMedia,
} from "./theme";

/** A system whose appearance the test sets, telling its listeners as a browser does. */
function fakeSystem(dark: boolean) {
  const listeners = new Set<() => void>();
  const state = { dark };
  const matchMedia: MatchMedia = (query) =>
    ({
      matches: query === SYSTEM_DARK_QUERY && state.dark,
      addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
    }) as unknown as ReturnType<MatchMedia>;
  return {
    matchMedia,
    listeners,
    set(next: boolean) {
      state.dark = next;
      for (const listener of listeners) listener();
    },
  };
}

const isDark = (root: HTMLElement) => root.classList.contains("dark");

describe("theme", () => {
  it.each([
    // A new install follows the system.
    [undefined, false, "system", "light"],
    [undefined, true, "system", "dark"],
    ["system", false, "system", "light"],
    ["dark", false, "dark", "dark"],
    ["light", true, "light", "light"],
    ["Light", false, "system", "light"],
    ["sepia", true, "system", "dark"],
  ])("stored %j with a dark system=%s is the choice %s and shows %s", (stored, systemDark, choice, shown) => {
    const prefs = new MemoryPreferenceStore(stored === undefined ? {} : { [THEME_KEY]: stored });
    const root = document.createElement("html");
    root.classList.add("dark");
    expect(storedChoice(prefs)).toBe(choice);
    expect(applyStoredTheme(prefs, root, fakeSystem(systemDark).matchMedia)).toBe(shown);
    expect(isDark(root)).toBe(shown === "dark");
  });

  it("without a way to ask the system, following it shows dark, as the page arrives", () => {
    const root = document.createElement("html");
    expect(applyStoredTheme(new MemoryPreferenceStore(), root, null)).toBe("dark");
    expect(isDark(root)).toBe(true);
  });

  it("stores and applies each choice", () => {
    const prefs = new MemoryPreferenceStore();
    const root = document.createElement("html");
    const system = fakeSystem(true);
    expect(chooseTheme(prefs, "light", root, system.matchMedia)).toBe("light");
    expect([prefs.get(THEME_KEY), isDark(root)]).toEqual(["light", false]);
    expect(chooseTheme(prefs, "system", root, system.matchMedia)).toBe("dark");
    expect([prefs.get(THEME_KEY), isDark(root)]).toEqual(["system", true]);
    expect(chooseTheme(prefs, "dark", root, system.matchMedia)).toBe("dark");
    expect([prefs.get(THEME_KEY), isDark(root)]).toEqual(["dark", true]);
  });

  it("follows the system's changes while the choice is the system, and only then", () => {
    const prefs = new MemoryPreferenceStore();
    const root = document.createElement("html");
    const system = fakeSystem(false);
    applyStoredTheme(prefs, root, system.matchMedia);
    const stop = followSystemTheme(prefs, root, system.matchMedia);
    system.set(true);
    expect(isDark(root)).toBe(true);
    system.set(false);
    expect(isDark(root)).toBe(false);
    chooseTheme(prefs, "dark", root, system.matchMedia);
    system.set(false);
    expect(isDark(root)).toBe(true);
    stop();
    expect(system.listeners.size).toBe(0);
  });
});
