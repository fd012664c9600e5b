// One identity on several devices, and two identities filling gaps, with the
// real relay, real hosts (each with its own data directory and the real
// replication extension) and Chromium.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  eventually,
  EXTENSION,
  openDevice,
  startRelay,
  tempDir,
  type Device as OpenDevice,
  UI_DIST,
  type RelayProcess,
} from "./support";

const LINK_MS = 30_000;
const WAIT_MS = 20_000;

interface Row {
  id: string;
  senderPeerId: string;
  recipientPeerId: string;
  body: string;
  edited?: boolean;
}

interface Engine {
  me: string;
  session: {
    connMgr: { getConnectedPeerIds(): Set<string> };
    state: { connectedPeerIds: ReadonlySet<string> };
    peerX25519Ref: Map<string, string>;
  };
  chat: {
    sendChatMessage(peerId: string, text: string): Promise<void>;
    sendEditMessage(peerId: string, id: string, text: string): Promise<void>;
    sendDeleteMessage(peerId: string, id: string): void;
    sendReadReceipts(peerId: string): void;
  };
  cache: {
    conversationMessages(me: string, peerId: string): readonly Row[];
    getMessage(id: string): Row | undefined;
    addMessage(m: object): boolean;
    deliveryStatusOf(m: Row, me: string): string | null;
    decryptConversation(me: string, peerId: string, keyOf: (peerId: string) => string | undefined): Promise<Row[]>;
  };
}

interface PageProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null };
    feature(name: string): unknown;
    connMgr: unknown;
  };
  __engine(): Engine;
}

function probe(): void {
  const page = window as unknown as PageProbe;
  page.__tarnwickExposeSession = true;
  page.__engine = () => {
    const session = page.__tarnwickSession!;
    return {
      me: session.state.identity!.public_key,
      session,
      chat: session.feature("chat"),
      cache: (session.feature("conversations") as { cache: unknown }).cache,
    } as unknown as Engine;
  };
}

interface Device extends OpenDevice {
  name: string;
  dir: string;
  profile: string;
}

