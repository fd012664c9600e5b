import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandBridge } from "../core/bridge";
import { Metrics } from "../core/metrics";
import { MemoryPreferenceStore } from "../core/preferences";
import { newUlid } from "../core/random";
import { realTimers } from "../core/timers";
import { ConversationCache, type ChatMessage } from "../messaging/conversation-cache";
import { MAX_ENCRYPTED_BODY_LENGTH, MAX_FRAME_SIZE, type PeerMessage } from "../messaging/envelope";
import { groupMessageText, isSignedByAuthor, joinSignedBody } from "../groups/group-signatures";
import { FakeBridge } from "../testing/fake-bridge";
import { groupSignatureCommands } from "../testing/fake-signatures";
import { recordingLoggers } from "../testing/log-recorder";
import { splitIntoFrames, utf8Length } from "./frames";
import { HistorySync, type HistoryPort } from "./history-sync";
import {
  CHANGES_PER_PAGE,
  MAX_VAL_LENGTH,
  messageIdOfPk,
  Replication,
  type CrChange,
  type ReplicationPort,
} from "./replication";
import { at } from "../testing/at";

const ME = "a".repeat(64);
const PEER = "b".repeat(64);
const OTHER = "c".repeat(64);
const GROUP = newUlid(5, (b) => void b.fill(3));

let seq = 0;
function message(sender: string, recipient: string, body = "v1:00ff"): ChatMessage {
  seq += 1;
  return {
    id: newUlid(1_000_000 + seq, (b) => void b.fill(seq % 256)),
    senderPeerId: sender,
    senderName: "",
    recipientPeerId: recipient,
    body,
    timestamp: 1_000 + seq,
    encrypted: true,
    messageType: "text",
  };
}

/** The message with its body signed by its sender, as a member's client sends it. */
function signed(m: ChatMessage, by = m.senderPeerId): ChatMessage {
  const signature = groupSignatureCommands(by).sign_group_message({ messageHex: groupMessageText(m, m.body) });
  return { ...m, body: joinSignedBody(m.body, String(signature)) };
}

/** The core's group-message check, as the fake signatures answer it. */
const verifier = new FakeBridge({ ...groupSignatureCommands("") });

/** A store that takes every write. */
const quietBridge = () => new FakeBridge({}, { otherwise: () => null });

/** One side of a history-sync exchange over an in-memory link. */
function side(local: string, groups: Record<string, string[]> = {}, maxFrameBytes = MAX_FRAME_SIZE) {
  const { sink, loggers } = recordingLoggers();
  const metrics = new Metrics(new MemoryPreferenceStore());
  const cache = new ConversationCache({
    bridge: quietBridge(),
    loggers,
    metrics,
    timers: realTimers,
    idle: (t) => (queueMicrotask(t), () => {}),
    isKnownGroup: (id) => id in groups,
  });
  const sent: string[] = [];
  const port: HistoryPort = {
    localPeerId: () => local,
    maxFrameBytes: () => maxFrameBytes,
    send: (_key, text) => (sent.push(text), true),
    isOpen: () => true,
    drain: () => Promise.resolve(true),
    sharedGroups: (a, b) => Object.keys(groups).filter((g) => groups[g]?.includes(a) && groups[g].includes(b)),
    groupMembers: (id) => groups[id],
    verifyGroupMessage: (m) => isSignedByAuthor(verifier, m),
  };
  const history = new HistorySync({
    cache,
    port,
    metrics,
    log: loggers.get("webrtc"),
    syncLog: loggers.get("cr-sync"),
  });
  return { cache, history, sent, sink, metrics };
}

const frames = (texts: string[]) => texts.map((t) => JSON.parse(t) as PeerMessage);

/** Lets the store writes of the messages just added finish: a request lists only what is stored. */
const stored = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Runs one full exchange: `asker` requests, `answerer` answers, `asker` takes the answers in. */
async function exchange(
  asker: ReturnType<typeof side>,
  answerer: ReturnType<typeof side>,
  askerId: string,
  answererId: string,
) {
  await stored();
  const requests = asker.history.requestFrames(askerId, answererId).map((t) => JSON.parse(t) as PeerMessage);
  for (const r of requests) await answerer.history.answerSyncRequest(askerId, r);
  const answers = frames(answerer.sent.splice(0));
  for (const a of answers) await asker.history.receiveSyncResponse(answererId, a);
  return { requests, answers };
}

