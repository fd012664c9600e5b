import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Metrics } from "../core/metrics";
import { MemoryPreferenceStore } from "../core/preferences";
import { isUlid, ulidTimePrefix } from "../core/random";
import { realTimers } from "../core/timers";
import { FakeBridge } from "../testing/fake-bridge";
import { recordingLoggers } from "../testing/log-recorder";
import {
  ConversationCache,
  directKey,
  MAX_CACHED_MESSAGES,
  type ChatMessage,
  type ConversationCacheDeps,
} from "./conversation-cache";
import { COMPACT_MESSAGE_COLUMNS } from "./message-rows";
import { at } from "../testing/at";

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);
const GROUP = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
const T0 = 1_700_000_000_000;

/** The id of message n: ids sort as the numbers do. Made once each, for the big tests. */
const madeIds: string[] = [];
const id = (n: number) => (madeIds[n] ??= `${ulidTimePrefix(T0 + n)}0000000000000000`);

function msg(n: number, from = A, to = B, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: id(n),
    senderPeerId: from,
    senderName: "",
    recipientPeerId: to,
    body: `m${n}`,
    timestamp: T0 + n,
    encrypted: false,
    messageType: "text",
    ...extra,
  };
}

const row = (n: number, deliveryStatus = 0, from = A, to = B) => ({
  ...msg(n, from, to),
  replyTo: "",
  edited: false,
  editedAt: 0,
  deliveryStatus,
});

function setup(overrides: Partial<ConversationCacheDeps> = {}) {
  // The store answers nothing unless a test says otherwise.
  const bridge = new FakeBridge({}, { otherwise: () => null });
  const { sink, loggers } = recordingLoggers();
  const metrics = new Metrics(new MemoryPreferenceStore());
  const idleTasks: (() => void)[] = [];
  const cache = new ConversationCache({
    bridge,
    loggers,
    metrics,
    timers: realTimers,
    isKnownGroup: (g) => g === GROUP,
    idle: (task) => {
      idleTasks.push(task);
      return () => idleTasks.splice(idleTasks.indexOf(task), 1);
    },
    ...overrides,
  });
  const runIdle = () => idleTasks.splice(0).forEach((t) => t());
  const loadRows = async (rows: unknown[]) => {
    bridge.handlers.db_get_all_messages = () => rows;
    await cache.loadAll();
  };
  return { cache, bridge, sink, metrics, idleTasks, runIdle, loadRows };
}

const settle = () => vi.advanceTimersByTimeAsync(0);
const ids = (list: readonly ChatMessage[]) => list.map((m) => m.id);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0 + 1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("adding messages", () => {
  it("keeps out-of-order arrivals in id order, in the conversation and for sync", () => {
    const { cache } = setup();
    for (const n of [5, 1, 9, 3, 7, 2]) expect(cache.addMessage(msg(n, n % 2 ? A : B, n % 2 ? B : A))).toBe(true);
    const expected = [1, 2, 3, 5, 7, 9].map(id);
    expect(ids(cache.conversationMessages(A, B))).toEqual(expected);
    expect(cache.knownIdsForSync(A, B, [])).toEqual(expected);
  });

  it.each([
    ["lower case", id(1).toLowerCase()],
    ["too short", id(1).slice(0, 25)],
    ["too long", `${id(1)}0`],
    ["time beyond 48 bits", `8${id(1).slice(1)}`],
    ["letter outside Crockford's alphabet", `${id(1).slice(0, 25)}U`],
    ["empty", ""],
    ["a text that sorts after every id", "~"],
  ])("refuses an id that is not a ULID (%s)", (_label, badId) => {
    const { cache, bridge, metrics } = setup();
    expect(cache.addMessage({ ...msg(1), id: badId })).toBe(false);
    expect(cache.conversationMessages(A, B)).toEqual([]);
    expect(cache.messageChanges.getVersion()).toBe(0);
    expect(bridge.calls).toEqual([]);
    expect(metrics.get("messages.received")).toBe(0);
  });

  it("stores a repeated id once", () => {
    const { cache, bridge } = setup();
    expect(cache.addMessage(msg(1))).toBe(true);
    expect(cache.addMessage({ ...msg(1), body: "other" })).toBe(false);
    expect(cache.conversationMessages(A, B).map((m) => m.body)).toEqual(["m1"]);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(1);
  });

  it("counts, notifies and writes the payload a new message", async () => {
    const { cache, bridge, metrics } = setup();
    const seen = vi.fn();
    cache.messageChanges.subscribe(seen);
    cache.addMessage(msg(1, A, B, { replyTo: id(0) }));
    await settle();
    expect(seen).toHaveBeenCalledTimes(1);
    expect(metrics.get("messages.received")).toBe(1);
    expect(bridge.allArgsOf("db_add_message")).toEqual([
      {
        message: {
          id: id(1),
          senderPeerId: A,
          senderName: "",
          recipientPeerId: B,
          body: "m1",
          timestamp: T0 + 1,
          encrypted: false,
          messageType: "text",
          replyTo: id(0),
        },
      },
    ]);
  });

  it("makes records with fresh ULIDs and the current time", () => {
    const { cache } = setup();
    const m = cache.createMessage(A, "Ann", B, "hi");
    expect(isUlid(m.id)).toBe(true);
    expect(m.id.slice(0, 10)).toBe(ulidTimePrefix(Date.now()));
    expect(m).toMatchObject({ timestamp: Date.now(), encrypted: false, messageType: "text" });
    expect(m).not.toHaveProperty("replyTo");
    const offer = cache.createFileOfferMessage(A, "Ann", B, "F1", "a.txt", 12);
    expect(offer.body).toBe('{"fileId":"F1","fileName":"a.txt","fileSize":12}');
    expect(offer.messageType).toBe("file-offer");
  });
});

