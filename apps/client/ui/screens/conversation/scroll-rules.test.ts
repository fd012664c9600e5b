import { describe, expect, it } from "vitest";
import {
  ANCHOR_MARGIN_PX,
  FOLLOW_END,
  FOLLOW_FREE,
  followAfterPlacing,
  followAfterScroll,
  followOnNewMessage,
  followTop,
  isOwnScroll,
  openingFollow,
  type Follow,
} from "./scroll-rules";

const ME = "me";
/** Messages by sender, oldest first: "m" is mine, "p" the peer's. */
const conversation = (senders: string) =>
  [...senders].map((s, i) => ({ id: `${s}${i}`, senderPeerId: s === "m" ? ME : "peer" }));
const anchor = (id: string): Follow => ({ kind: "anchor", id });

describe("where a conversation opens", () => {
  it.each([
    ["nothing unread", "pppmp", 0, FOLLOW_END],
    ["one unread: the newest of the peer's", "pppmp", 1, anchor("p4")],
    ["my own messages between are not counted", "ppmmpmp", 2, anchor("p4")],
    ["all unread", "ppp", 3, anchor("p0")],
    ["more unread than loaded", "pp", 5, FOLLOW_END],
    ["an empty conversation", "", 0, FOLLOW_END],
    ["a negative count", "ppp", -1, FOLLOW_END],
  ])("%s", (_, senders, unread, expected) => {
    expect(openingFollow(conversation(senders), ME, unread)).toEqual(expected);
  });
});

describe("the scrollTop that shows a place", () => {
  // The view is 500 px high over 2000 px of content: the end is at 1500.
  const g = { scrollHeight: 2000, viewHeight: 500 };
  it.each([
    ["the end shows the newest fully", FOLLOW_END, g, null, 1500],
    ["the end of a list shorter than the view is its top", FOLLOW_END, { scrollHeight: 300, viewHeight: 500 }, null, 0],
    ["an anchor comes to the top, with a margin", anchor("a"), g, 900, 900 - ANCHOR_MARGIN_PX],
    ["an anchor at the very top", anchor("a"), g, 2, 0],
    ["an anchor near the end shows the end", anchor("a"), g, 1800, 1500],
    ["an anchor not laid out yet leaves the view", anchor("a"), g, null, null],
    ["the reader's own place is left alone", FOLLOW_FREE, g, 900, null],
  ])("%s", (_, follow, geometry, anchorTop, expected) => {
    expect(followTop(follow, geometry, anchorTop)).toBe(expected);
  });
});

describe("what a scroll means", () => {
  const at = (scrollTop: number) => ({ scrollTop, scrollHeight: 2000, viewHeight: 500 });
  it.each([
    ["the list's own scroll keeps the end", FOLLOW_END, at(700), true, 1500, FOLLOW_END],
    ["the list's own scroll keeps the anchor", anchor("a"), at(700), true, 0, anchor("a")],
    ["the reader scrolling up leaves the end", FOLLOW_END, at(700), false, 1500, FOLLOW_FREE],
    ["one arrow key up from the end leaves it too", FOLLOW_END, at(1460), false, 1500, FOLLOW_FREE],
    ["the reader scrolling from the anchor frees the view", anchor("a"), at(720), false, 700, FOLLOW_FREE],
    ["the reader reaching the end follows it again", FOLLOW_FREE, at(1450), false, 1300, FOLLOW_END],
    ["the reader scrolling down past the unread reaches the end", anchor("a"), at(1500), false, 700, FOLLOW_END],
    ["79 px from the end, coming down, is at the end", FOLLOW_FREE, at(1421), false, 1400, FOLLOW_END],
    ["80 px from the end is not", FOLLOW_END, at(1420), false, 1400, FOLLOW_FREE],
  ])("%s", (_, follow, geometry, own, previousTop, expected) => {
    expect(followAfterScroll(follow, geometry, own, previousTop)).toEqual(expected);
  });

  it.each([
    [700, 700, true],
    [700.5, 700, true],
    [702, 700, false],
    [0, null, false],
  ])("scrollTop %d after setting %j is the list's own: %s", (top, lastSet, own) => {
    expect(isOwnScroll(top, lastSet)).toBe(own);
  });
});

describe("once the view is in place", () => {
  const at = (scrollTop: number) => ({ scrollTop, scrollHeight: 2000, viewHeight: 500 });
  it.each([
    ["an anchor that leaves the end in view follows the end from then on", anchor("a"), at(1500), FOLLOW_END],
    ["an anchor far from the end stays", anchor("a"), at(700), anchor("a")],
    ["the end stays the end", FOLLOW_END, at(1500), FOLLOW_END],
    ["the reader's place stays theirs, even at the end", FOLLOW_FREE, at(1500), FOLLOW_FREE],
  ])("%s", (_, follow, geometry, expected) => {
    expect(followAfterPlacing(follow, geometry)).toEqual(expected);
  });
});

describe("a new message", () => {
  it.each([
    ["mine, while reading further up, brings the end", FOLLOW_FREE, true, FOLLOW_END],
    ["mine, at the first unread, brings the end", anchor("a"), true, FOLLOW_END],
    ["another's, at the end, stays at the end", FOLLOW_END, false, FOLLOW_END],
    ["another's, while reading further up, moves nothing", FOLLOW_FREE, false, FOLLOW_FREE],
    ["another's, at the first unread, keeps it", anchor("a"), false, anchor("a")],
  ])("%s", (_, follow, own, expected) => {
    expect(followOnNewMessage(follow, own)).toEqual(expected);
  });
});
