import { describe, expect, it } from "vitest";
import { plural } from "./plural";

describe("plural", () => {
  it.each([
    [0, "member", undefined, "0 members"],
    [1, "member", undefined, "1 member"],
    [2, "member", undefined, "2 members"],
    [21, "member", undefined, "21 members"],
    [1, "reply", "replies", "1 reply"],
    [5, "reply", "replies", "5 replies"],
    [1.5, "file", undefined, "1.5 files"],
  ])("%d %s → %j", (count, one, other, text) => {
    expect(plural(count, one, other)).toBe(text);
  });
});
