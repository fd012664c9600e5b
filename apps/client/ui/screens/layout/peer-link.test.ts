import { describe, expect, it } from "vitest";
import { formatPeerLink, parsePeerInput, type PeerInput } from "./peer-link";

const ID = "0b".repeat(32);
const OWN = "a1".repeat(32);

describe("peer links and pasted ids", () => {
  it.each<[string, string, PeerInput]>([
    ["a bare id", ID, { kind: "peer", peerId: ID }],
    ["a bare id in upper case, padded", `  ${ID.toUpperCase()}\n`, { kind: "peer", peerId: ID }],
    ["a link", `tarnwick:peer/${ID}`, { kind: "peer", peerId: ID }],
    ["a link with a scheme in capitals", `TARNWICK:peer/${ID}`, { kind: "peer", peerId: ID }],
    ["a link with a name", `tarnwick:peer/${ID}?name=Bo%20Ek`, { kind: "peer", peerId: ID, name: "Bo Ek" }],
    ["a name with + for space", `tarnwick:peer/${ID}?name=Bo+Ek`, { kind: "peer", peerId: ID, name: "Bo Ek" }],
    [
      "a name in another script",
      `tarnwick:peer/${ID}?name=${encodeURIComponent("محمد")}`,
      { kind: "peer", peerId: ID, name: "محمد" },
    ],
    ["an empty name", `tarnwick:peer/${ID}?name=`, { kind: "peer", peerId: ID }],
    ["search text", "bob", { kind: "text" }],
    ["part of an id", ID.slice(0, 20), { kind: "text" }],
    ["nothing", "   ", { kind: "text" }],
  ])("%s is read", (_what, input, expected) => {
    expect(parsePeerInput(input, OWN)).toEqual(expected);
  });

  it.each([
    ["another kind of link", `tarnwick:group/${ID}`, "starts with"],
    ["a link with a short id", `tarnwick:peer/${ID.slice(2)}`, "it has 62"],
    ["a link with a long id", `tarnwick:peer/${ID}00`, "it has 66"],
    ["a link with a non-hex id", `tarnwick:peer/${"zz".repeat(32)}`, "64 hexadecimal"],
    ["a link with a path after the id", `tarnwick:peer/${ID}/x`, "64 hexadecimal"],
    ["a link with another parameter", `tarnwick:peer/${ID}?relay=ws://x`, '"?name="'],
    ["a link with a second parameter", `tarnwick:peer/${ID}?name=a&x=1`, '"?name="'],
    ["a link with a fragment", `tarnwick:peer/${ID}#x`, "no #"],
    ["a name that is not percent-encoded text", `tarnwick:peer/${ID}?name=%E0%A4%A`, "not valid"],
    ["a name with a line break", `tarnwick:peer/${ID}?name=a%0Ab`, "control"],
    ["a name with a bidi override", `tarnwick:peer/${ID}?name=a%E2%80%AEb`, "control"],
    ["a name over 50 characters", `tarnwick:peer/${ID}?name=${"n".repeat(51)}`, "longer than 50"],
    ["hex longer than an id", `${ID}ab`, "this has 66"],
    ["one's own id", OWN, "your own"],
    ["one's own link", `tarnwick:peer/${OWN}?name=me`, "your own"],
  ])("%s is refused, saying why", (_what, input, reason) => {
    const read = parsePeerInput(input, OWN);
    expect(read.kind).toBe("invalid");
    expect(read.kind === "invalid" && read.error).toContain(reason);
  });

  it("a link made for a name reads back as that peer and name", () => {
    for (const name of ["ada", "Bo Ek", "a+b & c?=#", "Zoë 😂", "محمد علي"]) {
      expect(parsePeerInput(formatPeerLink(ID.toUpperCase(), name), OWN)).toEqual({ kind: "peer", peerId: ID, name });
    }
    expect(formatPeerLink(ID, "  ")).toBe(`tarnwick:peer/${ID}`);
  });
});
