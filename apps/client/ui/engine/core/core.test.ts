import { describe, expect, it, vi } from "vitest";
import { RecordingSink } from "../testing/log-recorder";
import { LoggerFactory, LogLevel, readLogThreshold } from "./logger";
import { Metrics } from "./metrics";
import { MemoryPreferenceStore, StoragePreferenceStore } from "./preferences";
import { newUlid, uuidV4 } from "./random";
import { IDLE_DEADLINE_MS, idleScheduler, realTimers } from "./timers";

describe("Logger", () => {
  it.each([
    [undefined, LogLevel.Debug],
    ["info", LogLevel.Info],
    ["warn", LogLevel.Warn],
    ["error", LogLevel.Error],
    ["verbose", LogLevel.Debug],
    ["constructor", LogLevel.Debug],
  ])("reads threshold %s as %s", (value, level) => {
    const prefs = new MemoryPreferenceStore(value === undefined ? {} : { "tarnwick:log-level": value });
    expect(readLogThreshold(prefs)).toBe(level);
  });

  it("treats an unreadable preference as debug", () => {
    const broken = new StoragePreferenceStore({
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {},
      removeItem: () => {},
    });
    expect(readLogThreshold(broken)).toBe(LogLevel.Debug);
  });

  it("writes '[area]' lines to the stream of their level, at or above the threshold read once", () => {
    const prefs = new MemoryPreferenceStore({ "tarnwick:log-level": "info" });
    const sink = new RecordingSink();
    const log = new LoggerFactory(prefs, sink).get("webrtc");
    log.debug("hidden");
    log.info("a", 1);
    prefs.set("tarnwick:log-level", "error");
    log.warn("b");
    log.error("c");
    expect(sink.lines.map((l) => [l.stream, l.text])).toEqual([
      ["log", "[webrtc] a 1"],
      ["warn", "[webrtc] b"],
      ["error", "[webrtc] c"],
    ]);
  });
});

describe("Metrics", () => {
  it("loads [name, count] pairs, skipping malformed entries", () => {
    const prefs = new MemoryPreferenceStore({
      "tarnwick:metrics": JSON.stringify([["messages.sent", 3], ["x", "4"], [5, 5], "junk", ["webrtc.rejected", 2]]),
    });
    const m = new Metrics(prefs);
    m.load();
    expect([...m.snapshot()]).toEqual([
      ["messages.sent", 3],
      ["webrtc.rejected", 2],
    ]);
  });

  it.each(["not json", "{}", "null"])("ignores an unreadable value %s", (raw) => {
    const m = new Metrics(new MemoryPreferenceStore({ "tarnwick:metrics": raw }));
    m.load();
    expect(m.snapshot().size).toBe(0);
  });

  it("counts with a notification and writes back every 300 s and on unload", () => {
    vi.useFakeTimers();
    try {
      const prefs = new MemoryPreferenceStore();
      const m = new Metrics(prefs);
      const seen = vi.fn();
      m.changes.subscribe(seen);
      const page = new EventTarget();
      const stop = m.startPersisting(realTimers, page);
      m.increment("messages.received");
      m.increment("messages.received", 4);
      expect(seen).toHaveBeenCalledTimes(2);
      vi.advanceTimersByTime(299_999);
      expect(prefs.get("tarnwick:metrics")).toBeNull();
      vi.advanceTimersByTime(1);
      expect(JSON.parse(prefs.get("tarnwick:metrics")!)).toEqual([["messages.received", 5]]);
      m.increment("connections.opened");
      page.dispatchEvent(new Event("beforeunload"));
      expect(JSON.parse(prefs.get("tarnwick:metrics")!)).toContainEqual(["connections.opened", 1]);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("ULID and UUID", () => {
  it("encodes the time in 10 Crockford characters and draws 16 random ones", () => {
    const id = newUlid(1_469_918_176_385, (b) => b.fill(0xff));
    expect(id).toBe("01ARYZ6S41" + "Z".repeat(16));
    expect(newUlid(0, (b) => b.fill(0))).toBe("0".repeat(26));
  });

  it("is not monotonic within one millisecond and uses the strong source", () => {
    const ids = Array.from({ length: 200 }, () => newUlid(1_700_000_000_000));
    expect(new Set(ids).size).toBe(200);
    for (const id of ids) expect(id).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    const sorted = [...ids].sort();
    expect(sorted).not.toEqual(ids);
  });

  it.each([-1, 2 ** 48, 1.5])("refuses time %s", (t) => {
    expect(() => newUlid(t)).toThrow(RangeError);
  });

  it("makes version 4 UUIDs", () => {
    expect(uuidV4()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(uuidV4((b) => b.fill(0xff))).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
  });
});

describe("signRelayChallenge", () => {
  it("asks the core to sign the nonce as received and refuses a non-text answer", async () => {
    const { signRelayChallenge } = await import("./bridge");
    const { CommandError } = await import("./errors");
    const call = vi.fn(() => Promise.resolve("ab".repeat(64)));
    expect(await signRelayChallenge({ call }, "00FF")).toBe("ab".repeat(64));
    expect(call).toHaveBeenCalledWith("sign_relay_challenge", { nonceHex: "00FF" });
    const err = await signRelayChallenge({ call: () => Promise.resolve(null) }, "00").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(err).toMatchObject({ code: "COMMAND_FAILED", command: "sign_relay_challenge", name: "CommandError" });
  });
});

describe("idleScheduler", () => {
  // A page that is never idle: like the browser, it runs an idle callback
  // only when the callback's deadline passes (and never without one).
  function neverIdlePage() {
    const pending = new Map<number, ReturnType<typeof setTimeout> | null>();
    let next = 0;
    vi.stubGlobal("requestIdleCallback", (callback: () => void, options?: { timeout?: number }) => {
      const id = ++next;
      pending.set(id, options?.timeout === undefined ? null : setTimeout(callback, options.timeout));
      return id;
    });
    vi.stubGlobal("cancelIdleCallback", (id: number) => {
      const timer = pending.get(id);
      if (timer) clearTimeout(timer);
      pending.delete(id);
    });
  }

  it("runs a task by its deadline on a page that never idles, and not once cancelled", () => {
    vi.useFakeTimers();
    try {
      neverIdlePage();
      const schedule = idleScheduler(realTimers);
      const ran: string[] = [];
      schedule(() => ran.push("shown"));
      const cancel = schedule(() => ran.push("cancelled"));
      cancel();
      vi.advanceTimersByTime(IDLE_DEADLINE_MS - 1);
      expect(ran).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(ran).toEqual(["shown"]);
      vi.advanceTimersByTime(10 * IDLE_DEADLINE_MS);
      expect(ran).toEqual(["shown"]);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