describe("conversation keys", () => {
  it("puts both directions of a pair under one key, the smaller id first", () => {
    const { cache } = setup();
    cache.addMessage(msg(1, B, A));
    cache.addMessage(msg(2, A, B));
    cache.addMessage(msg(3, A, C));
    expect(directKey(B, A)).toBe(`${A}:${B}`);
    expect(ids(cache.conversationMessages(B, A))).toEqual([id(1), id(2)]);
    expect(ids(cache.conversationMessages(A, C))).toEqual([id(3)]);
    expect(cache.dmPartners(A)).toEqual([B, C]);
  });

  it("indexes a message to a known group under the group and under sender and group id", () => {
    const { cache } = setup();
    const other = "01J00000000000000000000000";
    cache.addMessage(msg(1, B, GROUP));
    cache.addMessage(msg(2, B, other));
    expect(ids(cache.groupMessages(GROUP))).toEqual([id(1)]);
    expect(ids(cache.conversationMessages(B, GROUP))).toEqual([id(1)]);
    expect(cache.groupMessages(other)).toEqual([]);
  });
});

describe("snapshots", () => {
  it("hand out the same list until that conversation changes", () => {
    const { cache } = setup();
    cache.addMessage(msg(1, A, B));
    cache.addMessage(msg(2, A, C));
    const ab = cache.conversationMessages(A, B);
    const ac = cache.conversationMessages(A, C);
    expect(cache.conversationMessages(B, A)).toBe(ab);

    cache.addMessage(msg(3, C, A));
    expect(cache.conversationMessages(A, B)).toBe(ab);
    expect(cache.conversationMessages(A, C)).not.toBe(ac);
    expect(ab).toHaveLength(1);

    cache.markSent(id(1));
    const afterMark = cache.conversationMessages(A, B);
    expect(afterMark).not.toBe(ab);
    cache.editMessage(id(1), "new");
    expect(cache.conversationMessages(A, B)).not.toBe(afterMark);
    expect(at(afterMark, 0).body).toBe("m1");
  });

  it("give a group message's edit to both of its conversations", () => {
    const { cache } = setup();
    cache.addMessage(msg(1, B, GROUP));
    const group = cache.groupMessages(GROUP);
    const direct = cache.conversationMessages(B, GROUP);
    cache.editMessage(id(1), "edited");
    expect(at(cache.groupMessages(GROUP), 0).body).toBe("edited");
    expect(at(cache.conversationMessages(B, GROUP), 0).body).toBe("edited");
    expect(cache.groupMessages(GROUP)).not.toBe(group);
    expect(cache.conversationMessages(B, GROUP)).not.toBe(direct);
  });
});

// Building 50000 and more rows takes seconds on a busy two-core CI machine; no time limit is checked here.
describe("eviction", { timeout: 30_000 }, () => {
  it.each([
    [MAX_CACHED_MESSAGES + 1, 1],
    [MAX_CACHED_MESSAGES + 10_001, 5_000],
  ])("with %i messages one run evicts the %i oldest", async (total, evicted) => {
    const { cache, loadRows, runIdle, idleTasks, sink } = setup();
    // Two conversations interleaved, so each one loses the front of its list.
    await loadRows(Array.from({ length: total - 1 }, (_, n) => row(n, 1, A, n % 2 ? B : C)));
    cache.addMessage(msg(total - 1, A, B));
    expect(idleTasks).toHaveLength(1);
    const before = cache.conversationMessages(A, C);

    runIdle();
    expect(sink.texts("log")).toContain(`[db] evicted ${evicted} oldest messages from memory cache`);
    expect(cache.getMessage(id(evicted - 1))).toBeUndefined();
    expect(cache.isSent(id(evicted - 1))).toBe(false);
    expect(cache.getMessage(id(evicted))).toBeDefined();
    const ab = cache.conversationMessages(A, B);
    const ac = cache.conversationMessages(A, C);
    expect(ac).not.toBe(before);
    expect(ab.length + ac.length).toBe(total - evicted);
    expect([at(ab, 0).id, at(ac, 0).id].sort()[0]).toBe(id(evicted));

    // An evicted message is accepted again; that addition schedules the next run.
    expect(cache.addMessage(msg(0, A, C))).toBe(true);
    expect(idleTasks).toHaveLength(1);
    runIdle();
    expect(cache.getMessage(id(0))).toBeUndefined();
  });

  it("does nothing when the list shrank back before the run", async () => {
    const { cache, runIdle, idleTasks, sink, loadRows } = setup();
    await loadRows(Array.from({ length: MAX_CACHED_MESSAGES + 1 }, (_, n) => row(n)));
    expect(idleTasks).toHaveLength(1);
    cache.deleteMessage(id(5));
    runIdle();
    expect(cache.getMessage(id(0))).toBeDefined();
    expect(sink.texts("log").some((t) => t.includes("evicted"))).toBe(false);
  });

  it("leaves tombstones and reactions of the store alone", async () => {
    const { cache, runIdle, loadRows } = setup();
    await loadRows(Array.from({ length: MAX_CACHED_MESSAGES + 1 }, (_, n) => row(n + 1)));
    cache.addReaction(id(1), "👍", B);
    cache.deleteMessage(id(2));
    cache.addMessage(msg(0));
    runIdle();
    expect(cache.getMessage(id(0))).toBeUndefined();
    expect(cache.reactionsFor(id(1))?.get("👍")).toEqual([B]);
    expect(cache.addMessage(msg(2))).toBe(false);
  });
});

