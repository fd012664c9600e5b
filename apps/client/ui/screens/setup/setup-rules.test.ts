import { describe, expect, it } from "vitest";
import { healthUrl, onlineText, parseHealth } from "./relay-health";
import { canCreate, passwordHint, setupError, usernameHint } from "./setup-rules";

const GOOD = { username: "alice", displayName: "", password: "correct horse", confirm: "correct horse" };

describe("setupError", () => {
  it.each([
    [
      "blank username wins over everything",
      { username: "   ", displayName: "", password: "", confirm: "x" },
      "Username cannot be empty",
    ],
    [
      "51 characters after trimming",
      { ...GOOD, username: ` ${"a".repeat(51)} ` },
      "Username must be 50 characters or fewer",
    ],
    [
      "short password before a mismatch",
      { ...GOOD, password: "1234567", confirm: "other" },
      "Password must be at least 8 characters",
    ],
    ["mismatched confirmation", { ...GOOD, confirm: "correct horsE" }, "Passwords do not match"],
    [
      "a password differing only by spaces is not trimmed",
      { ...GOOD, confirm: "correct horse " },
      "Passwords do not match",
    ],
  ])("%s", (_name, fields, expected) => {
    expect(setupError(fields, null)).toBe(expected);
  });

  it.each([
    ["50 characters after trimming", { ...GOOD, username: `  ${"b".repeat(50)}  ` }],
    ["25 astral characters are 50 UTF-16 units", { ...GOOD, username: "😀".repeat(25) }],
    ["exactly 8 characters", { ...GOOD, password: "12345678", confirm: "12345678" }],
  ])("accepts %s", (_name, fields) => {
    expect(setupError(fields, null)).toBeNull();
  });

  it("counts UTF-16 code units: 26 astral characters are 52", () => {
    expect(setupError({ ...GOOD, username: "😀".repeat(26) }, null)).toBe("Username must be 50 characters or fewer");
  });
});

describe("usernameHint", () => {
  it.each([
    ["a".repeat(50), null],
    [` ${"a".repeat(50)} `, null],
    ["a".repeat(51), "Username must be 50 characters or fewer (1 too many)"],
    ["a".repeat(60), "Username must be 50 characters or fewer (10 too many)"],
  ])("%j → %j", (username, hint) => {
    expect(usernameHint(username)).toBe(hint);
  });
});

describe("passwordHint", () => {
  it.each([
    ["", null],
    ["a", "Password must be at least 8 characters (7 more needed)"],
    ["1234567", "Password must be at least 8 characters (1 more needed)"],
    ["12345678", null],
    ["😀😀😀", "Password must be at least 8 characters (2 more needed)"],
  ])("%j → %j", (password, hint) => {
    expect(passwordHint(password)).toBe(hint);
  });
});

describe("canCreate", () => {
  it.each([
    ["valid fields", GOOD, false, true],
    ["busy", GOOD, true, false],
    ["blank username", { ...GOOD, username: "  " }, false, false],
    ["7-character password", { ...GOOD, password: "1234567", confirm: "1234567" }, false, false],
    ["passwords differ", { ...GOOD, confirm: "nope" }, false, false],
    ["over-long username (left to the submit check)", { ...GOOD, username: "a".repeat(60) }, false, true],
  ])("%s", (_name, fields, busy, expected) => {
    expect(canCreate(fields, busy)).toBe(expected);
  });
});

describe("relay health", () => {
  it.each([
    ["wss://relay.example.net", "https://relay.example.net/health"],
    ["ws://127.0.0.1:8080", "http://127.0.0.1:8080/health"],
    ["wss://relay.example.net/", "https://relay.example.net/health"],
    ["WSS://relay.example.net", "https://relay.example.net/health"],
  ])("health address of %s is %s", (relay, url) => {
    expect(healthUrl(relay)).toBe(url);
  });

  it.each([
    [{ nodes: 3, peers: 12 }, 3, 12],
    [{ peers: 1 }, 1, 1],
    [{}, 1, 0],
    [{ nodes: "2", peers: null }, 1, 0],
  ])("answer %j reads as %i nodes and %i peers", (body, nodes, peers) => {
    expect(parseHealth(body)).toEqual({ state: "online", nodes, peers });
  });

  it.each([null, [], "ok", 5])("answer %j is a failure", (body) => {
    expect(() => parseHealth(body)).toThrow();
  });

  it.each([
    [1, 1, "1 node, 1 peer online"],
    [2, 0, "2 nodes, 0 peers online"],
    [0, 5, "0 nodes, 5 peers online"],
  ])("%i nodes and %i peers read %j", (nodes, peers, text) => {
    expect(onlineText(nodes, peers)).toBe(text);
  });
});