describe("the splitting rule", () => {
  it.each([
    [5000, 1],
    [5001, 2],
  ])("a requester holding %i ids sends %i request(s), each within 5000 ids and covering every id", async (n, count) => {
    const a = side(ME);
    for (let i = 0; i < n; i++) a.cache.addMessage(message(ME, PEER));
    await stored();
    const requests = frames(a.history.requestFrames(ME, PEER));
    expect(requests).toHaveLength(count);
    expect(requests.every((r) => (r.knownIds as string[]).length <= 5000)).toBe(true);
    expect(requests.flatMap((r) => r.knownIds as string[])).toHaveLength(n);
    if (count === 1)
      expect(requests[0]).not.toHaveProperty("rangeStart"); // the original form
    else {
      expect(at(requests, 0).rangeStart).toBe("");
      expect(at(requests, 0).rangeEnd).toBe(at(requests, 1).rangeStart);
      expect(requests[1]).not.toHaveProperty("rangeEnd");
    }
  });

  it.each([
    [2000, 1],
    [2001, 2],
  ])("an answer of %i messages goes out in %i frame(s) of at most 2000", async (n, count) => {
    // Short ids keep 2000 records under the byte limit, so the count decides.
    const a = side("a");
    const b = side("b");
    for (let i = 0; i < n; i++) b.cache.addMessage(message("b", "a"));
    const { answers } = await exchange(a, b, "a", "b");
    expect(answers.map((f) => (f.messages as unknown[]).length)).toEqual(count === 1 ? [2000] : [2000, 1]);
    expect(a.cache.conversationMessages("a", "b")).toHaveLength(n);
  });

  it.each([
    ["exactly at", 0, 1],
    ["one byte over", 1, 2],
  ])("items filling a frame %s 524288 bytes make %i frame(s)", (_what, extra, count) => {
    const overhead = 100;
    // Two items whose JSON (plus its separator) fills the frame to the byte, the second one multi-byte.
    const first = "x".repeat(MAX_FRAME_SIZE / 2 - overhead);
    const secondBytes = MAX_FRAME_SIZE - overhead - (first.length + 2 + 1) + extra;
    const second = "é".repeat((secondBytes - 3) / 2);
    const secondPadded = (secondBytes - 3) % 2 === 1 ? `${second}y` : second;
    const items = [first, secondPadded];
    const total = overhead + items.reduce((n, s) => n + utf8Length(JSON.stringify(s)) + 1, 0);
    expect(total).toBe(MAX_FRAME_SIZE + extra);
    expect(splitIntoFrames(items, overhead, { maxItems: 10 }).frames).toHaveLength(count);
  });

  it("never builds a frame the receiver refuses, and leaves out an item that cannot fit alone", () => {
    const items = [..."abcdefghij"].map((c, i) => c.repeat(60_000 + i * 7_000));
    items.splice(3, 0, "z".repeat(MAX_FRAME_SIZE));
    const { frames: ranges, oversized } = splitIntoFrames(items, 64, { maxItems: 2000 });
    expect(oversized).toEqual([3]);
    for (const [s, e] of ranges) {
      const text = JSON.stringify({ type: "sync-response", messages: items.slice(s, e) });
      expect(utf8Length(text)).toBeLessThanOrEqual(MAX_FRAME_SIZE);
    }
    expect(ranges.reduce((n, [s, e]) => n + e - s, 0)).toBe(items.length - 1);
  });
});