describe("delivery marks", () => {
  it.each([
    ["another's message", msg(1, B, A), () => {}, null],
    ["own message, unmarked", msg(1), () => {}, "queued"],
    ["own message, sent", msg(1), (c: ConversationCache) => c.markSent(id(1)), "sent"],
    ["own message, delivered", msg(1), (c: ConversationCache) => c.markDelivered([id(1)]), "delivered"],
    ["read without ever being sent", msg(1), (c: ConversationCache) => c.markRead([id(1)]), "read"],
    [
      "failed beats read",
      msg(1),
      (c: ConversationCache) => {
        c.markRead([id(1)]);
        c.markFailed(id(1));
      },
      "failed",
    ],
    [
      "failed cleared",
      msg(1),
      (c: ConversationCache) => {
        c.markSent(id(1));
        c.markFailed(id(1));
        c.clearFailed(id(1));
      },
      "sent",
    ],
    ["note to self, unsent", msg(1, A, A), () => {}, null],
    ["note to self, sent", msg(1, A, A), (c: ConversationCache) => c.markSent(id(1)), "sent"],
  ])("%s shows %s", (_label, message, act, status) => {
    const { cache } = setup();
    cache.addMessage(message);
    act(cache);
    expect(cache.deliveryStatusOf(message, A)).toBe(status);
  });

  it("markRead leaves the sent set alone and writes code 3", async () => {
    const { cache, bridge } = setup();
    cache.markRead([id(1), id(2)]);
    cache.markRead([id(2)]);
    expect(cache.isSent(id(1))).toBe(false);
    await settle();
    expect(bridge.allArgsOf("db_mark_delivered_batch")).toEqual([{ ids: [id(1), id(2)], status: 3 }]);
  });

  it("marks an id that is not cached, and the message shows it once it arrives", async () => {
    const { cache, bridge, sink } = setup();
    const seen = vi.fn();
    cache.messageChanges.subscribe(seen);
    cache.markDelivered([id(7)]);
    cache.markDelivered([id(7)]);
    await settle();
    expect(seen).toHaveBeenCalledTimes(1);
    expect(bridge.allArgsOf("db_mark_delivered_batch")).toEqual([{ ids: [id(7)], status: 2 }]);
    expect(sink.lines).toEqual([]);
    cache.addMessage(msg(7));
    expect(cache.deliveryStatusOf(msg(7), A)).toBe("delivered");
  });

  it("the 10001st sent id pushes out the oldest, which counts as queued again", () => {
    const { cache } = setup();
    cache.addMessage(msg(0));
    cache.addMessage(msg(1));
    cache.markSent(id(0));
    cache.markDelivered([id(1)]);
    for (let n = 2; n <= 10_000; n++) cache.markSent(id(n));
    expect(cache.isSent(id(0))).toBe(false);
    expect(cache.isSent(id(1))).toBe(true);
    expect(cache.isSent(id(10_000))).toBe(true);
    expect(cache.deliveryStatusOf(msg(0), A)).toBe("queued");
    expect(ids(cache.queuedMessages(A, B))).toEqual([id(0)]);
    // The next one pushes out id(1), whose delivered mark still shows.
    cache.markSent(id(10_001));
    expect(cache.isSent(id(1))).toBe(false);
    expect(cache.deliveryStatusOf(msg(1), A)).toBe("delivered");
  });

  it("writes the marks of one turn together: one batch per status, each id once at its highest status", async () => {
    const { cache, bridge } = setup();
    for (let n = 1; n <= 2500; n++) cache.markSent(id(n));
    cache.markDelivered([id(1), id(2)]);
    cache.markRead([id(2), id(3)]);
    cache.markDelivered([id(3)]);
    expect(bridge.calls).toEqual([]);
    expect(cache.writesPending()).toBe(2500);
    await settle();
    const batches = bridge.allArgsOf("db_mark_delivered_batch") as { ids: string[]; status: number }[];
    expect(batches.map((b) => [b.status, b.ids.length])).toEqual([
      [2, 1],
      [3, 2],
      [1, 1000],
      [1, 1000],
      [1, 497],
    ]);
    expect(at(batches, 0).ids).toEqual([id(1)]);
    expect(at(batches, 1).ids).toEqual([id(2), id(3)]);
    expect(new Set(batches.slice(2).flatMap((b) => b.ids)).size).toBe(2497);
    expect(cache.writesPending()).toBe(0);
  });

  it.each([
    ["markSent", (c: ConversationCache) => c.markSent(id(1)), "sent"],
    ["markDelivered", (c: ConversationCache) => c.markDelivered([id(1)]), "delivered"],
    ["markRead", (c: ConversationCache) => c.markRead([id(1)]), "read"],
  ])(
    "%s keeps the mark when the store fails, retries the batch and logs and counts its final failure",
    async (_name, act, label) => {
      const { cache, bridge, sink, metrics } = setup();
      bridge.handlers.db_mark_delivered_batch = () => {
        throw new Error("disk full");
      };
      cache.addMessage(msg(1));
      act(cache);
      await settle();
      expect(bridge.allArgsOf("db_mark_delivered_batch")).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(999);
      expect(bridge.allArgsOf("db_mark_delivered_batch")).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(bridge.allArgsOf("db_mark_delivered_batch")).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(2000);
      expect(bridge.allArgsOf("db_mark_delivered_batch")).toHaveLength(3);
      expect(sink.texts("warn")).toEqual([
        `[db] persist of 1 ${label} marks failed (attempt 1/3), retrying: disk full`,
        `[db] persist of 1 ${label} marks failed (attempt 2/3), retrying: disk full`,
      ]);
      expect(sink.texts("error")).toEqual([`[db] failed to persist 1 ${label} marks after 3 attempts: disk full`]);
      expect(metrics.get("messages.mark_persist_failed")).toBe(1);
      expect(cache.deliveryStatusOf(msg(1), A)).toBe(label);
      expect(cache.writesPending()).toBe(0);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(bridge.allArgsOf("db_mark_delivered_batch")).toHaveLength(3);
    },
  );

  it("a batch that fails once is stored by its retry, and nothing is logged as lost", async () => {
    const { cache, bridge, sink, metrics } = setup();
    let failures = 1;
    bridge.handlers.db_mark_delivered_batch = () => {
      if (failures-- > 0) throw new Error("too many requests waiting");
      return 1;
    };
    const written = vi.fn();
    cache.writeChanges.subscribe(written);
    cache.markDelivered([id(1)]);
    await settle();
    expect(cache.writesPending()).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.allArgsOf("db_mark_delivered_batch")).toEqual([
      { ids: [id(1)], status: 2 },
      { ids: [id(1)], status: 2 },
    ]);
    expect(sink.texts("error")).toEqual([]);
    expect(metrics.get("messages.mark_persist_failed")).toBe(0);
    expect(cache.writesPending()).toBe(0);
    expect(written).toHaveBeenCalled();
  });

  it("when the session ends, waiting marks go out at once, a retrying batch makes its last attempt, and what fails is logged and counted", async () => {
    const { cache, bridge, sink, metrics } = setup();
    bridge.handlers.db_mark_delivered_batch = () => {
      throw new Error("busy");
    };
    cache.markSent(id(1));
    await settle();
    cache.markDelivered([id(2)]);
    cache.dispose();
    await settle();
    expect(bridge.allArgsOf("db_mark_delivered_batch")).toEqual([
      { ids: [id(1)], status: 1 },
      { ids: [id(2)], status: 2 },
      { ids: [id(1)], status: 1 },
    ]);
    expect(sink.texts("error")).toEqual([
      "[db] failed to persist 1 delivered marks after 1 attempt: busy",
      "[db] failed to persist 1 sent marks after 2 attempts: busy",
    ]);
    expect(metrics.get("messages.mark_persist_failed")).toBe(2);
    expect(cache.writesPending()).toBe(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(bridge.allArgsOf("db_mark_delivered_batch")).toHaveLength(3);
  });

  it("drops the marks still waiting or retrying when every message is cleared", async () => {
    const { cache, bridge } = setup();
    bridge.handlers.db_mark_delivered_batch = () => {
      throw new Error("busy");
    };
    cache.markSent(id(1));
    await settle();
    cache.markSent(id(2));
    await cache.clearAllMessages();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(bridge.allArgsOf("db_mark_delivered_batch")).toEqual([{ ids: [id(1)], status: 1 }]);
    expect(cache.writesPending()).toBe(0);
  });
});

