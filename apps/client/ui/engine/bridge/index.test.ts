import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CommandError,
  CryptoError,
  InternalError,
  InvalidArgumentError,
  IoError,
  LockedError,
  NewIdentityError,
  NotFoundError,
  NotUnlockedError,
  StoreError,
  UnsupportedError,
  WrongCredentialsError,
} from "../core/errors";
import { BridgeUnavailableError, MAX_IN_FLIGHT, UnavailableBridge, WebSocketBridge, readBridgeSession } from "./index";
import { at } from "../testing/at";

class FakeSocket {
  static last: FakeSocket | null = null;
  readyState = 0;
  sent: { id: number; command: string; args: unknown }[] = [];
  onopen: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onclose: ((ev: CloseEvent) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    FakeSocket.last = this;
  }
  send(text: string) {
    this.sent.push(JSON.parse(text) as (typeof this.sent)[number]);
  }
  close() {
    this.onclose?.({} as CloseEvent);
  }
  open() {
    this.readyState = 1;
    this.onopen?.({} as Event);
  }
  reply(body: object) {
    this.onmessage?.({ data: JSON.stringify(body) } as MessageEvent);
  }
}

const TOKEN = "ab".repeat(32);
const flush = () => new Promise((r) => setTimeout(r, 0));

function makeBridge() {
  const bridge = new WebSocketBridge("ws://127.0.0.1:9/bridge", TOKEN, (u, p) => new FakeSocket(u, p));
  return bridge;
}

describe("WebSocketBridge", () => {
  it("offers the token, settles calls in completion order and keeps core error texts intact", async () => {
    const bridge = makeBridge();
    const first = bridge.call("has_identity");
    const second = bridge.call("nope", { a: 1 });
    const socket = FakeSocket.last!;
    expect(socket.protocols).toEqual(["tarnwick-bridge", `token.${TOKEN}`]);
    socket.open();
    await flush();
    expect(socket.sent.map((m) => m.command)).toEqual(["has_identity", "nope"]);
    socket.reply({ id: at(socket.sent, 1).id, error: "command nope not found" });
    await expect(second).rejects.toEqual(new CommandError("nope", "command nope not found"));
    socket.reply({ id: at(socket.sent, 0).id, result: false });
    await expect(first).resolves.toBe(false);
  });

  it.each([
    [
      "invalid_argument",
      InvalidArgumentError,
      "INVALID_ARGUMENT",
      "command unlock_identity missing required key password",
    ],
    ["not_found", NotFoundError, "NOT_FOUND", "command nope not found"],
    ["wrong_credentials", WrongCredentialsError, "WRONG_CREDENTIALS", "Wrong password"],
    ["not_unlocked", NotUnlockedError, "NOT_UNLOCKED", "No identity loaded"],
    ["locked", LockedError, "LOCKED", "poisoned lock: another task failed inside"],
    ["io", IoError, "IO", "failed to write: No space left on device"],
    ["store", StoreError, "STORE", "insert failed: UNIQUE constraint failed: messages.id"],
    ["crypto", CryptoError, "CRYPTO", "decrypt failed: authentication failed (wrong key or altered data)"],
    ["unsupported", UnsupportedError, "UNSUPPORTED", "command x is not implemented in this version"],
    ["internal", InternalError, "INTERNAL", "command x failed: bad_alloc"],
    ["new_identity", NewIdentityError, "NEW_IDENTITY", "This makes a new identity"],
    ["failed", CommandError, "COMMAND_FAILED", "cannot run zenity"],
    ["a kind from a newer core", CommandError, "COMMAND_FAILED", "something new"],
    [undefined, CommandError, "COMMAND_FAILED", "too many requests waiting"],
    [7, CommandError, "COMMAND_FAILED", "a kind that is not text"],
  ])("a reply with kind %j rejects with %o (%s) and the text unchanged", async (kind, named, code, text) => {
    const bridge = makeBridge();
    const call = bridge.call("cmd");
    const socket = FakeSocket.last!;
    socket.open();
    await flush();
    socket.reply({ id: at(socket.sent, 0).id, error: text, code: kind });
    const error: unknown = await call.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(named);
    expect(error).toBeInstanceOf(CommandError);
    expect(error).toMatchObject({ code, command: "cmd", message: text, name: named.name });
  });

  it("ignores a reply that answers no call: not JSON, JSON null or a number, an unknown id", async () => {
    const bridge = makeBridge();
    const call = bridge.call("has_identity");
    const socket = FakeSocket.last!;
    socket.open();
    await flush();
    for (const data of ["{", "null", "7", JSON.stringify({ id: 999, result: 1 })]) {
      expect(() => socket.onmessage?.({ data } as MessageEvent)).not.toThrow();
    }
    socket.reply({ id: at(socket.sent, 0).id, result: true });
    await expect(call).resolves.toBe(true);
  });

  it("fails calls in flight when the host goes away, then reconnects on the next call", async () => {
    const bridge = makeBridge();
    const call = bridge.call("has_identity");
    const socket = FakeSocket.last!;
    socket.open();
    await flush();
    socket.close();
    await expect(call).rejects.toBeInstanceOf(BridgeUnavailableError);
    const again = bridge.call("is_unlocked");
    expect(FakeSocket.last).not.toBe(socket);
    FakeSocket.last!.open();
    await flush();
    FakeSocket.last!.reply({ id: at(FakeSocket.last!.sent, 0).id, result: true });
    await expect(again).resolves.toBe(true);
  });

  it("reports the loss of an open connection to its listeners, not a refused attempt nor its own close", async () => {
    const bridge = makeBridge();
    let lost = 0;
    bridge.onConnectionLost(() => (lost += 1));
    void bridge.call("has_identity").catch(() => {});
    FakeSocket.last!.close(); // refused before it opened
    await flush();
    expect(lost).toBe(0);
    const call = bridge.call("has_identity");
    FakeSocket.last!.open();
    await flush();
    FakeSocket.last!.close();
    await expect(call).rejects.toBeInstanceOf(BridgeUnavailableError);
    expect(lost).toBe(1);
    const again = bridge.call("is_unlocked");
    FakeSocket.last!.open();
    await flush();
    bridge.close();
    await expect(again).rejects.toBeInstanceOf(BridgeUnavailableError);
    expect(lost).toBe(1);
  });

  it("reports a refused connection as an unavailable bridge", async () => {
    const bridge = makeBridge();
    const call = bridge.call("has_identity");
    FakeSocket.last!.close();
    await expect(call).rejects.toThrow("command has_identity failed: the command bridge is not available");
  });
});