describe("history sync", () => {
  it.each([
    ["the receiver's frame limit", MAX_FRAME_SIZE],
    ["a channel that takes 256 KiB messages", 262_144],
  ])("fills the gaps of a 12000-message conversation both ways, with shared groups, within %s", async (_, limit) => {
    const groups = { [GROUP]: [ME, PEER] };
    const a = side(ME, groups, limit);
    const b = side(PEER, groups, limit);
    const all: ChatMessage[] = [];
    for (let i = 0; i < 12_000; i++) {
      const m = i % 10 === 0 ? signed(message(PEER, GROUP)) : i % 2 ? message(ME, PEER) : message(PEER, ME);
      all.push(m);
      // Each side misses every third message the other has.
      if (i % 3 !== 0) a.cache.addMessage(m);
      if (i % 3 !== 1) b.cache.addMessage(m);
    }
    const { requests, answers } = await exchange(a, b, ME, PEER);
    expect(requests.length).toBeGreaterThan(1);
    expect(answers.every((f) => (f.messages as unknown[]).length <= 2000)).toBe(true);
    expect(answers.every((f) => utf8Length(JSON.stringify(f)) <= limit)).toBe(true);
    await exchange(b, a, PEER, ME);
    // Each side gets every message the other wrote; its own come back only from its own devices.
    for (const [s, self, had] of [
      [a, ME, 0],
      [b, PEER, 1],
    ] as const) {
      const ids = new Set(
        [...s.cache.conversationMessages(ME, PEER), ...s.cache.groupMessages(GROUP)].map((m) => m.id),
      );
      expect(ids).toEqual(new Set(all.filter((m, i) => i % 3 !== had || m.senderPeerId !== self).map((m) => m.id)));
    }
  });

  it("answers a request without a cursor (a peer of the original form) with everything missing, split", async () => {
    const b = side("b");
    for (let i = 0; i < 4500; i++) b.cache.addMessage(message("b", "a"));
    await b.history.answerSyncRequest("a", { type: "sync-request", conversationWith: "a", knownIds: [] });
    expect(frames(b.sent).map((f) => (f.messages as unknown[]).length)).toEqual([2000, 2000, 500]);
    // Full-size records reach the byte limit first.
    const c = side(PEER);
    for (let i = 0; i < 4500; i++) c.cache.addMessage(message(PEER, ME));
    await c.history.answerSyncRequest(ME, { type: "sync-request", conversationWith: ME, knownIds: [] });
    const sizes = c.sent.map((t) => utf8Length(t));
    expect(Math.max(...sizes)).toBeLessThanOrEqual(MAX_FRAME_SIZE);
    expect(frames(c.sent).reduce((n, f) => n + (f.messages as unknown[]).length, 0)).toBe(4500);
  });

  it("accepts only encrypted text records of a conversation between the two, written by the peer itself", async () => {
    const a = side(ME, { [GROUP]: [ME, PEER, OTHER] });
    const good = message(PEER, ME);
    const goodInGroup = signed(message(PEER, GROUP));
    const entries = [
      good,
      goodInGroup,
      { ...message(PEER, ME), id: "" },
      { ...message(OTHER, ME) }, // a third identity's direct message
      { ...message(PEER, OTHER) }, // not addressed to us
      { ...message(PEER, ME), encrypted: false, body: "plain" },
      { ...message(PEER, ME), messageType: "file-offer" },
      { ...message(PEER, ME), timestamp: 1.5 },
      { ...message(PEER, ME), timestamp: 9e15 }, // past what a Date holds
      signed(
        message(
          PEER,
          newUlid(9, (b) => void b.fill(1)),
        ),
      ), // unknown group
    ];
    expect(await a.history.receiveSyncResponse(PEER, { type: "sync-response", messages: entries })).toBe(2);
    expect(a.cache.getMessage(good.id)).toEqual(good);
    expect(a.cache.getMessage(goodInGroup.id)).toEqual(goodInGroup);
  });

  describe("a peer's answer cannot put words in anyone else's mouth", () => {
    const groups = { [GROUP]: [ME, PEER, OTHER] };
    const cases: Array<[string, () => ChatMessage, string?]> = [
      ["a direct message as the user", () => message(ME, PEER)],
      ["a group message as the user, signed by the peer", () => signed(message(ME, GROUP), PEER)],
      ["a group message as a third member, signed by the peer", () => signed(message(OTHER, GROUP), PEER)],
      ["a group message as a third member, with that member's real signature", () => signed(message(OTHER, GROUP))],
      ["the peer's own group message without a signature", () => message(PEER, GROUP)],
      ["the peer's own group message signed by a third member", () => signed(message(PEER, GROUP), OTHER)],
      [
        "the peer's own group message, its signature moved onto another body",
        () => {
          const m = signed(message(PEER, GROUP));
          return { ...m, body: `ab${m.body}` };
        },
      ],
      [
        "the peer's own group message, its signature moved to another time",
        () => ({ ...signed(message(PEER, GROUP)), timestamp: 5 }),
      ],
      [
        "the user's own signed group message, when the answer comes from the user's own identity",
        () => signed(message(ME, GROUP)),
        ME,
      ],
    ];
    it.each(cases)("%s is refused", async (_what, make, from = PEER) => {
      const a = side(ME, groups);
      const entry = make();
      expect(await a.history.receiveSyncResponse(from, { type: "sync-response", messages: [entry] })).toBe(0);
      expect(a.cache.getMessage(entry.id)).toBeUndefined();
    });

    it("and a peer offers only what it wrote itself", async () => {
      const b = side(PEER, groups);
      const own = [message(PEER, ME), signed(message(PEER, GROUP))];
      for (const m of [...own, message(ME, PEER), signed(message(OTHER, GROUP)), signed(message(ME, GROUP))])
        b.cache.addMessage(m);
      await b.history.answerSyncRequest(ME, { type: "sync-request", conversationWith: ME, knownIds: [] });
      expect(frames(b.sent).flatMap((f) => (f.messages as ChatMessage[]).map((m) => m.id))).toEqual(
        own.map((m) => m.id),
      );
    });
  });

  it("does not bring back a message this side deleted", async () => {
    const a = side(ME);
    const b = side(PEER);
    const m = message(PEER, ME);
    a.cache.addMessage(m);
    b.cache.addMessage(m);
    a.cache.deleteMessage(m.id);
    await exchange(a, b, ME, PEER);
    expect(a.cache.getMessage(m.id)).toBeUndefined();
  });

  it("refuses a request whose cursor is not text, with the warning", async () => {
    const b = side(PEER);
    b.cache.addMessage(message(PEER, ME));
    await b.history.answerSyncRequest(ME, { type: "sync-request", conversationWith: ME, knownIds: [], rangeStart: 5 });
    expect(b.sent).toEqual([]);
    expect(b.sink.texts("warn")).toContain(`[webrtc] rejected invalid sync-request from ${ME.slice(0, 8)}`);
    expect(b.metrics.get("webrtc.rejected")).toBe(1);
  });
});

