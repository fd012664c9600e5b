/**
 * The link a person shares so that others can write to them:
 *
 *     tarnwick:peer/<PeerId>            the 64 lower-case hex characters of the key
 *     tarnwick:peer/<PeerId>?name=<n>   with the display name, percent-encoded UTF-8
 *
 * The name is only what the sharer said about themselves: it labels the
 * conversation until the peer's own link proves a name, and nothing else
 * trusts it. A bare 64-character id is accepted wherever a link is.
 */
export const LINK_SCHEME = "tarnwick:";
const PEER_PATH = "peer/";
/** The longest display name a link may carry (the display-name limit). */
export const LINK_NAME_LIMIT = 50;

const PEER_ID = /^[0-9a-fA-F]{64}$/;
const HEX = /^[0-9a-fA-F]+$/;
// Controls, line and paragraph separators and bidirectional overrides: a
// name that carries them could redraw the row around it.
const FORBIDDEN_IN_NAME = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/u;

export type PeerInput =
  /** Not meant as a link or an id: plain search text. */
  { kind: "text" } | { kind: "peer"; peerId: string; name?: string } | { kind: "invalid"; error: string };

export function formatPeerLink(peerId: string, name?: string | null): string {
  const trimmed = name?.trim();
  const base = `${LINK_SCHEME}${PEER_PATH}${peerId.toLowerCase()}`;
  return trimmed ? `${base}?name=${encodeURIComponent(trimmed)}` : base;
}

/**
 * Reads what was typed or pasted into the sidebar's search: a link, a full
 * id, or search text. Anything that starts like a link is held to the
 * format exactly and refused with the reason; a run of hex digits longer
 * than an id is refused too, while a shorter one is a search by id.
 */
export function parsePeerInput(input: string, ownId?: string): PeerInput {
  const text = input.trim();
  if (text === "") return { kind: "text" };
  let result: PeerInput;
  if (text.slice(0, LINK_SCHEME.length).toLowerCase() === LINK_SCHEME) {
    result = parseLink(text.slice(LINK_SCHEME.length));
  } else if (PEER_ID.test(text)) {
    result = { kind: "peer", peerId: text.toLowerCase() };
  } else if (HEX.test(text) && text.length > 64) {
    result = { kind: "invalid", error: `A peer id has 64 hexadecimal characters; this has ${text.length}.` };
  } else {
    return { kind: "text" };
  }
  if (result.kind === "peer" && ownId && result.peerId === ownId.toLowerCase()) {
    return { kind: "invalid", error: "This is your own link." };
  }
  return result;
}

function parseLink(rest: string): PeerInput {
  if (!rest.startsWith(PEER_PATH)) {
    return { kind: "invalid", error: 'Not a link to a person: a Tarnwick link starts with "tarnwick:peer/".' };
  }
  const body = rest.slice(PEER_PATH.length);
  if (body.includes("#")) return { kind: "invalid", error: "A Tarnwick link has no # part." };
  const q = body.indexOf("?");
  const id = q < 0 ? body : body.slice(0, q);
  if (!PEER_ID.test(id)) {
    return {
      kind: "invalid",
      error: `The link's peer id must be 64 hexadecimal characters${HEX.test(id) ? `; it has ${id.length}` : ""}.`,
    };
  }
  const peerId = id.toLowerCase();
  if (q < 0) return { kind: "peer", peerId };
  const query = body.slice(q + 1);
  if (!query.startsWith("name=") || query.includes("&")) {
    return { kind: "invalid", error: 'The only part a Tarnwick link may add is "?name=".' };
  }
  let name: string;
  try {
    name = decodeURIComponent(query.slice("name=".length).replace(/\+/g, " ")).trim();
  } catch {
    return { kind: "invalid", error: "The name in the link is not valid percent-encoded text." };
  }
  if (FORBIDDEN_IN_NAME.test(name)) return { kind: "invalid", error: "The name in the link holds control characters." };
  if ([...name].length > LINK_NAME_LIMIT) {
    return { kind: "invalid", error: `The name in the link is longer than ${LINK_NAME_LIMIT} characters.` };
  }
  return name === "" ? { kind: "peer", peerId } : { kind: "peer", peerId, name };
}