describe("WebSocketBridge's bound on commands in flight", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function opened(maxInFlight: number) {
    const bridge = new WebSocketBridge("ws://127.0.0.1:9/bridge", TOKEN, (u, p) => new FakeSocket(u, p), maxInFlight);
    const first = bridge.call("has_identity");
    const socket = FakeSocket.last!;
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    socket.reply({ id: at(socket.sent, 0).id, result: true });
    await first;
    socket.sent.length = 0;
    return { bridge, socket };
  }
  const answerAll = (socket: FakeSocket, from = 0) => {
    for (const m of socket.sent.slice(from)) socket.reply({ id: m.id, result: m.args });
  };

  it("sends at most the bound, then one more for each reply, in call order, and every call settles", async () => {
    const { bridge, socket } = await opened(3);
    const calls = Array.from({ length: 8 }, (_, n) => bridge.call("db_add_message", { n }));
    await vi.advanceTimersByTimeAsync(0);
    expect(socket.sent.map((m) => (m.args as { n: number }).n)).toEqual([0, 1, 2]);
    expect(bridge.queued).toBe(5);
    // Replies in any order make room for as many.
    socket.reply({ id: at(socket.sent, 1).id, result: "one" });
    socket.reply({ id: at(socket.sent, 0).id, error: "insert failed: disk I/O error" });
    expect(socket.sent.map((m) => (m.args as { n: number }).n)).toEqual([0, 1, 2, 3, 4]);
    // A reply to nothing in flight makes no room.
    socket.reply({ id: 9999, result: null });
    expect(socket.sent).toHaveLength(5);
    for (let answered = 2; answered < 8; answered++)
      socket.reply({ id: at(socket.sent, answered).id, result: answered });
    expect(socket.sent.map((m) => (m.args as { n: number }).n)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(bridge.queued).toBe(0);
    await expect(calls[0]).rejects.toEqual(new CommandError("db_add_message", "insert failed: disk I/O error"));
    await expect(calls[1]).resolves.toBe("one");
    await expect(Promise.all(calls.slice(2))).resolves.toEqual([2, 3, 4, 5, 6, 7]);
  });

  it.each(["sign_link_proof", "verify_link_proof", "sign_relay_challenge"])(
    "lets %s, which has a deadline, past a flood of waiting commands",
    async (command) => {
      const { bridge, socket } = await opened(1);
      for (let n = 0; n < 100; n++) void bridge.call("db_add_message", { n });
      const urgent = bridge.call(command, {});
      await vi.advanceTimersByTimeAsync(0);
      expect(socket.sent.map((m) => m.command)).toEqual(["db_add_message", command]);
      socket.reply({ id: at(socket.sent, 1).id, result: "ok" });
      await expect(urgent).resolves.toBe("ok");
      expect(bridge.queued).toBe(99);
    },
  );

  it("lets plugin calls past the waiting commands, without counting them", async () => {
    const { bridge, socket } = await opened(1);
    void bridge.call("db_add_reaction", { n: 0 });
    void bridge.call("db_add_reaction", { n: 1 });
    const dialog = bridge.call("plugin:dialog.open", {});
    await vi.advanceTimersByTimeAsync(0);
    expect(socket.sent.map((m) => m.command)).toEqual(["db_add_reaction", "plugin:dialog.open"]);
    socket.reply({ id: at(socket.sent, 1).id, result: "/home/x" });
    await expect(dialog).resolves.toBe("/home/x");
    expect(socket.sent).toHaveLength(2);
    socket.reply({ id: at(socket.sent, 0).id, result: null });
    expect(socket.sent.map((m) => m.command)).toEqual(["db_add_reaction", "plugin:dialog.open", "db_add_reaction"]);
  });

  it("fails the waiting commands with those in flight when the host goes away, and starts the next connection empty", async () => {
    const { bridge, socket } = await opened(2);
    const calls = Array.from({ length: 5 }, (_, n) => bridge.call("db_add_message", { n }));
    await vi.advanceTimersByTimeAsync(0);
    socket.close();
    for (const call of calls) await expect(call).rejects.toBeInstanceOf(BridgeUnavailableError);
    const again = bridge.call("is_unlocked");
    const next = FakeSocket.last!;
    next.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(next.sent.map((m) => m.command)).toEqual(["is_unlocked"]);
    answerAll(next);
    await expect(again).resolves.toEqual({});
    expect(bridge.queued).toBe(0);
  });

  it("takes a flood of 10,000 commands through the bound, in order", async () => {
    const { bridge, socket } = await opened(MAX_IN_FLIGHT);
    const calls = Array.from({ length: 10_000 }, (_, n) => bridge.call("db_mark_delivered_batch", { n }));
    await vi.advanceTimersByTimeAsync(0);
    let answered = 0;
    while (answered < socket.sent.length) {
      expect(socket.sent.length - answered).toBeLessThanOrEqual(MAX_IN_FLIGHT);
      const upTo = socket.sent.length;
      answerAll(socket, answered);
      answered = upTo;
    }
    expect(socket.sent.map((m) => (m.args as { n: number }).n)).toEqual(Array.from({ length: 10_000 }, (_, n) => n));
    await expect(Promise.all(calls)).resolves.toHaveLength(10_000);
  });
});