/** A change row of the extension's feed for message `id`, column `cid`. */
function change(id: string, cid: string, dbVersion: number, val: string | null = "'x'", cl = 1): CrChange {
  const hex = [...id]
    .map((c) => c.charCodeAt(0).toString(16).padStart(2, "0"))
    .join("")
    .toUpperCase();
  return {
    table: "messages",
    pk: `X'010B${id.length.toString(16).padStart(2, "0").toUpperCase()}${hex}'`,
    cid,
    val,
    colVersion: 1,
    dbVersion,
    siteId: "AB".repeat(16),
    cl,
    seq: 0,
  };
}

function replicationSide(local = ME, maxFrameBytes = MAX_FRAME_SIZE) {
  const { sink, loggers } = recordingLoggers();
  const sent: Array<{ key: string; frame: PeerMessage }> = [];
  const applied: CrChange[][] = [];
  const merged: Array<[string[], string[]]> = [];
  let feed: CrChange[] = [];
  const pages: Array<Record<string, unknown>> = [];
  const bridge: CommandBridge = {
    call: vi.fn((command: string, args: Record<string, unknown> = {}) => {
      if (command === "db_apply_changes") {
        applied.push(args.changes as CrChange[]);
        return Promise.resolve(99);
      }
      if (command === "db_get_changes_since") {
        // The store's paging: after (sinceVersion, sinceSeq), at most `limit`
        // changes unless the last (version, seq) pair goes on.
        pages.push(args);
        const since = args.sinceVersion as number;
        const seq = args.sinceSeq as number | undefined;
        const after = feed.filter(
          (c) => c.dbVersion > since || (seq !== undefined && c.dbVersion === since && c.seq > seq),
        );
        if (args.limit === undefined) return Promise.resolve(after);
        let n = Math.min(args.limit as number, after.length);
        while (
          n > 0 &&
          n < after.length &&
          at(after, n).dbVersion === at(after, n - 1).dbVersion &&
          at(after, n).seq === at(after, n - 1).seq
        )
          n++;
        return Promise.resolve(after.slice(0, n));
      }
      return Promise.resolve(null);
    }),
  };
  const port: ReplicationPort = {
    localPeerId: () => local,
    localSiteId: () => "CD".repeat(16),
    maxFrameBytes: () => maxFrameBytes,
    send: (key, text) => (sent.push({ key, frame: JSON.parse(text) as PeerMessage }), true),
    isOpen: () => true,
    drain: () => Promise.resolve(true),
    ownDeviceLinks: () => [`${ME}/desk`],
    sendSyncRequest: (peerId, key) =>
      void sent.push({ key, frame: { type: "sync-request", conversationWith: peerId } }),
    merged: (w, d) => (merged.push([w, d]), Promise.resolve()),
  };
  const replication = new Replication({ bridge, timers: realTimers, port, log: loggers.get("cr-sync") });
  return { replication, port, sent, applied, merged, bridge, sink, pages, setFeed: (f: CrChange[]) => (feed = f) };
}

