import { describe, expect, it, vi } from "vitest";
import { newUlid } from "../core/random";
import { FakeCore, HIGH, LOW, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import type { ChatModule } from "./chat";
import type { KeyPinning } from "./key-pinning";
import type { ConversationsModule } from "../compose/messaging";
import { at } from "../testing/at";

useFakeNetwork();

/** A client with the session's default modules, whose store answers `rows` for the message load. */
function client(relay: FakeRelay, core: FakeCore, rows: unknown[] = []) {
  const call = core.bridge.call.bind(core.bridge);
  core.bridge.call = vi.fn(async (command: string, args?: object) =>
    command === "db_get_all_messages" ? rows : call(command, args),
  );
  const c = fakeClient(relay, core);
  const feature = <T>(name: string) => {
    const found = c.session.feature(name);
    if (!found) throw new Error(`no module ${name}`);
    return found as T;
  };
  return {
    ...c,
    cache: feature<ConversationsModule>("conversations").cache,
    chat: feature<ChatModule>("chat"),
    keys: feature<KeyPinning>("keyPinning"),
  };
}

describe("a session made without naming its modules", () => {
  it("loads its conversations and pinned names at start, proves keys and converses", async () => {
    const relay = new FakeRelay();
    const lowCore = new FakeCore(LOW);
    lowCore.knownKeys.set(HIGH, {
      peerId: HIGH,
      x25519Public: "ee".repeat(32),
      firstSeen: 1,
      lastSeen: 1,
      displayName: "Heloise",
    });
    const earlier = {
      id: newUlid(1_000, (bytes) => void bytes.fill(7)),
      senderPeerId: LOW,
      senderName: "l",
      recipientPeerId: HIGH,
      body: "v1:00ff",
      timestamp: 1_000,
      encrypted: true,
      messageType: "text",
      edited: false,
      editedAt: 0,
      deliveryStatus: 0,
    };
    const low = client(relay, lowCore, [earlier]);
    const high = client(relay, new FakeCore(HIGH));
    expect(low.session.rememberDisplayNames).not.toBeNull();

    await low.session.start();
    expect(low.cache.conversationMessages(LOW, HIGH).map((m) => m.id)).toEqual([earlier.id]);
    expect(low.cache.displayNameOf(HIGH)).toBe("Heloise");

    await high.session.start();
    await flush(100);
    expect(low.keys.isVerified(HIGH) && high.keys.isVerified(LOW)).toBe(true);

    await high.chat.sendChatMessage(LOW, "hi");
    await flush();
    // HIGH got LOW's earlier message by history sync when the link opened.
    const both = high.cache.conversationMessages(HIGH, LOW);
    const [synced, sent] = [at(both, 0), at(both, 1)];
    expect(synced.id).toBe(earlier.id);
    expect(FakeCore.open(sent.body)).toBe("hi");
    expect(high.cache.deliveryStatusOf(sent, HIGH)).toBe("delivered");
    expect(low.cache.conversationMessages(LOW, HIGH).map((m) => m.id)).toEqual([earlier.id, sent.id]);

    // Teardown stops every module with the session.
    low.session.teardown();
    high.session.teardown();
    expect(vi.getTimerCount()).toBe(0);
  });
});