describe("adding a history-sync answer", () => {
  it("caches the acceptable records in one pass, with one notification and one store write", async () => {
    const { cache, bridge, metrics } = setup();
    cache.addMessage(msg(2));
    cache.recordDeletions([id(4)]);
    const seen = vi.fn();
    cache.messageChanges.subscribe(seen);
    const answer = [
      msg(5),
      msg(1),
      msg(2),
      msg(4),
      { ...msg(3), id: "not-an-id" },
      msg(3, B, A),
      { ...msg(5), body: "again" },
    ];
    expect(cache.addMessages(answer)).toBe(3);
    expect(ids(cache.conversationMessages(A, B))).toEqual([1, 2, 3, 5].map(id));
    expect(cache.conversationMessages(A, B).find((m) => m.id === id(5))?.body).toBe("m5");
    expect(seen).toHaveBeenCalledTimes(1);
    expect(metrics.get("messages.received")).toBe(4);
    await settle();
    expect(bridge.allArgsOf("db_add_messages").map((a) => (a.messages as ChatMessage[]).map((m) => m.id))).toEqual([
      [5, 1, 3].map(id),
    ]);
    expect(cache.addMessages([msg(1), msg(5)])).toBe(0);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("retries the whole write like a single message's, without the ones deleted meanwhile, then marks them failed", async () => {
    const { cache, bridge, sink, metrics } = setup();
    bridge.handlers.db_add_messages = () => {
      throw new Error("insert failed: disk I/O error");
    };
    cache.addMessages([msg(1, B, A), msg(2, A, B), msg(3, A, B)]);
    await settle();
    cache.deleteMessage(id(3));
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.allArgsOf("db_add_messages").map((a) => (a.messages as ChatMessage[]).length)).toEqual([3, 2, 2]);
    expect(sink.texts("error")).toEqual([
      "[db] failed to persist 2 messages after 3 attempts: insert failed: disk I/O error",
    ]);
    expect(metrics.get("messages.persist_failed")).toBe(2);
    expect(cache.deliveryStatusOf(msg(2), A)).toBe("failed");
    expect(cache.writesPending()).toBe(0);
  });
});

describe("persisting a new message", () => {
  it("tries three times, pausing 1000 ms then 2000 ms, then marks it failed", async () => {
    const { cache, bridge, sink, metrics } = setup();
    bridge.handlers.db_add_message = () => {
      throw new Error("insert failed: disk I/O error");
    };
    cache.addMessage(msg(1));
    await settle();
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1999);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(2);
    expect(cache.deliveryStatusOf(msg(1), A)).toBe("queued");
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(3);
    expect(sink.texts("warn")).toEqual([
      "[db] persist failed (attempt 1/3), retrying: insert failed: disk I/O error",
      "[db] persist failed (attempt 2/3), retrying: insert failed: disk I/O error",
    ]);
    expect(sink.texts("error")).toEqual([
      "[db] failed to persist message after 3 attempts: insert failed: disk I/O error",
    ]);
    expect(metrics.get("messages.persist_failed")).toBe(1);
    expect(cache.deliveryStatusOf(msg(1), A)).toBe("failed");
    expect(cache.queuedMessages(A, B)).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(3);
  });

  it("after a late success writes again the edit and mark the missing row lost", async () => {
    const { cache, bridge } = setup();
    let failures = 1;
    bridge.handlers.db_add_message = () => {
      if (failures-- > 0) throw new Error("busy");
      return true;
    };
    cache.addMessage(msg(1));
    cache.markDelivered([id(1)]);
    cache.editMessage(id(1), "fixed");
    // The write lands at 1000 ms; the mark's batch goes out on the next turn.
    await vi.advanceTimersByTimeAsync(1001);
    expect(bridge.allArgsOf("db_add_message")[1]).toMatchObject({ message: { body: "fixed" } });
    expect(bridge.commands().slice(-2)).toEqual(["db_edit_message", "db_mark_delivered_batch"]);
    // The first batch went out while the row was missing, the second once it was written.
    expect(bridge.allArgsOf("db_mark_delivered_batch")).toEqual([
      { ids: [id(1)], status: 2 },
      { ids: [id(1)], status: 2 },
    ]);
    expect(cache.deliveryStatusOf(msg(1), A)).toBe("delivered");
  });

  it.each([
    ["deleted", (c: ConversationCache) => void c.deleteMessage(id(1))],
    ["cleared", (c: ConversationCache) => void c.clearAllMessages()],
    ["disposed", (c: ConversationCache) => c.dispose()],
  ])("stops retrying a message that was %s meanwhile", async (_label, act) => {
    const { cache, bridge } = setup();
    bridge.handlers.db_add_message = () => {
      throw new Error("busy");
    };
    cache.addMessage(msg(1));
    await settle();
    act(cache);
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(1);
  });
});

