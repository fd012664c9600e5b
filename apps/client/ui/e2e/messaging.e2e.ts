import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCall, eventually, openPerson, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// A link that cannot form hangs instead of failing: every wait has its own limit.
const LINK_MS = 20_000;
const WAIT_MS = 10_000;

interface Row {
  id: string;
  senderPeerId: string;
  recipientPeerId: string;
  body: string;
  encrypted: boolean;
  edited?: boolean;
}

/** The engine as the page holds it; only what this suite touches. */
interface Engine {
  me: string;
  session: {
    state: { connectedPeerIds: Set<string> };
    sendTo(peerId: string, text: string): boolean;
  };
  chat: {
    sendChatMessage(peerId: string, text: string): Promise<void>;
    sendEditMessage(peerId: string, id: string, text: string): Promise<void>;
    sendDeleteMessage(peerId: string, id: string): void;
    sendReaction(peerId: string, id: string, emoji: string): void;
    sendReadReceipts(peerId: string): void;
    sendTypingIndicator(peerId: string, isTyping: boolean): void;
    typingPeerIds: ReadonlySet<string>;
  };
  keys: {
    isVerified(peerId: string): boolean;
    keyWarnings: ReadonlyMap<string, { oldKey: string; newKey: string }>;
    dismissKeyWarning(peerId: string): Promise<void>;
    getPeerX25519Key(peerId: string): string | undefined;
  };
  cache: {
    messageChanges: { subscribe(cb: () => void): () => void };
    conversationMessages(me: string, peerId: string): readonly Row[];
    deliveryStatusOf(message: Row, me: string): string | null;
    getMessage(id: string): Row | undefined;
    hasReacted(id: string, emoji: string, peerId: string): boolean;
    decryptConversation(me: string, peerId: string, keyOf: (p: string) => string | undefined): Promise<Row[]>;
    writesPending(): number;
  };
}

interface PageProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null };
    feature(name: string): unknown;
  };
  /** The engine's modules, once the session runs. */
  __engine(): Engine;
  /** Every delivery mark each own message went through, in order. */
  __statuses: Record<string, string[]>;
}

/** Runs before any page script: asks for the session and gives the suite its handles. */
function probe(): void {
  const page = window as unknown as PageProbe;
  page.__tarnwickExposeSession = true;
  page.__statuses = {};
  page.__engine = () => {
    const session = page.__tarnwickSession!;
    return {
      me: session.state.identity!.public_key,
      session,
      chat: session.feature("chat"),
      keys: session.feature("keyPinning"),
      cache: (session.feature("conversations") as { cache: unknown }).cache,
    } as unknown as Engine;
  };
}

type Client = Person;

/** The direct conversation with `peerId` as `client` shows it: bodies decrypted where possible. */
function readable(client: Client, peerId: string): Promise<Row[]> {
  return client.page.evaluate(async (peerId) => {
    const { me, cache, keys } = (window as unknown as PageProbe).__engine();
    const rows = await cache.decryptConversation(me, peerId, (p) => keys.getPeerX25519Key(p));
    return rows.map(({ id, senderPeerId, recipientPeerId, body, encrypted, edited }) => ({
      id,
      senderPeerId,
      recipientPeerId,
      body,
      encrypted,
      edited,
    }));
  }, peerId);
}

/** `from` writes `text` to `to`; resolves with the new message's id. */
async function send(from: Client, to: Client, text: string): Promise<string> {
  return from.page.evaluate(
    async ({ peerId, text }) => {
      const { me, chat, cache } = (window as unknown as PageProbe).__engine();
      await chat.sendChatMessage(peerId, text);
      const mine = cache.conversationMessages(me, peerId).filter((m) => m.senderPeerId === me);
      const last = mine.at(-1);
      if (!last) throw new Error("the message sent is not in its conversation");
      return last.id;
    },
    { peerId: to.peerId, text },
  );
}

