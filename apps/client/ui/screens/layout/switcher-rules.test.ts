import { describe, expect, it } from "vitest";
import { isSwitcherKey, switcherMatches, type SwitcherEntry } from "./switcher-rules";

const entries: SwitcherEntry[] = [
  { id: "1", name: "Bob", kind: "peer" },
  { id: "2", name: "Robert", kind: "contact" },
  { id: "3", name: "bobcats", kind: "group" },
  { id: "1", name: "Bob", kind: "recent" },
  { id: "4", name: "Alice", kind: "recent" },
];

describe("quick switcher", () => {
  it.each([
    ["", ["1", "2", "3", "4"]],
    ["bob", ["1", "3"]],
    ["OB", ["1", "2", "3"]],
    ["  ert ", ["2"]],
    ["zz", []],
  ])("%j finds %j", (query, ids) => {
    expect(switcherMatches(entries, query).map((e) => e.id)).toEqual(ids);
  });

  it.each([
    [{ key: "k", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false }, true],
    [{ key: "K", ctrlKey: false, metaKey: true, altKey: false, shiftKey: false }, true],
    [{ key: "k", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }, false],
    [{ key: "k", ctrlKey: true, metaKey: false, altKey: false, shiftKey: true }, false],
  ])("%j opens it: %s", (e, yes) => expect(isSwitcherKey(e)).toBe(yes));
});