describe("editing and deleting", () => {
  it("an edit replaces the record and writes it; decrypted bodies follow the newest version", () => {
    const { cache, bridge } = setup();
    cache.addMessage(msg(1, A, B, { encrypted: true, body: "c0" }));
    const original = cache.getMessage(id(1))!;
    cache.putDecryptedBody(original, "plain 0");
    vi.setSystemTime(T0 + 2_000_000);
    cache.editMessage(id(1), "c1", true);
    const first = cache.getMessage(id(1))!;
    cache.putDecryptedBody(first, "plain 1");
    vi.setSystemTime(T0 + 3_000_000);
    cache.editMessage(id(1), "c2", true);
    const second = cache.getMessage(id(1))!;

    expect(original).toMatchObject({ body: "c0" });
    expect(second).toMatchObject({ body: "c2", encrypted: true, edited: true, editedAt: T0 + 3_000_000 });
    expect(cache.getDecryptedBody(first)).toBe("plain 1");
    expect(cache.getDecryptedBody(second)).toBeUndefined();
    expect(bridge.allArgsOf("db_edit_message")[1]).toEqual({
      id: id(1),
      newBody: "c2",
      encrypted: true,
      editedAt: T0 + 3_000_000,
    });
    expect(cache.editMessage(id(9), "x")).toBe(false);
  });

  it("a deleted id leaves a tombstone, and adding it again is refused", () => {
    const { cache, bridge } = setup();
    cache.addMessage(msg(1));
    cache.addMessage(msg(2));
    cache.addReaction(id(1), "🎉", B);
    cache.markSent(id(1));
    expect(cache.deleteMessage(id(1))).toBe(true);
    expect(cache.conversationMessages(A, B).map((m) => m.id)).toEqual([id(2)]);
    expect(cache.reactionsFor(id(1))).toBeUndefined();
    expect(cache.isSent(id(1))).toBe(false);
    expect(bridge.allArgsOf("db_delete_single_message")).toEqual([{ id: id(1) }]);

    const version = cache.messageChanges.getVersion();
    expect(cache.addMessage(msg(1))).toBe(false);
    expect(cache.getMessage(id(1))).toBeUndefined();
    expect(cache.messageChanges.getVersion()).toBe(version);
    expect(bridge.allArgsOf("db_add_message")).toHaveLength(2);
  });

  it("deleting an id that is not cached leaves no tombstone and calls nothing", () => {
    const { cache, bridge } = setup();
    expect(cache.deleteMessage(id(1))).toBe(false);
    expect(bridge.calls).toEqual([]);
    expect(cache.addMessage(msg(1))).toBe(true);
  });

  it("clearing a conversation takes both directions, leaves tombstones and spares other conversations", () => {
    const { cache, bridge } = setup();
    cache.addMessage(msg(1, A, B));
    cache.addMessage(msg(2, B, A));
    cache.addMessage(msg(3, A, C));
    cache.addMessage(msg(4, A, GROUP));
    cache.clearConversation(A, B);
    expect(cache.conversationMessages(A, B)).toEqual([]);
    expect(cache.dmPartners(A)).toEqual([C, GROUP]);
    expect(ids(cache.conversationMessages(A, C))).toEqual([id(3)]);
    expect(ids(cache.groupMessages(GROUP))).toEqual([id(4)]);
    expect(cache.addMessage(msg(2, B, A))).toBe(false);
    expect(bridge.allArgsOf("db_delete_messages_for_peer")).toEqual([{ peerId1: A, peerId2: B }]);
  });

  it("clearing everything leaves no tombstone in memory or store, and re-sent messages come back", async () => {
    const { cache, bridge, loadRows } = setup();
    bridge.handlers.db_get_deleted_message_ids = () => [id(8)];
    await loadRows([row(1), row(2)]);
    cache.deleteMessage(id(1));
    cache.addReaction(id(2), "👍", B);
    cache.incrementUnread(B);
    cache.rememberDisplayName(B, "Bea");
    await cache.clearAllMessages();

    expect(bridge.commands().slice(-2)).toEqual(["db_clear_messages", "db_clear_deleted_messages"]);
    expect(cache.conversationMessages(A, B)).toEqual([]);
    expect(cache.reactionsFor(id(2))).toBeUndefined();
    expect(cache.unreadCounts().get(B)).toBe(1);
    expect(cache.displayLabel(B)).toBe("Bea");
    for (const n of [1, 2, 8]) expect(cache.addMessage(msg(n))).toBe(true);
  });

  it("a failed clear in the store is logged and memory stays cleared", async () => {
    const { cache, bridge, sink } = setup();
    bridge.handlers.db_clear_messages = () => {
      throw new Error("locked");
    };
    cache.addMessage(msg(1));
    await cache.clearAllMessages();
    expect(bridge.allArgsOf("db_clear_deleted_messages")).toEqual([]);
    expect(sink.texts("error")).toEqual(["[db] failed to clear messages from database: locked"]);
    expect(cache.getMessage(id(1))).toBeUndefined();
  });
});

describe("queries for sync and receipts", () => {
  it("offers direct ids, then each group's ids not yet offered, and returns what the other side lacks", () => {
    const { cache } = setup();
    cache.addMessage(msg(3, A, B));
    cache.addMessage(msg(1, B, A));
    cache.addMessage(msg(2, B, GROUP));
    cache.addMessage(msg(4, A, GROUP));
    expect(cache.knownIdsForSync(A, B, [GROUP])).toEqual([id(1), id(3), id(2), id(4)]);
    expect(ids(cache.missingForSync(A, B, [id(1), id(4)], [GROUP]))).toEqual([id(3), id(2)]);
  });

  it("lists received ids without file offers, per peer and per group sender", () => {
    const { cache } = setup();
    cache.addMessage(msg(1, B, A));
    cache.addMessage(msg(2, B, A, { messageType: "file-offer" }));
    cache.addMessage(msg(3, A, B));
    cache.addMessage(msg(4, B, GROUP));
    cache.addMessage(msg(5, C, GROUP));
    cache.addMessage(msg(6, A, GROUP));
    expect(cache.receivedIdsFrom(B, A)).toEqual([id(1)]);
    expect(cache.groupReceivedIdsBySender(GROUP, A)).toEqual(
      new Map([
        [B, [id(4)]],
        [C, [id(5)]],
      ]),
    );
  });
});

