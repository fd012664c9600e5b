import { describe, expect, it } from "vitest";
import type { ContactBook } from "../../engine/contacts/contact-book";
import { contactView, FORM_PEERS, formChoices, newGroupRequest } from "./SocialSections";

describe("the new-group form", () => {
  it.each([
    ["  team  ", ["a"], { name: "team", members: ["a"] }],
    ["   ", ["a"], null],
    ["team", [], null],
  ])("name %j with %j ticked → %j", (name, ticked, expected) => {
    expect(newGroupRequest(name, new Set(ticked))).toEqual(expected);
  });
});

describe("the contact state the screens show", () => {
  const book = (state: ReturnType<ContactBook["contactState"]>) =>
    ({ contactState: () => state }) as unknown as ContactBook;
  it.each([
    [undefined, "none"],
    [{ status: "pending", direction: "outgoing" }, "requested"],
    [{ status: "pending", direction: "incoming" }, "incoming"],
    [{ status: "accepted", direction: "incoming" }, "contact"],
    [{ status: "accepted", direction: "outgoing" }, "contact"],
  ] as const)("%j → %s", (state, view) => {
    expect(contactView(book(state), "p")).toBe(view);
  });
});

describe("the new-group form with many peers online", () => {
  const peers = Array.from({ length: 500 }, (_, i) => ({ peerId: i.toString(16).padStart(64, "0"), name: `p${i}` }));
  it.each([
    ["nothing to find", "", [], FORM_PEERS, "p0"],
    ["a name", "p49", [], 1 + 10, "p49"],
    ["a name, with a ticked one that does not match kept in its place", "p49", ["p3"], 1 + 1 + 10, "p3"],
  ])("%s: %j, ticked %j → %i choices, the first %j", (_what, find, tickedNames, count, first) => {
    const ticked = new Set(peers.filter((p) => tickedNames.includes(p.name)).map((p) => p.peerId));
    const out = formChoices(peers, ticked, find);
    expect(out.length).toBe(count);
    expect(out[0]?.name).toBe(first);
    for (const id of ticked) expect(out.some((p) => p.peerId === id)).toBe(true);
  });
});
