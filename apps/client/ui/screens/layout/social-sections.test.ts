import { describe, expect, it } from "vitest";
import type { ContactBook } from "../../engine/contacts/contact-book";
import { contactView, newGroupRequest } from "./SocialSections";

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