describe("unread counts", () => {
  it("replace the map on each change and notify", () => {
    const { cache } = setup();
    const seen = vi.fn();
    cache.unreadChanges.subscribe(seen);
    const empty = cache.unreadCounts();
    cache.incrementUnread(B);
    cache.incrementUnread(B);
    cache.incrementUnread(GROUP);
    const counts = cache.unreadCounts();
    expect(counts).not.toBe(empty);
    expect(cache.unreadCounts()).toBe(counts);
    expect([...counts]).toEqual([
      [B, 2],
      [GROUP, 1],
    ]);
    cache.clearUnread(B);
    cache.clearUnread(C);
    expect([...cache.unreadCounts()]).toEqual([[GROUP, 1]]);
    expect(seen).toHaveBeenCalledTimes(4);
  });
});

describe("names", () => {
  it("prefer the remembered name, then the newest named message, then 'Unknown'", () => {
    const { cache } = setup();
    cache.addMessage(msg(1, B, A, { senderName: "Old" }));
    cache.addMessage(msg(2, B, A, { senderName: "New" }));
    cache.addMessage(msg(3, B, A, { senderName: "" }));
    expect(cache.displayLabel(B)).toBe("New");
    cache.deleteMessage(id(2));
    expect(cache.displayNameOf(B)).toBe("Old");
    cache.rememberDisplayName(B, "");
    cache.rememberDisplayNames([
      { peerId: B, x25519Public: "00", displayName: "Bea" },
      { peerId: C, x25519Public: "00", displayName: null },
    ]);
    expect(cache.displayLabel(B)).toBe("Bea");
    expect(cache.displayLabel(C)).toBe("Unknown (cccccc)");
  });
});

describe("reactions", () => {
  it("toggle once per peer, keep a stable view, and are written through", async () => {
    const { cache, bridge, sink } = setup();
    bridge.handlers.db_remove_reaction = () => {
      throw new Error("gone");
    };
    expect(cache.addReaction(id(1), "👍", B)).toBe(true);
    expect(cache.addReaction(id(1), "👍", B)).toBe(false);
    expect(cache.addReaction(id(1), "👍", C)).toBe(true);
    const view = cache.reactionsFor(id(1));
    expect(view).toEqual(new Map([["👍", [B, C]]]));
    expect(cache.reactionsFor(id(1))).toBe(view);
    expect(cache.hasReacted(id(1), "👍", C)).toBe(true);

    expect(cache.removeReaction(id(1), "👍", B)).toBe(true);
    expect(cache.removeReaction(id(1), "👍", B)).toBe(false);
    expect(cache.removeReaction(id(1), "👍", C)).toBe(true);
    expect(cache.reactionsFor(id(1))).toBeUndefined();
    await settle();
    expect(bridge.allArgsOf("db_add_reaction")).toHaveLength(2);
    expect(sink.texts("warn")).toEqual([
      "[db] failed to persist reaction removal: gone",
      "[db] failed to persist reaction removal: gone",
    ]);
    expect(cache.reactionChanges.getVersion()).toBe(4);
  });
});

