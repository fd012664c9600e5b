import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realTimers } from "../../engine/core/timers";
import { composerKeyAction, DraftStore, lengthCounter, sendableText, TypingNotifier } from "./composer-rules";

describe("composer keys", () => {
  it.each([
    [{ key: "Enter", shiftKey: false }, "hi", "send"],
    [{ key: "Enter", shiftKey: true }, "hi", null],
    [{ key: "Enter", shiftKey: false, isComposing: true }, "hi", null],
    [{ key: "ArrowUp", shiftKey: false }, "", "edit-last"],
    [{ key: "ArrowUp", shiftKey: false }, "x", null],
    [{ key: "ArrowUp", shiftKey: true }, "", null],
    [{ key: "Escape", shiftKey: false }, "x", "cancel"],
    [{ key: "a", shiftKey: false }, "", null],
  ])("%j with %j → %j", (key, text, action) => {
    expect(composerKeyAction(key, text)).toBe(action);
  });

  it.each([
    ["  hi \n", "hi"],
    [" \n\t ", null],
    ["x".repeat(5000), "x".repeat(5000)],
    ["x".repeat(5001), null],
    [` ${"x".repeat(5000)} `, "x".repeat(5000)],
  ])("sending %j → %j", (text, out) => expect(sendableText(text)).toBe(out));
});

describe("the length counter", () => {
  it.each([
    ["far from the limit", "x".repeat(10), null],
    ["501 left", "x".repeat(4499), null],
    ["500 left", "x".repeat(4500), { over: false, text: "500 characters left" }],
    ["1 left", "x".repeat(4999), { over: false, text: "1 character left" }],
    ["at the limit", "x".repeat(5000), { over: false, text: "0 characters left" }],
    [
      "spaces around are not sent, so not counted",
      ` ${"x".repeat(5000)}\n`,
      { over: false, text: "0 characters left" },
    ],
    ["1 over", "x".repeat(5001), { over: true, text: "1 character too many: a message holds at most 5000" }],
    [
      "an emoji counts as two, as the frame counts it",
      "😀".repeat(2501),
      { over: true, text: "2 characters too many: a message holds at most 5000" },
    ],
  ])("%s", (_name, text, counter) => expect(lengthCounter(text)).toEqual(counter));
});

describe("typing indicator", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("says typing on each change and stopped 2000 ms after the last one", () => {
    const sent: boolean[] = [];
    const typing = new TypingNotifier((t) => sent.push(t), realTimers);
    typing.changed("h");
    vi.advanceTimersByTime(1500);
    typing.changed("hi");
    vi.advanceTimersByTime(1999);
    expect(sent).toEqual([true, true]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([true, true, false]);
  });

  it("says stopped at once for blank text or a sent message, and the timer ends", () => {
    const sent: boolean[] = [];
    const typing = new TypingNotifier((t) => sent.push(t), realTimers);
    typing.changed("h");
    typing.changed("  ");
    typing.changed("x");
    typing.stop();
    vi.advanceTimersByTime(5000);
    expect(sent).toEqual([true, false, true, false]);
  });
});

describe("drafts", () => {
  it("are kept per conversation", () => {
    const drafts = new DraftStore();
    drafts.set("a", "hello");
    drafts.set("b", "other");
    drafts.set("b", "");
    expect([drafts.get("a"), drafts.get("b")]).toEqual(["hello", ""]);
  });
});