describe("sync between devices of one identity and between identities", () => {
  const data = tempDir();
  let relay: RelayProcess;
  const devices: Device[] = [];

  async function open(
    name: string,
    username: string,
    dir = join(data.path, name, "store"),
    profile = join(data.path, name, "profile"),
  ): Promise<Device> {
    const opened = await openDevice({
      relayUrl: relay.url,
      username,
      dataDir: dir,
      profileDir: profile,
      hostArgs: ["--ui-dir", UI_DIST],
      initScript: probe,
    });
    const device = { name, dir, profile, ...opened };
    devices.push(device);
    return device;
  }

  async function close(d: Device): Promise<void> {
    await d.context.close();
    const { code } = await d.host.stop();
    expect(code).toBe(0);
    devices.splice(devices.indexOf(d), 1);
  }

  /** Device links open on `d` (keys of links to the identity's other devices). */
  const deviceLinks = (d: Device) =>
    d.page.evaluate(() =>
      [...(window as unknown as PageProbe).__engine().session.connMgr.getConnectedPeerIds()].filter((k) =>
        k.includes("/"),
      ),
    );

  const waitDeviceLinks = (d: Device, n: number) =>
    eventually(async () => (await deviceLinks(d)).length >= n, `${d.name} to link to ${n} own device(s)`, LINK_MS);

  /** `d` writes `text` to `peerId`; resolves with the message's id. */
  const write = (d: Device, peerId: string, text: string) =>
    d.page.evaluate(
      async ({ peerId, text }) => {
        const { me, chat, cache } = (window as unknown as PageProbe).__engine();
        await chat.sendChatMessage(peerId, text);
        const mine = cache.conversationMessages(me, peerId).filter((m) => m.senderPeerId === me);
        return mine[mine.length - 1].id;
      },
      { peerId, text },
    );

  /** `d` writes a note to its own identity; resolves with the id. */
  const note = (d: Device, text: string) => write(d, d.me, text);

  const holds = (d: Device, id: string) =>
    d.page.evaluate((id) => (window as unknown as PageProbe).__engine().cache.getMessage(id) !== undefined, id);

  const waitHolds = (d: Device, ids: string[], timeout = WAIT_MS) =>
    eventually(
      async () => {
        for (const id of ids) if (!(await holds(d, id))) return false;
        return true;
      },
      `${d.name} to hold ${ids.length} message(s)`,
      timeout,
    );

  function sql(d: { dir: string }, statements: string): string {
    return execFileSync("sqlite3", [join(d.dir, "tarnwick.db")], {
      input: `.load ${EXTENSION}\n${statements}\nSELECT crsql_finalize();\n`,
      encoding: "utf8",
    });
  }

  let one: Device;
  let two: Device;
  const notes: string[] = [];
  let deleted = "";

  beforeAll(async () => {
    relay = await startRelay();
    one = await open("one", "dee");
    two = await open("two", "dee");
    expect(two.me).toBe(one.me);
    await Promise.all([waitDeviceLinks(one, 1), waitDeviceLinks(two, 1)]);
  }, 120_000);

  afterAll(async () => {
    for (const d of [...devices]) await close(d);
    await relay?.stop();
    data.remove();
  }, 60_000);

  it("messages written on either device appear on the other", async () => {
    notes.push(await note(one, "written on one"));
    notes.push(await note(two, "written on two"));
    await Promise.all([waitHolds(one, notes), waitHolds(two, notes)]);
  }, 60_000);

  it("an edit made on one device shows on the other without a restart", async () => {
    const id = notes[0];
    const before = await two.page.evaluate(
      (id) => (window as unknown as PageProbe).__engine().cache.getMessage(id)!.body,
      id,
    );
    await one.page.evaluate(async (id) => {
      const { me, chat } = (window as unknown as PageProbe).__engine();
      await chat.sendEditMessage(me, id, "written on one, reworded");
    }, id);
    await eventually(
      () =>
        two.page.evaluate(
          ({ id, before }) => {
            const m = (window as unknown as PageProbe).__engine().cache.getMessage(id);
            return m !== undefined && m.edited === true && m.body !== before;
          },
          { id, before },
        ),
      "the edit to show on two",
      WAIT_MS,
    );
  }, 60_000);

  it("a deletion stays deleted on the other device, tombstone included", async () => {
    deleted = notes.shift()!;
    await one.page.evaluate((id) => {
      const { me, chat } = (window as unknown as PageProbe).__engine();
      chat.sendDeleteMessage(me, id);
    }, deleted);
    await eventually(async () => !(await holds(two, deleted)), "the deletion to reach two", WAIT_MS);
    await eventually(
      () => sql(two, `SELECT count(*) FROM deleted_messages WHERE id = '${deleted}';`).trim().startsWith("1"),
      "two to keep the tombstone",
      WAIT_MS,
    );
  }, 60_000);

  it("a device that was offline catches up when it returns", async () => {
    const { dir, profile } = two;
    await close(two);
    for (let i = 0; i < 3; i++) notes.push(await note(one, `while two was away ${i}`));
    two = await open("two", "dee", dir, profile);
    await waitHolds(two, notes);
    expect(await holds(two, deleted)).toBe(false);
  }, 120_000);

  it("a third device joins and converges, and what it writes reaches the other two", async () => {
    const three = await open("three", "dee");
    await waitDeviceLinks(three, 2);
    await waitHolds(three, notes);
    expect(await holds(three, deleted)).toBe(false);
    notes.push(await note(three, "written on three"));
    await Promise.all([waitHolds(one, notes), waitHolds(two, notes)]);
    await close(three);
  }, 120_000);

  it("another identity links to one of two online devices, and history and marks reach both", async () => {
    const fayDir = join(data.path, "fay", "store");
    const fayProfile = join(data.path, "fay", "profile");
    let fay = await open("fay", "fay", fayDir, fayProfile);
    const linkedToFay = async (d: Device) =>
      d.page.evaluate(
        (fay) => (window as unknown as PageProbe).__engine().session.state.connectedPeerIds.has(fay),
        fay.me,
      );
    // Exactly one of dee's devices speaks for dee; fay sees one peer.
    await eventually(
      async () => (await linkedToFay(one)) !== (await linkedToFay(two)),
      "fay to link to one of dee's devices",
      LINK_MS,
    );
    const lead = (await linkedToFay(one)) ? one : two;
    const other = lead === one ? two : one;
    expect(await linkedToFay(other)).toBe(false);

    // Messages dee wrote to fay that only dee still holds (fay lost them): written into the cache of
    // dee's device that speaks for it, which also replicates them to the other one. (What fay wrote
    // herself she gets back only from her own devices, never from another identity.)
    const ids = Array.from({ length: 5 }, (_, i) => `01JAAAAAAAAAAAAAAAAAAAAAA${i}`);
    await lead.page.evaluate(
      ({ ids, fay }) => {
        const { me, cache } = (window as unknown as PageProbe).__engine();
        for (const id of ids) {
          cache.addMessage({
            id,
            senderPeerId: me,
            senderName: "dee",
            recipientPeerId: fay,
            body: "v1:00112233445566778899aabbccddeeff00112233445566778899aabbcc",
            timestamp: 1_700_000_000_000,
            encrypted: true,
            messageType: "text",
          });
        }
      },
      { ids, fay: fay.me },
    );
    await waitHolds(other, ids);
    // fay comes back: history sync with dee's device fills her gap.
    await close(fay);
    fay = await open("fay", "fay", fayDir, fayProfile);
    await waitHolds(fay, ids, LINK_MS);

    // What fay writes now reaches both of dee's devices; dee's reply, read by fay, shows read on both.
    await eventually(() => linkedToFay(lead), "fay to link to dee again", LINK_MS);
    const fromFay = await write(fay, one.me, "hello dee");
    await Promise.all([waitHolds(lead, [fromFay]), waitHolds(other, [fromFay])]);
    const reply = await write(lead, fay.me, "hello fay");
    await waitHolds(fay, [reply]);
    await fay.page.evaluate((dee) => (window as unknown as PageProbe).__engine().chat.sendReadReceipts(dee), one.me);
    const status = (d: Device, id = reply) =>
      d.page.evaluate((id) => {
        const { me, cache } = (window as unknown as PageProbe).__engine();
        const m = cache.getMessage(id);
        return m ? cache.deliveryStatusOf(m, me) : null;
      }, id);
    await eventually(async () => (await status(lead)) === "read", "the read mark on dee's speaking device", WAIT_MS);
    await eventually(async () => (await status(other)) === "read", "the read mark on dee's other device", WAIT_MS);

    // The device that does not speak for dee reads fay's messages and writes to her: its message goes
    // out through the one that does, and comes back delivered on both.
    const texts = (d: Device, peer: string) =>
      d.page.evaluate(async (peer) => {
        const { me, cache, session } = (window as unknown as PageProbe).__engine();
        const list = await cache.decryptConversation(me, peer, (id) => session.peerX25519Ref.get(id));
        return list.map((m) => m.body);
      }, peer);
    await eventually(
      async () => (await texts(other, fay.me)).includes("hello dee"),
      "dee's other device to read fay",
      WAIT_MS,
    );
    const fromOther = await write(other, fay.me, "written on the other device");
    await waitHolds(fay, [fromOther]);
    expect(await texts(fay, one.me)).toContain("written on the other device");
    expect(await linkedToFay(other)).toBe(false);
    await eventually(
      async () => (await status(lead, fromOther)) === "delivered",
      "the delivered mark on dee's speaking device",
      WAIT_MS,
    );
    await eventually(
      async () => (await status(other, fromOther)) === "delivered",
      "the delivered mark where it was written",
      WAIT_MS,
    );
    await close(fay);
  }, 180_000);
});