describe("loading", () => {
  it("loads tombstones, messages with their marks, and reactions, logging each step", async () => {
    const { cache, bridge, sink } = setup();
    bridge.handlers.db_prune_deleted_ids = () => 3;
    bridge.handlers.db_get_deleted_message_ids = () => [id(2)];
    bridge.handlers.db_get_all_reactions = () => [{ messageId: id(1), emoji: "👍", peerId: B }];
    bridge.handlers.db_get_all_messages = () => [row(1, 3), row(2, 1), row(3, 2), row(4, 1), { ...row(5), id: "bad" }];
    await cache.loadAll();

    expect(bridge.allArgsOf("db_prune_deleted_ids")).toEqual([{ maxKeep: 50_000 }]);
    expect(ids(cache.conversationMessages(A, B))).toEqual([id(1), id(3), id(4)]);
    expect([1, 3, 4].map((n) => cache.deliveryStatusOf(msg(n), A))).toEqual(["read", "delivered", "sent"]);
    expect(cache.isSent(id(1))).toBe(true);
    expect(cache.reactionsFor(id(1))?.get("👍")).toEqual([B]);
    expect(sink.texts()).toEqual([
      "[db] pruned 3 stale deleted message IDs",
      "[db] loaded 1 deleted message IDs",
      "[db] skipped 1 stored messages without a valid id",
      "[db] loaded 5 messages from SQLite",
      "[db] loaded 1 reactions",
    ]);
    expect(bridge.allArgsOf("db_add_message")).toEqual([]);
  });

  it("shows a stored row whose times are out of range at the nearest valid time", async () => {
    const { cache, bridge } = setup();
    bridge.handlers.db_get_all_messages = () => [
      { ...row(1), timestamp: 9e15 },
      { ...row(2), timestamp: -5, edited: true, editedAt: 1e17 },
      row(3),
    ];
    await cache.loadAll();
    const shown = cache.conversationMessages(A, B);
    expect(shown.map((m) => [m.timestamp, m.editedAt])).toEqual([
      [253_402_300_799_999, row(1).editedAt],
      [0, 253_402_300_799_999],
      [row(3).timestamp, row(3).editedAt],
    ]);
  });

  it("asks for the compact form and fills the cache from it as from the record form", async () => {
    const records = [row(1, 3), row(2, 1, B, A), row(3, 0, C, GROUP), { ...row(4, 2), id: "bad" }, row(5, 1)];
    const strings: string[] = [];
    const code = (text: string) => (strings.includes(text) ? strings.indexOf(text) : strings.push(text) - 1);
    const rows = records.map((r) => [
      r.id,
      code(r.senderPeerId),
      code(r.senderName),
      code(r.recipientPeerId),
      r.body,
      r.timestamp,
      r.encrypted ? 1 : 0,
      code(r.messageType),
      r.replyTo,
      r.edited ? 1 : 0,
      r.editedAt,
      r.deliveryStatus,
    ]);
    const state = async (reply: unknown) => {
      const { cache, bridge, sink } = setup();
      bridge.handlers.db_get_deleted_message_ids = () => [id(5)];
      bridge.handlers.db_get_all_messages = () => reply;
      await cache.loadAll();
      return {
        args: bridge.allArgsOf("db_get_all_messages"),
        direct: cache.conversationMessages(A, B),
        group: cache.groupMessages(GROUP),
        marks: [1, 2, 3].map((n) => cache.deliveryStatusOf(cache.getMessage(id(n))!, at([A, B, C], n - 1))),
        logs: sink.texts(),
      };
    };
    const fromCompact = await state({ columns: [...COMPACT_MESSAGE_COLUMNS], rows, strings });
    expect(fromCompact).toEqual(await state(records));
    expect(fromCompact.args).toEqual([{ form: "compact" }]);
    expect(ids(fromCompact.direct)).toEqual([id(1), id(2)]);
    expect(fromCompact.marks).toEqual(["read", "sent", "queued"]);
    expect(fromCompact.logs).toContain("[db] skipped 1 stored messages without a valid id");
  });

  it("keeps the sent ids a load brings within the bound, as marking them one by one would", async () => {
    const { cache, loadRows } = setup();
    // Marked before the load: an id that the load brings again keeps its older place.
    cache.markSent(id(3));
    cache.markSent(id(99_999));
    await loadRows(Array.from({ length: 10_002 }, (_, i) => row(i + 1, 1)));
    const sent = [1, 2, 3, 4, 10_002, 99_999].map((n) => cache.isSent(id(n)));
    expect(sent).toEqual([false, true, false, true, true, false]);
    expect(cache.conversationMessages(A, B)).toHaveLength(10_002);
  });

  it("goes on after a failing step", async () => {
    const { cache, bridge, sink } = setup();
    bridge.handlers.db_prune_deleted_ids = () => {
      throw new Error("prune old deleted IDs failed: x");
    };
    bridge.handlers.db_get_all_messages = () => {
      throw new Error("query failed: y");
    };
    bridge.handlers.db_get_all_reactions = () => [{ messageId: id(1), emoji: "👍", peerId: B }];
    await cache.loadAll();
    expect(bridge.allArgsOf("db_get_deleted_message_ids")).toEqual([]);
    expect(sink.texts("warn")).toEqual([
      "[db] failed to load deleted message IDs: prune old deleted IDs failed: x",
      "[db] failed to load messages from SQLite: query failed: y",
    ]);
    expect(cache.hasReacted(id(1), "👍", B)).toBe(true);
  });

  it("indexes loaded group messages under their group", async () => {
    const { cache, loadRows } = setup();
    await loadRows([row(1, 0, B, GROUP), row(2, 0, C, GROUP)]);
    expect(ids(cache.groupMessages(GROUP))).toEqual([id(1), id(2)]);
  });

  it.each([
    ["an empty cache asks for every row", [], ""],
    ["after the newest cached id", [1, 3], id(3)],
  ])("loadNewMessages: %s", async (_label, cached, lastId) => {
    const { cache, bridge, sink, loadRows } = setup();
    await loadRows(cached.map((n) => row(n)));
    sink.clear();
    bridge.handlers.db_get_messages_since = () => [row(2), row(3), row(5, 2)];
    const before = cache.conversationMessages(A, B);
    await cache.loadNewMessages();
    expect(bridge.allArgsOf("db_get_messages_since")).toEqual([{ lastId, form: "compact" }]);
    expect(ids(cache.conversationMessages(A, B))).toEqual([...new Set([...cached, 2, 3, 5])].sort().map(id));
    expect(cache.conversationMessages(A, B)).not.toBe(before);
    expect(cache.deliveryStatusOf(msg(5), A)).toBe("delivered");
    expect(sink.texts()).toEqual(["[db] incrementally loaded 3 new messages from SQLite"]);
  });

  it("loadNewMessages is not fooled by a message dated in the future", async () => {
    const { cache, bridge, loadRows } = setup();
    const future = `7${"Z".repeat(25)}`;
    await loadRows([row(1)]);
    expect(cache.addMessage({ ...msg(2), id: future })).toBe(true);
    bridge.handlers.db_get_messages_since = () => [row(3)];
    await cache.loadNewMessages();
    expect(bridge.allArgsOf("db_get_messages_since")).toEqual([
      { lastId: ulidTimePrefix(Date.now()), form: "compact" },
    ]);
    expect(cache.getMessage(id(3))).toBeDefined();
  });

  it("mergeStoreRows shows what a merge changed on cached rows and adds rows before the newest", async () => {
    const { cache, bridge, loadRows } = setup();
    await loadRows([row(1, 1), row(3, 1), row(5, 2), row(7), row(9)]);
    const before = cache.conversationMessages(A, B);
    bridge.handlers.db_get_messages_since = () => [
      // edited on the other device
      { ...row(3, 1), body: "m3 reworded", edited: true, editedAt: T0 + 50 },
      // read at the peer, as the other device learnt
      row(5, 3),
      // a row the cache never had, older than the newest cached one
      row(6, 1),
      // a delivery mark lower than the cached one never lowers it
      { ...row(7), deliveryStatus: 0 },
      // not among the merged ids: left alone
      { ...row(9, 3), body: "not merged", edited: true, editedAt: T0 + 60 },
    ];
    await cache.mergeStoreRows([id(5), id(3), id(6), id(7)]);
    expect(bridge.allArgsOf("db_get_messages_since")).toEqual([{ lastId: id(3).slice(0, -1), form: "compact" }]);
    expect(cache.getMessage(id(3))).toMatchObject({ body: "m3 reworded", edited: true, editedAt: T0 + 50 });
    expect(cache.deliveryStatusOf(cache.getMessage(id(5))!, A)).toBe("read");
    expect(cache.deliveryStatusOf(cache.getMessage(id(1))!, A)).toBe("sent");
    expect(ids(cache.conversationMessages(A, B))).toEqual([1, 3, 5, 6, 7, 9].map(id));
    expect(cache.getMessage(id(9))?.body).toBe("m9");
    expect(cache.conversationMessages(A, B)).not.toBe(before);
    expect(bridge.commands()).not.toContain("db_edit_message");
    expect(bridge.commands()).not.toContain("db_mark_delivered_batch");

    // An older edit than the one cached does not win.
    cache.editMessage(id(1), "edited here");
    bridge.handlers.db_get_messages_since = () => [{ ...row(1), body: "older edit", edited: true, editedAt: 1 }];
    await cache.mergeStoreRows([id(1)]);
    expect(cache.getMessage(id(1))?.body).toBe("edited here");
  });

  it("mergeStoreRows completes a row whose columns arrived over two merges, under its own conversation", async () => {
    const { cache, bridge } = setup();
    // The first merge brought only some columns: the rest are the store's defaults.
    const partial = { ...row(4), senderPeerId: "", recipientPeerId: "", senderName: "", body: "" };
    bridge.handlers.db_get_messages_since = () => [partial, row(5)];
    await cache.mergeStoreRows([id(4), id(5)]);
    expect(ids(cache.conversationMessages(A, B))).toEqual([id(5)]);
    bridge.handlers.db_get_messages_since = () => [row(4, 2), row(5)];
    await cache.mergeStoreRows([id(4)]);
    expect(ids(cache.conversationMessages(A, B))).toEqual([4, 5].map(id));
    expect(cache.conversationMessages("", "")).toEqual([]);
    expect(cache.getMessage(id(4))).toMatchObject({ senderPeerId: A, recipientPeerId: B, body: "m4" });
    expect(cache.deliveryStatusOf(cache.getMessage(id(4))!, A)).toBe("delivered");
  });

  it("loadNewMessages without rows logs nothing and a failure logs a warning", async () => {
    const { cache, bridge, sink } = setup();
    bridge.handlers.db_get_messages_since = () => [];
    await cache.loadNewMessages();
    expect(sink.lines).toEqual([]);
    bridge.handlers.db_get_messages_since = () => {
      throw new Error("query failed: z");
    };
    await cache.loadNewMessages();
    expect(sink.texts()).toEqual(["[db] failed to load new messages from SQLite: query failed: z"]);
  });
});

