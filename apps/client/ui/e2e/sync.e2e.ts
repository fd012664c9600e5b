// One identity on several devices, and two identities filling gaps, with the
// real relay, real hosts (each with its own data directory and the real
// replication extension) and Chromium.
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  bridgeCall,
  BROWSER_FLAGS,
  eventually,
  PEER_LINK_FLAGS,
  startHost,
  startRelay,
  tempDir,
  type HostProcess,
  type RelayProcess,
} from "./support";

const ROOT = resolve(__dirname, "../../../..");
const UI_DIR = resolve(__dirname, "../dist");
const EXTENSION = join(ROOT, "apps/client/extensions/crsqlite.so");
const LINK_MS = 30_000;
const WAIT_MS = 20_000;

interface Row {
  id: string;
  senderPeerId: string;
  recipientPeerId: string;
}

interface Engine {
  me: string;
  session: { connMgr: { getConnectedPeerIds(): Set<string> } };
  chat: {
    sendChatMessage(peerId: string, text: string): Promise<void>;
    sendDeleteMessage(peerId: string, id: string): void;
  };
  cache: {
    conversationMessages(me: string, peerId: string): readonly Row[];
    getMessage(id: string): Row | undefined;
  };
}

interface PageProbe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: { state: { identity: { public_key: string } | null }; feature(name: string): unknown; connMgr: unknown };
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

interface Device {
  name: string;
  dir: string;
  profile: string;
  host: HostProcess;
  context: BrowserContext;
  page: Page;
  me: string;
}

describe("sync between devices of one identity and between identities", () => {
  const data = tempDir();
  let relay: RelayProcess;
  const devices: Device[] = [];

  async function open(name: string, username: string, dir = join(data.path, name, "store"), profile = join(data.path, name, "profile")): Promise<Device> {
    const host = await startHost(dir, ["--relay", relay.url, "--ui-dir", UI_DIR]);
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      args: [...BROWSER_FLAGS, ...PEER_LINK_FLAGS],
    });
    await context.grantPermissions(["camera", "microphone"], { origin: host.origin });
    await context.addInitScript(probe);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(host.url);
    const exists = await bridgeCall(page, host.token, "has_identity", {}).catch(() => false);
    if (exists !== true) {
      await bridgeCall(page, host.token, "setup_identity", {
        username,
        password: `${username} keeps a long passphrase 42`,
        displayName: username,
      });
    } else {
      await bridgeCall(page, host.token, "unlock_identity", { password: `${username} keeps a long passphrase 42` });
    }
    await page.reload();
    await page.waitForFunction(() => (window as unknown as PageProbe).__tarnwickSession?.state.identity, null, {
      timeout: 30_000,
    });
    const me = await page.evaluate(() => (window as unknown as PageProbe).__engine().me);
    const device = { name, dir, profile, host, context, page, me };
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
      [...(window as unknown as PageProbe).__engine().session.connMgr.getConnectedPeerIds()].filter((k) => k.includes("/")),
    );

  const waitDeviceLinks = (d: Device, n: number) =>
    eventually(async () => (await deviceLinks(d)).length >= n, `${d.name} to link to ${n} own device(s)`, LINK_MS);

  /** `d` writes a note to its own identity; resolves with the id. */
  const note = (d: Device, text: string) =>
    d.page.evaluate(async (text) => {
      const { me, chat, cache } = (window as unknown as PageProbe).__engine();
      await chat.sendChatMessage(me, text);
      const mine = cache.conversationMessages(me, me);
      return mine[mine.length - 1].id;
    }, text);

  const holds = (d: Device, id: string) =>
    d.page.evaluate((id) => (window as unknown as PageProbe).__engine().cache.getMessage(id) !== undefined, id);

  const waitHolds = (d: Device, ids: string[], timeout = WAIT_MS) =>
    eventually(async () => {
      for (const id of ids) if (!(await holds(d, id))) return false;
      return true;
    }, `${d.name} to hold ${ids.length} message(s)`, timeout);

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

  it("two identities fill the gaps of their conversation with history sync", async () => {
    // A peer of another identity links to one device of dee's at a time: only the first one is on.
    const { dir, profile } = two;
    await close(two);
    const fay = await open("fay", "fay");
    // Messages fay wrote to dee that only dee's first device still holds.
    const ids = Array.from({ length: 5 }, (_, i) => `01JAAAAAAAAAAAAAAAAAAAAAA${i}`);
    for (const id of ids) {
      await bridgeCall(one.page, one.host.token, "db_add_message", {
        message: {
          id,
          senderPeerId: fay.me,
          senderName: "fay",
          recipientPeerId: one.me,
          body: "00112233445566778899aabbccddeeff00112233445566778899aabbcc",
          timestamp: 1_700_000_000_000,
          encrypted: true,
          messageType: "text",
          replyTo: "",
        },
      });
    }
    await one.page.reload(); // the cache loads them; the link to fay opens anew
    await waitHolds(fay, ids, LINK_MS);
    await close(fay);
    two = await open("two", "dee", dir, profile);
  }, 120_000);
});
