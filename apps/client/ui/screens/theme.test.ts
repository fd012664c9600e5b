// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { MemoryPreferenceStore } from "../engine/core/preferences";
import { applyStoredTheme, THEME_KEY, toggleTheme } from "./theme";

describe("theme", () => {
  it.each([
    [undefined, "dark"],
    ["dark", "dark"],
    ["light", "light"],
    ["Light", "dark"],
    ["sepia", "dark"],
  ])("stored %j applies %s", (stored, expected) => {
    const prefs = new MemoryPreferenceStore(stored === undefined ? {} : { [THEME_KEY]: stored });
    const root = document.createElement("html");
    root.classList.add("dark");
    expect(applyStoredTheme(prefs, root)).toBe(expected);
    expect(root.classList.contains("dark")).toBe(expected === "dark");
  });

  it("toggles between the two, storing and applying each", () => {
    const prefs = new MemoryPreferenceStore({ [THEME_KEY]: "something else" });
    const root = document.createElement("html");
    expect(toggleTheme(prefs, root)).toBe("light");
    expect(prefs.get(THEME_KEY)).toBe("light");
    expect(root.classList.contains("dark")).toBe(false);
    expect(toggleTheme(prefs, root)).toBe("dark");
    expect(prefs.get(THEME_KEY)).toBe("dark");
    expect(root.classList.contains("dark")).toBe(true);
  });
});