describe("UnavailableBridge", () => {
  it("fails at once naming the command", async () => {
    await expect(new UnavailableBridge().call("get_identity_info")).rejects.toThrow(
      "command get_identity_info failed: the command bridge is not available",
    );
  });
});

describe("readBridgeSession", () => {
  const storage = () => {
    const map = new Map<string, string>();
    return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  };
  const location = (hash: string) => ({
    hash,
    host: "127.0.0.1:5000",
    protocol: "http:",
    pathname: "/setup",
    search: "",
  });

  const OTHER = "ws://127.0.0.1:7000/bridge";
  const OWN = "ws://127.0.0.1:5000/bridge";
  it.each([
    ["same-origin bridge", `#token=${TOKEN}`, false, { token: TOKEN, bridge: OWN }],
    ["development server names the bridge", `#token=${TOKEN}&bridge=${OTHER}`, true, { token: TOKEN, bridge: OTHER }],
    // A local page that found the port must not point the real UI at a bridge of its own.
    ["release build ignores a named bridge", `#token=${TOKEN}&bridge=${OTHER}`, false, { token: TOKEN, bridge: OWN }],
    ["no token", "", false, null],
    ["malformed token", "#token=xyz", false, null],
  ])("%s", (_name, hash, allowNamed, expected) => {
    const replaced: string[] = [];
    expect(readBridgeSession(location(hash), storage(), (u) => replaced.push(u), allowNamed)).toEqual(expected);
    expect(replaced).toEqual(expected ? ["/setup"] : []);
  });

  it("a release build takes the bridge of a stored session from its own origin", () => {
    const s = storage();
    s.setItem("tarnwick:bridge-session", JSON.stringify({ token: TOKEN, bridge: OTHER }));
    expect(readBridgeSession(location(""), s)).toEqual({ token: TOKEN, bridge: OWN });
    expect(readBridgeSession(location(""), s, undefined, true)).toEqual({ token: TOKEN, bridge: OTHER });
  });

  it("keeps the session across a reload that lost the fragment", () => {
    const s = storage();
    readBridgeSession(location(`#token=${TOKEN}`), s);
    expect(readBridgeSession(location(""), s)).toEqual({ token: TOKEN, bridge: "ws://127.0.0.1:5000/bridge" });
  });
});