const statusOf = (client: Client, id: string) =>
  client.page.evaluate((id) => {
    const { me, cache } = (window as unknown as PageProbe).__engine();
    const message = cache.getMessage(id);
    return message ? cache.deliveryStatusOf(message, me) : null;
  }, id);

const waitStatus = (client: Client, id: string, status: string) =>
  eventually(async () => (await statusOf(client, id)) === status, `${client.name}'s message ${id} to be ${status}`);

/** Rows of the client's store file, read beside the running host. */
function storeRows(client: Client, sql: string): Array<Record<string, unknown>> {
  const file = join(client.dataDir, "tarnwick.db");
  if (!existsSync(file)) throw new Error(`no store at ${file}`);
  const out = execFileSync("sqlite3", ["-json", file, sql], { encoding: "utf8" });
  return out.trim() === "" ? [] : (JSON.parse(out) as Array<Record<string, unknown>>);
}

/** Whether `text` appears anywhere in the client's store files, the write-ahead log included. */
function storeHolds(client: Client, text: string): boolean {
  const needle = Buffer.from(text, "utf8");
  return ["tarnwick.db", "tarnwick.db-wal"].some((name) => {
    const file = join(client.dataDir, name);
    return existsSync(file) && readFileSync(file).includes(needle);
  });
}