describe("replication", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("merges nothing from another identity's cr-sync-response", async () => {
    const r = replicationSide();
    await r.replication.applyReplicationResponse(PEER, {
      type: "cr-sync-response",
      changes: [change("01", "body", 1)],
    });
    expect(r.applied).toEqual([]);
    expect(r.replication.crSyncMap.size).toBe(0);
  });

  it("answers another identity's cr-sync-request with a history-sync request and no changes", async () => {
    const r = replicationSide();
    r.setFeed([change("01", "body", 1)]);
    await r.replication.answerReplicationRequest(PEER, { type: "cr-sync-request", siteId: "EF", sinceVersion: 0 });
    expect(r.sent.map((s) => s.frame.type)).toEqual(["sync-request"]);
  });

  it("turns three new messages within 100 ms into exactly one push, 200 ms after the last", async () => {
    const r = replicationSide();
    for (let i = 0; i < 3; i++) {
      r.replication.schedulePush();
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(r.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(149);
    expect(r.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.sent).toEqual([{ key: `${ME}/desk`, frame: { v: 1, type: "cr-sync-push" } }]);
    expect(r.sink.texts("log")).toContain("[cr-sync] pushed sync notification to same-identity device");
  });

  it("keeps the val limit for the longest encrypted body and drops what is past it", async () => {
    const r = replicationSide();
    const longest = `'${"a".repeat(MAX_ENCRYPTED_BODY_LENGTH)}'`;
    expect(longest.length).toBe(MAX_VAL_LENGTH);
    await r.replication.applyReplicationResponse(ME, {
      type: "cr-sync-response",
      changes: [change("01", "body", 1, longest), change("02", "body", 2, `${longest}b`), change("03", "cid", 3, null)],
    });
    expect(at(r.applied, 0).map((c) => c.dbVersion)).toEqual([1, 3]);
    expect(r.sink.texts("warn")).toContain("[cr-sync] rejected change with oversized val field");
  });

  it("streams a feed of several pages from cursors: every change once, in order, never past an unfinished version", async () => {
    const key = `${ME}/desk`;
    const r = replicationSide();
    // Seven changes per version, so that page boundaries fall inside versions.
    const feed: CrChange[] = [];
    for (let i = 0; i < CHANGES_PER_PAGE * 2 + 300; i++) {
      feed.push({ ...change(`${i}`.padStart(6, "0"), "body", 1 + Math.floor(i / 7)), seq: i % 7 });
    }
    r.setFeed(feed);
    await r.replication.answerReplicationRequest(ME, { type: "cr-sync-request", siteId: "CD", sinceVersion: 0 }, key);
    const frames = r.sent.map((s) => s.frame);
    expect(frames.flatMap((f) => f.changes as CrChange[])).toEqual(feed);
    expect(frames.map((f) => f.more)).toEqual([...frames.slice(1).map(() => true), false]);
    let through = 0;
    let count = 0;
    for (const f of frames) {
      count += (f.changes as CrChange[]).length;
      const after = feed[count];
      const t = f.throughVersion as number;
      expect(t).toBeGreaterThanOrEqual(through);
      if (after) expect(t).toBeLessThan(after.dbVersion);
      else expect(t).toBe(feed.at(-1)!.dbVersion);
      through = t;
    }
    const cursor = (c: CrChange) => ({ sinceVersion: c.dbVersion, sinceSeq: c.seq, limit: CHANGES_PER_PAGE });
    expect(r.pages.map(({ peerSiteId: _site, ...rest }) => rest)).toEqual([
      { sinceVersion: 0, limit: CHANGES_PER_PAGE },
      cursor(at(feed, CHANGES_PER_PAGE - 1)),
      cursor(at(feed, 2 * CHANGES_PER_PAGE - 1)),
    ]);
  });

  it("records the answering device's versions across two rounds, never past a change it did not merge", async () => {
    const key = `${ME}/desk`;
    const answerer = replicationSide();
    // Version 7 holds 4 changes that do not fit one frame together with what comes before.
    const big = `'${"f".repeat(30_000)}'`;
    const feed: CrChange[] = [];
    for (let v = 1; v <= 6; v++) feed.push(change(`0${v}`, "body", v, big));
    for (let s = 0; s < 20; s++) feed.push({ ...change(`7${s}`, "body", 7, big), seq: s });
    feed.push(change("08", "body", 8, big));
    answerer.setFeed(feed);
    await answerer.replication.answerReplicationRequest(
      ME,
      { type: "cr-sync-request", siteId: "CD", sinceVersion: 0 },
      key,
    );
    const out = answerer.sent.map((s) => s.frame);
    expect(out.length).toBeGreaterThan(1);
    for (const f of out) expect(utf8Length(JSON.stringify(f))).toBeLessThanOrEqual(MAX_FRAME_SIZE);
    expect(out.map((f) => f.more)).toEqual([...out.slice(1).map(() => true), false]);

    // The asker merges the first frame only; it records how far that frame completes the answer.
    const asker = replicationSide();
    asker.replication.startPeerSync(ME, key);
    expect(asker.sent.at(-1)!.frame).toMatchObject({ type: "cr-sync-request", sinceVersion: 0 });
    await asker.replication.applyReplicationResponse(ME, at(out, 0), key);
    const first = asker.replication.crSyncMap.get(key)!.lastSeenVersion;
    const firstChanges = at(out, 0).changes as CrChange[];
    const lastInFirst = firstChanges.at(-1)!.dbVersion;
    // One version spans the frames, so the frame completes only the version before it.
    expect(first).toBe(lastInFirst - 1);

    // Round two asks from there: the split version comes again whole, nothing is skipped.
    asker.replication.startPeerSync(ME, key);
    const again = asker.sent.at(-1)!.frame;
    expect(again.sinceVersion).toBe(first);
    answerer.sent.length = 0;
    await answerer.replication.answerReplicationRequest(
      ME,
      { type: "cr-sync-request", siteId: "CD", sinceVersion: first },
      key,
    );
    const resent = answerer.sent.flatMap((s) => s.frame.changes as CrChange[]);
    expect(resent.map((c) => c.dbVersion)).toEqual(feed.filter((c) => c.dbVersion > first).map((c) => c.dbVersion));
    for (const s of answerer.sent) await asker.replication.applyReplicationResponse(ME, s.frame, key);
    expect(asker.replication.crSyncMap.get(key)!.lastSeenVersion).toBe(8);
  });

  it("keeps every frame within what the link's channel takes, and the frames together carry the whole answer", async () => {
    const key = `${ME}/desk`;
    const answerer = replicationSide(ME, 262_144);
    const body = `'${"e".repeat(2_000)}'`;
    const feed = Array.from({ length: 600 }, (_, i) => ({ ...change(`0${i}`, "body", 1, body), seq: i }));
    answerer.setFeed(feed);
    await answerer.replication.answerReplicationRequest(
      ME,
      { type: "cr-sync-request", siteId: "CD", sinceVersion: 0 },
      key,
    );
    const out = answerer.sent.map((s) => s.frame);
    expect(out.length).toBeGreaterThan(4);
    for (const f of out) expect(utf8Length(JSON.stringify(f))).toBeLessThanOrEqual(262_144);
    expect(out.flatMap((f) => f.changes as CrChange[])).toHaveLength(feed.length);
    // One version spans every frame: only the last one completes it.
    expect(out.map((f) => f.throughVersion)).toEqual([...out.slice(1).map(() => 0), 1]);
  });

  it("records the version before the first change its budget cut from a frame, and asks again for the rest", async () => {
    const key = `${ME}/desk`;
    const r = replicationSide();
    // A sender that does not split: 40 changes of 30 kB is past the 1 MiB budget.
    const changes = Array.from({ length: 40 }, (_, i) => change(`0${i}`, "body", i + 1, `'${"e".repeat(30_000)}'`));
    await r.replication.applyReplicationResponse(ME, { type: "cr-sync-response", changes, dbVersion: 0 }, key);
    const merged = at(r.applied, 0).length;
    expect(merged).toBeLessThan(40);
    expect(r.replication.crSyncMap.get(key)!.lastSeenVersion).toBe(merged);
    expect(r.sent.at(-1)!.frame).toMatchObject({ type: "cr-sync-request", sinceVersion: merged });
    expect(r.sink.texts("warn").some((t) => t.startsWith("[cr-sync] rejected oversized changeset ("))).toBe(true);
  });

  it("keeps the version when a merge fails, so the same changes are asked for again", async () => {
    const key = `${ME}/desk`;
    const r = replicationSide();
    (r.bridge.call as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("failed to apply change: busy"));
    await r.replication.applyReplicationResponse(
      ME,
      { type: "cr-sync-response", changes: [change("01", "body", 4)], throughVersion: 4 },
      key,
    );
    await r.replication.applyReplicationResponse(
      ME,
      { type: "cr-sync-response", changes: [change("02", "body", 5)], throughVersion: 5 },
      key,
    );
    expect(r.replication.crSyncMap.get(key)?.lastSeenVersion ?? 0).toBe(0);
    r.replication.startPeerSync(ME, key);
    expect(r.sent.at(-1)!.frame.sinceVersion).toBe(0);
  });

  it("hands the merge's written and deleted message ids to the cache", async () => {
    const r = replicationSide();
    const a = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
    const b = "01HAAAAAAAAAAAAAAAAAAAAAAA";
    await r.replication.applyReplicationResponse(ME, {
      type: "cr-sync-response",
      changes: [change(a, "-1", 2, null, 2), change(b, "body", 3), change(b, "-1", 3, null, 1)],
    });
    expect(r.merged).toEqual([[[b], [a]]]);
    expect(messageIdOfPk("X'010B024231'")).toBe("B1");
    expect(messageIdOfPk("X'0109020001'")).toBeNull();
  });
});

describe("the cache after a merge", () => {
  it("shows merged rows whose ids sort before the newest cached one, and tombstones deletions it never held", async () => {
    const { loggers } = recordingLoggers();
    const older = message(PEER, ME);
    const newer = message(PEER, ME);
    const stored: ChatMessage[] = [older, newer];
    const call = vi.fn((command: string, args: Record<string, unknown> = {}) =>
      Promise.resolve(
        command === "db_get_messages_since" ? stored.filter((m) => m.id > (args.lastId as string)) : null,
      ),
    );
    const bridge: CommandBridge = { call };
    const cache = new ConversationCache({
      bridge,
      loggers,
      metrics: new Metrics(new MemoryPreferenceStore()),
      timers: realTimers,
    });
    cache.addMessage(newer);
    await cache.loadNewMessages(older.id.slice(0, -1));
    expect(cache.conversationMessages(ME, PEER).map((m) => m.id)).toEqual([older.id, newer.id]);

    const gone = message(PEER, ME);
    cache.recordDeletions([gone.id, older.id]);
    expect(cache.addMessage(gone)).toBe(false);
    expect(cache.getMessage(older.id)).toBeUndefined();
    expect(call.mock.calls.filter(([c]) => c === "db_delete_single_message")).toHaveLength(2);
  });
});
