import { describe, expect, it } from "vitest";
import { CommandError } from "../core/errors";
import { BridgeUnavailableError, UnavailableBridge, WebSocketBridge, readBridgeSession } from "./index";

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
    this.sent.push(JSON.parse(text));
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
    socket.reply({ id: socket.sent[1].id, error: "command nope not found" });
    await expect(second).rejects.toEqual(new CommandError("nope", "command nope not found"));
    socket.reply({ id: socket.sent[0].id, result: false });
    await expect(first).resolves.toBe(false);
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
    FakeSocket.last!.reply({ id: FakeSocket.last!.sent[0].id, result: true });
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