describe("two clients converse through the engine", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Client;
  let bo: Client;

  /** Waits until the session runs, then records the delivery marks of own messages as they change. */
  async function attach(client: Client): Promise<void> {
    await client.page.waitForFunction(() => (window as unknown as PageProbe).__tarnwickSession?.state.identity, null, {
      timeout: 30_000,
    });
    await client.page.evaluate(() => {
      const page = window as unknown as PageProbe;
      const { me, cache } = page.__engine();
      cache.messageChanges.subscribe(() => {
        for (const [id, seen] of Object.entries(page.__statuses)) {
          const message = cache.getMessage(id);
          const status = message ? cache.deliveryStatusOf(message, me) : "gone";
          if (seen[seen.length - 1] !== status) seen.push(status ?? "none");
        }
      });
    });
  }

  /** The people the flood test opens for itself. */

  async function openClient(name: string): Promise<Client> {
    const client = await openPerson({ name, relayUrl: relay.url, dir: join(data.path, name), initScript: probe });
    await attach(client);
    return client;
  }

  /** Both sides have an open link on which the other proved its key. */
  const linked = (a: Client, b: Client, timeout = LINK_MS) =>
    Promise.all(
      (
        [
          [a, b],
          [b, a],
        ] as const
      ).map(([self, other]) =>
        self.page.waitForFunction(
          (peerId) => (window as unknown as PageProbe).__engine().keys.isVerified(peerId),
          other.peerId,
          { timeout },
        ),
      ),
    );

  beforeAll(async () => {
    relay = await startRelay();
    [ada, bo] = [await openClient("ada"), await openClient("bo")];
    await linked(ada, bo);
  }, 90_000);

  afterAll(async () => {
    for (const client of [ada, bo]) {
      if (!client) continue;
      const { code } = await client.stop();
      expect(code).toBe(0);
    }
    await relay?.stop();
    data.remove();
  });

  let adaFirst = "";
  let boFirst = "";

  it("an encrypted message each way, stored as ciphertext on both sides, goes sent → delivered → read", async () => {
    const adaText = "ada to bo: the heron left at dawn";
    const boText = "bo to ada: the kettle is still warm";
    // Record every id ada sends from now on.
    await ada.page.evaluate((peerId) => {
      const page = window as unknown as PageProbe;
      const { me, cache } = page.__engine();
      cache.messageChanges.subscribe(() => {
        for (const m of cache.conversationMessages(me, peerId)) {
          if (m.senderPeerId === me && !page.__statuses[m.id]) page.__statuses[m.id] = ["queued"];
        }
      });
    }, bo.peerId);

    adaFirst = await send(ada, bo, adaText);
    boFirst = await send(bo, ada, boText);

    for (const [self, other] of [
      [ada, bo],
      [bo, ada],
    ] as const) {
      const rows = await eventually(async () => {
        const list = await readable(self, other.peerId);
        return list.length === 2 && list.every((m) => !m.encrypted) && list;
      }, `${self.name} to read both messages`);
      expect(rows.map((m) => [m.senderPeerId === self.peerId ? "mine" : "theirs", m.body]).sort()).toEqual(
        (self === ada
          ? [
              ["mine", adaText],
              ["theirs", boText],
            ]
          : [
              ["mine", boText],
              ["theirs", adaText],
            ]
        ).sort(),
      );
    }

    await waitStatus(ada, adaFirst, "delivered");
    await bo.page.evaluate(
      (peerId) => (window as unknown as PageProbe).__engine().chat.sendReadReceipts(peerId),
      ada.peerId,
    );
    await waitStatus(ada, adaFirst, "read");
    const marks = await ada.page.evaluate((id) => (window as unknown as PageProbe).__statuses[id], adaFirst);
    expect(marks).toEqual(["queued", "sent", "delivered", "read"]);

    // Both stores hold both rows, encrypted, and the plain text nowhere.
    for (const client of [ada, bo]) {
      const rows = await eventually(() => {
        const found = storeRows(client, "SELECT id, body, encrypted, delivered FROM messages ORDER BY id");
        return found.length === 2 && found;
      }, `${client.name}'s store to hold both messages`);
      for (const row of rows) {
        expect(row.encrypted).toBe(1);
        expect(row.body).toMatch(/^v1:[0-9a-f]+$/);
      }
      expect(storeHolds(client, adaText) || storeHolds(client, boText)).toBe(false);
    }
    await eventually(
      () => storeRows(ada, `SELECT delivered FROM messages WHERE id = '${adaFirst}'`)[0]?.delivered === 3,
      "ada's store to mark her message read",
    );
  });

  it("an edit reaches the peer encrypted; a deletion by its sender removes it on both sides, another's is refused", async () => {
    const edited = "ada to bo: the heron came back at noon";
    await ada.page.evaluate(
      ({ peerId, id, text }) => (window as unknown as PageProbe).__engine().chat.sendEditMessage(peerId, id, text),
      { peerId: bo.peerId, id: adaFirst, text: edited },
    );
    const seen = await eventually(async () => {
      const row = (await readable(bo, ada.peerId)).find((m) => m.id === adaFirst);
      return row?.edited === true && row;
    }, "bo to see the edit");
    expect(seen.body).toBe(edited);
    await eventually(
      () => storeRows(bo, `SELECT edited FROM messages WHERE id = '${adaFirst}'`)[0]?.edited === 1,
      "bo's store to hold the edit",
    );
    expect(storeHolds(bo, edited)).toBe(false);

    // Bo claims to delete ada's message: ada keeps it and says why.
    const claim = JSON.stringify({ type: "message-deleted", messageIds: [adaFirst], v: 1 });
    expect(
      await bo.page.evaluate(
        ({ peerId, claim }) => (window as unknown as PageProbe).__engine().session.sendTo(peerId, claim),
        { peerId: ada.peerId, claim },
      ),
    ).toBe(true);
    await eventually(
      () => ada.logs.some((line) => line.includes(`rejected message-deleted from ${bo.peerId.slice(0, 8)}`)),
      "ada to refuse bo's deletion",
    );
    expect(
      await ada.page.evaluate(
        (id) => (window as unknown as PageProbe).__engine().cache.getMessage(id) !== undefined,
        adaFirst,
      ),
    ).toBe(true);

    await ada.page.evaluate(
      ({ peerId, id }) => (window as unknown as PageProbe).__engine().chat.sendDeleteMessage(peerId, id),
      { peerId: bo.peerId, id: adaFirst },
    );
    for (const client of [ada, bo]) {
      await eventually(async () => {
        const other = client === ada ? bo : ada;
        const ids = (await readable(client, other.peerId)).map((m) => m.id);
        return !ids.includes(adaFirst) && ids.includes(boFirst);
      }, `${client.name} to drop the deleted message`);
      await eventually(
        () => storeRows(client, `SELECT id FROM messages WHERE id = '${adaFirst}'`).length === 0,
        `${client.name}'s store to drop the deleted message`,
      );
    }
  });

  it("a reaction toggles on and off at the peer, and typing shows and then expires", async () => {
    const react = () =>
      ada.page.evaluate(
        ({ peerId, id }) => (window as unknown as PageProbe).__engine().chat.sendReaction(peerId, id, "👍"),
        { peerId: bo.peerId, id: boFirst },
      );
    const boSees = (want: boolean) =>
      eventually(
        () =>
          bo.page.evaluate(
            ({ id, from, want }) =>
              (window as unknown as PageProbe).__engine().cache.hasReacted(id, "👍", from) === want,
            { id: boFirst, from: ada.peerId, want },
          ),
        `bo to see the reaction ${want ? "added" : "removed"}`,
      );
    await react();
    await boSees(true);
    await react();
    await boSees(false);
    await react();
    await boSees(true);

    await ada.page.evaluate(
      (peerId) => (window as unknown as PageProbe).__engine().chat.sendTypingIndicator(peerId, true),
      bo.peerId,
    );
    const typing = (want: boolean) =>
      bo.page.waitForFunction(
        ({ from, want }) => (window as unknown as PageProbe).__engine().chat.typingPeerIds.has(from) === want,
        { from: ada.peerId, want },
        { timeout: WAIT_MS },
      );
    await typing(true);
    // No "stopped" follows: the indicator goes by itself.
    await typing(false);
  });

  it("a message written while the peer is away is queued and delivered when the link opens; a changed key warns until acknowledged", async () => {
    const boKey = await ada.page.evaluate(
      (peerId) => (window as unknown as PageProbe).__engine().keys.getPeerX25519Key(peerId),
      bo.peerId,
    );
    expect(boKey).toMatch(/^[0-9a-f]{64}$/);

    // Bo's page goes away: the relay tells ada, and her link closes.
    await bo.page.goto("about:blank");
    await ada.page.waitForFunction(
      (peerId) => !(window as unknown as PageProbe).__engine().session.state.connectedPeerIds.has(peerId),
      bo.peerId,
      { timeout: LINK_MS },
    );
    const text = "ada to bo: written while you were away";
    const queued = await send(ada, bo, text);
    expect(await statusOf(ada, queued)).toBe("queued");
    await eventually(
      () => storeRows(ada, `SELECT id FROM messages WHERE id = '${queued}'`).length === 1,
      "ada's store to hold the queued message",
    );
    expect(storeHolds(ada, text)).toBe(false);

    // Ada's store now pins another key for bo.
    const stranger = "ab".repeat(32);
    await bridgeCall(ada.page, ada.host.token, "db_save_known_key", { peerId: bo.peerId, x25519Public: stranger });

    await bo.page.goto(bo.host.url);
    await attach(bo);
    // Ada's window is busy with her queue of thousands: the link may take a while.
    await linked(ada, bo, 120_000);
    await waitStatus(ada, queued, "delivered");
    const received = await eventually(
      async () => (await readable(bo, ada.peerId)).find((m) => m.id === queued),
      "bo to get the queued message",
    );
    expect(received.body).toBe(text);

    const warning = await ada.page.evaluate(
      (peerId) => (window as unknown as PageProbe).__engine().keys.keyWarnings.get(peerId),
      bo.peerId,
    );
    expect(warning).toEqual({ oldKey: stranger, newKey: boKey });
    expect(
      (
        (await bridgeCall(ada.page, ada.host.token, "db_get_known_key", { peerId: bo.peerId })) as {
          x25519Public: string;
        }
      ).x25519Public,
    ).toBe(stranger);

    await ada.page.evaluate(
      (peerId) => (window as unknown as PageProbe).__engine().keys.dismissKeyWarning(peerId),
      bo.peerId,
    );
    expect(
      await ada.page.evaluate(
        (peerId) => (window as unknown as PageProbe).__engine().keys.keyWarnings.has(peerId),
        bo.peerId,
      ),
    ).toBe(false);
    expect(
      (
        (await bridgeCall(ada.page, ada.host.token, "db_get_known_key", { peerId: bo.peerId })) as {
          x25519Public: string;
        }
      ).x25519Public,
    ).toBe(boKey);
  });

  /**
   * Written while bo is away and flushed in one go when the link opens: the
   * sent marks, the receipts and bo's writes come by the thousand, more than
   * the host's request queue (4096) takes, and once dropped a mark stayed
   * "sent" after the restart. Bo gets the queue twice, by chat and in the
   * history-sync answer of the same link; every message must end delivered
   * whichever copy bo kept, however busy ada's page is when the receipts come.
   */
  async function floodWhileAway(ada: Client, bo: Client): Promise<void> {
    const COUNT = 10_000;
    await bo.page.goto("about:blank");
    await ada.page.waitForFunction(
      (peerId) => !(window as unknown as PageProbe).__engine().session.state.connectedPeerIds.has(peerId),
      bo.peerId,
      { timeout: LINK_MS },
    );
    const queued = await ada.page.evaluate(
      async ({ peerId, count }) => {
        const { me, chat, cache } = (window as unknown as PageProbe).__engine();
        for (let n = 0; n < count; n++) await chat.sendChatMessage(peerId, `ada to bo, while away: ${n}`);
        return cache
          .conversationMessages(me, peerId)
          .filter((m) => m.senderPeerId === me && cache.deliveryStatusOf(m, me) === "queued")
          .map((m) => m.id);
      },
      { peerId: bo.peerId, count: COUNT },
    );
    expect(queued).toHaveLength(COUNT);

    /** How many of the queued messages `client` shows with `status`, once its writes are done. */
    const shownAs = (client: Client, status: string) =>
      client.page.evaluate(
        ({ ids, status }) => {
          const { me, cache } = (window as unknown as PageProbe).__engine();
          if (cache.writesPending() > 0) return -1;
          return ids.filter((id) => {
            const message = cache.getMessage(id);
            return message !== undefined && cache.deliveryStatusOf(message, me) === status;
          }).length;
        },
        { ids: queued, status },
      );

    await bo.page.goto(bo.host.url);
    await attach(bo);
    // Ada's window is busy with her queue of thousands: the link may take a while.
    await linked(ada, bo, 120_000);
    await eventually(
      async () => (await shownAs(ada, "delivered")) === COUNT,
      "ada to see every message delivered",
      240_000,
    );
    const boHolds = () =>
      storeRows(bo, `SELECT count(*) AS n FROM messages WHERE sender_peer_id = '${ada.peerId}'`)[0]?.n as number;
    await eventually(() => boHolds() >= COUNT, "bo's store to hold every message", 120_000);

    await ada.restart();
    await attach(ada);
    await eventually(
      async () => (await shownAs(ada, "delivered")) === COUNT,
      "ada to show every message delivered after her restart",
      120_000,
    );
    const below = storeRows(
      ada,
      `SELECT count(*) AS n FROM messages WHERE sender_peer_id = '${ada.peerId}' AND delivered < 2`,
    );
    expect(below[0]?.n).toBe(0);
    for (const client of [ada, bo]) {
      expect(client.logs.filter((line) => /too many requests waiting|failed to persist/.test(line))).toEqual([]);
    }
  }

  it("a queue of thousands goes out when the link opens after everything above, and every message still shows delivered after the sender restarts", async () => {
    // The same pair as the tests before (a key change, a tombstone, a
    // reaction, earlier history), whose pages are busier: ada's page, slow
    // with the flood, once took bo's receipts of half a minute in one go,
    // past her limit of 60 receipt frames a second, and 1611 of the ten
    // thousand stayed "sent" for good, though bo held them all.
    await floodWhileAway(ada, bo);
  }, 900_000);
});