describe("decryptConversation", () => {
  it("decrypts with the other party's key, caches the text and keeps ciphertext it cannot read", async () => {
    const { cache, bridge, sink } = setup();
    bridge.handlers.decrypt_from_peer = (args: Record<string, unknown>) => {
      if (args.ciphertextHex === "bad") throw new Error("decryption failed");
      return `plain:${String(args.ciphertextHex)}:${args.remotePeerId === B ? "B" : "?"}`;
    };
    cache.addMessage(msg(1, A, B, { encrypted: true, body: "c1" }));
    cache.addMessage(msg(2, B, A, { encrypted: true, body: "c2" }));
    cache.addMessage(msg(3, B, A, { encrypted: true, body: "bad" }));
    cache.addMessage(msg(4, B, A));
    const out = await cache.decryptConversation(A, B, (p) => (p === B ? "kb" : undefined));
    expect(out.map((m) => m.body)).toEqual(["plain:c1:B", "plain:c2:B", "bad", "m4"]);
    // Bound to the message: its writer (here the local identity), its id and kind; a stored row.
    expect(bridge.allArgsOf("decrypt_from_peer")[0]).toEqual({
      remoteX25519PublicHex: "kb",
      remotePeerId: B,
      ciphertextHex: "c1",
      senderPeerId: A,
      messageId: id(1),
      kind: "message",
      fromStore: true,
    });
    expect(bridge.allArgsOf("decrypt_from_peer")[1]).toMatchObject({ senderPeerId: B, messageId: id(2) });
    expect(sink.texts("warn")).toEqual(["[crypto] failed to decrypt message decryption failed"]);
    expect(cache.getMessage(id(1))?.body).toBe("c1");

    await cache.decryptConversation(A, B, () => "kb");
    expect(bridge.allArgsOf("decrypt_from_peer")).toHaveLength(4);
    expect((await cache.decryptConversation(A, B, () => null)).map((m) => m.body)).toEqual([
      "plain:c1:B",
      "plain:c2:B",
      "bad",
      "m4",
    ]);
  });

  it("keeps at most 5000 decrypted bodies, dropping the oldest", () => {
    const { cache } = setup();
    for (let n = 0; n <= 5000; n++) cache.putDecryptedBody(msg(n), `t${n}`);
    expect(cache.getDecryptedBody(msg(0))).toBeUndefined();
    expect(cache.getDecryptedBody(msg(1))).toBe("t1");
    expect(cache.getDecryptedBody(msg(5000))).toBe("t5000");
  });
});

describe("where deleted messages stood", () => {
  it("keeps each conversation's marks in order, apart from the others, until the chat is cleared", async () => {
    const { cache } = setup();
    for (const [n, from, to] of [
      [1, A, B],
      [2, B, A],
      [3, A, B],
      [4, A, C],
      [5, A, GROUP],
    ] as const)
      cache.addMessage(msg(n, from, to));
    cache.deleteMessage(id(3));
    cache.deleteMessage(id(2));
    cache.deleteMessage(id(4));
    cache.deleteMessage(id(5));
    expect(cache.deletedTraces(A, B)).toEqual([
      { id: id(2), senderPeerId: B, timestamp: msg(2).timestamp },
      { id: id(3), senderPeerId: A, timestamp: msg(3).timestamp },
    ]);
    expect(cache.deletedTraces(B, A)).toBe(cache.deletedTraces(A, B));
    expect(cache.deletedTraces(A, C).map((t) => t.id)).toEqual([id(4)]);
    expect(cache.groupDeletedTraces(GROUP).map((t) => t.id)).toEqual([id(5)]);
    // A deletion of something not held leaves no mark (nothing to place it by).
    cache.deleteMessage(id(9));
    expect(cache.deletedTraces(A, B)).toHaveLength(2);

    cache.clearConversation(A, B);
    expect(cache.deletedTraces(A, B)).toEqual([]);
    expect(cache.deletedTraces(A, C)).toHaveLength(1);
    await cache.clearAllMessages();
    expect(cache.deletedTraces(A, C)).toEqual([]);
    expect(cache.groupDeletedTraces(GROUP)).toEqual([]);
  });
});
