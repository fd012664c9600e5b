import { describe, expect, it } from "vitest";
import { shortcutOf, stepConversation, type ShortcutKey } from "./shortcuts";

const press = (key: string, mods: Partial<ShortcutKey> = {}): ShortcutKey => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("main screen shortcuts", () => {
  it.each([
    [press("ArrowUp", { altKey: true }), "previous"],
    [press("ArrowDown", { altKey: true }), "next"],
    [press(",", { ctrlKey: true }), "settings"],
    [press(",", { metaKey: true }), "settings"],
    [press("/", { ctrlKey: true }), "help"],
    [press("?", { ctrlKey: true, shiftKey: true }), "help"],
    // Plain arrows move in lists and text; Alt+Shift selects text in some systems.
    [press("ArrowUp"), null],
    [press("ArrowUp", { altKey: true, shiftKey: true }), null],
    [press("ArrowDown", { altKey: true, ctrlKey: true }), null],
    [press(","), null],
    [press("/", { ctrlKey: true, altKey: true }), null],
  ])("%j is %s", (key, want) => {
    expect(shortcutOf(key)).toBe(want);
  });

  it.each([
    [["a", "b", "c"], "b", 1, "c"],
    [["a", "b", "c"], "c", 1, "a"],
    [["a", "b", "c"], "a", -1, "c"],
    [["a", "b", "c"], null, 1, "a"],
    [["a", "b", "c"], null, -1, "c"],
    [["a", "b", "c"], "gone", 1, "a"],
    [["a", "b", "a", "c"], "b", 1, "c"],
    [[], "a", 1, null],
  ] as const)("in %j from %s by %d comes %s", (order, current, by, want) => {
    expect(stepConversation(order, current, by)).toBe(want);
  });
});
