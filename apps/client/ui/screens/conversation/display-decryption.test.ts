import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../engine/messaging/conversation-cache";
import { DECRYPTIONS_IN_FLIGHT, DisplayDecryption } from "./display-decryption";
import { at } from "../../engine/testing/at";

const msg = (i: number, encrypted = true): ChatMessage => ({
  id: `01JA${String(i).padStart(22, "0")}`,
  senderPeerId: "a",
  senderName: "",
  recipientPeerId: "b",
  body: `cipher-${i}`,
  timestamp: i,
  encrypted,
  messageType: "text",
});

function setup(canDecrypt: (m: ChatMessage) => boolean) {
  const store = new Map<string, string>();
  const calls: string[] = [];
  let batches = 0;
  const d = new DisplayDecryption(
    { getDecryptedBody: (m) => store.get(m.id), putDecryptedBody: (m, t) => void store.set(m.id, t) },
    (m) => {
      calls.push(m.id);
      return Promise.resolve(canDecrypt(m) ? m.body.replace("cipher", "plain") : null);
    },
    (task) => (queueMicrotask(task), () => {}),
    () => batches++,
  );
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  return { d, calls, store, settle, batches: () => batches };
}

describe("display decryption", () => {
  it("decrypts only what is asked for, once, and serves it from the cache", async () => {
    const all = Array.from({ length: 1000 }, (_, i) => msg(i, i !== 3));
    const { d, calls, settle } = setup(() => true);
    d.want(all.slice(0, 10), 0);
    await settle();
    expect(calls).toHaveLength(9); // message 3 is plain text
    expect(d.bodyOf(at(all, 5))).toBe("plain-5");
    expect(d.bodyOf(at(all, 3))).toBe("cipher-3");
    expect(d.bodyOf(at(all, 500))).toBeUndefined();
    d.want(all.slice(5, 12), 0);
    await settle();
    expect(calls).toHaveLength(11);
  });

  it("tries a failed message again only after the keys change", async () => {
    let keyKnown = false;
    const { d, calls, settle } = setup(() => keyKnown);
    const list = [msg(1), msg(2)];
    d.want(list, 0);
    await settle();
    d.want(list, 0);
    await settle();
    expect(calls).toHaveLength(2);
    expect(d.isUndecryptable(at(list, 0))).toBe(true);
    keyKnown = true;
    d.want(list, 1);
    await settle();
    expect(calls).toHaveLength(4);
    expect(d.bodyOf(at(list, 1))).toBe("plain-2");
  });

  it("keeps several decryptions in flight, never one message twice, and the view told as they land", async () => {
    const open: Array<{ m: ChatMessage; done: (text: string | null) => void }> = [];
    const calls: string[] = [];
    const store = new Map<string, string>();
    let batches = 0;
    const d = new DisplayDecryption(
      { getDecryptedBody: (m) => store.get(m.id), putDecryptedBody: (m, t) => void store.set(m.id, t) },
      (m) => {
        calls.push(m.id);
        return new Promise((resolve) => open.push({ m, done: resolve }));
      },
      (task) => (queueMicrotask(task), () => {}),
      () => batches++,
    );
    const settle = async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    };
    const list = Array.from({ length: 50 }, (_, i) => msg(i));
    d.want(list, 0);
    await settle();
    expect(open).toHaveLength(DECRYPTIONS_IN_FLIGHT);
    // The view asks again (a scroll) while calls are open: nothing is asked twice.
    d.want(list.slice(0, 30), 0);
    await settle();
    expect(open).toHaveLength(DECRYPTIONS_IN_FLIGHT);
    open.shift()!.done(null); // no key for this one
    for (let rounds = 0; open.length > 0 && rounds < 100; rounds++) {
      const { m, done } = open.shift()!;
      done(m.body.replace("cipher", "plain"));
      await settle();
      expect(open.length).toBeLessThanOrEqual(DECRYPTIONS_IN_FLIGHT);
    }
    expect(new Set(calls).size).toBe(calls.length);
    expect(calls).toHaveLength(30);
    expect(d.isUndecryptable(at(list, 0))).toBe(true);
    expect(list.slice(1, 30).every((m) => d.bodyOf(m) === m.body.replace("cipher", "plain"))).toBe(true);
    expect(d.bodyOf(at(list, 30))).toBeUndefined();
    expect(batches).toBe(2); // after 20, and the rest at the end
  });

  it("stops when disposed", async () => {
    const { d, calls, settle } = setup(() => true);
    d.want([msg(1), msg(2)], 0);
    d.dispose();
    await settle();
    expect(calls).toHaveLength(0);
  });
});
