import { createHash, randomBytes } from "node:crypto";
import { chmodSync, createReadStream, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  openPerson,
  ROOT,
  screenshotThemes,
  startRelay,
  tempDir,
  type Person as OpenedPerson,
  type RelayProcess,
} from "./support";

// Two people send each other files through the conversation screens, picking
// them with the host's open dialog (a stand-in script answers for it).
const LINK_MS = 30_000;
const WAIT_MS = 30_000;
// 200 MiB takes seconds on an idle machine; a loaded one carries a data
// channel at a few MB/s, so the wait for the whole file is long.
const BIG_MS = 540_000;
const MiB = 1024 * 1024;

interface Person extends OpenedPerson {
  desktop: string;
  /** What the dialog stand-in answers next: files, or a folder when asked for one. */
  answer(paths: string[]): void;
}

interface Probe {
  __tarnwickExposeSession: boolean;
  __tarnwickSession?: {
    state: { identity: { public_key: string } | null; connectedPeerIds: Set<string> };
    feature(name: string): unknown;
    closeLink(peerId: string, reason: string): void;
  };
  /** For the first chat body that arrives: whether a file was still arriving then. */
  __arrivals: { chatDuringTransfer?: boolean };
}

/** Runs before any page script: asks for the session and records how chat bodies arrive. */
function probe(): void {
  const page = window as unknown as Probe;
  page.__tarnwickExposeSession = true;
  page.__arrivals = {};
}

async function sha256(path: string): Promise<string> {
  const hash = createHash("sha256");
  for await (const chunk of createReadStream(path)) hash.update(chunk as Buffer);
  return hash.digest("hex");
}

describe("files and folders between two people", () => {
  const data = tempDir("tarnwick-files-e2e-");
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;
  const big = join(data.path, "outbox", "big.bin");

  async function open(name: string): Promise<Person> {
    const dir = join(data.path, name);
    const home = join(dir, "home");
    mkdirSync(home, { recursive: true });
    const answerFile = join(dir, "dialog-answer");
    const dialog = join(dir, "dialog.sh");
    writeFileSync(answerFile, "");
    writeFileSync(dialog, `#!/bin/sh\nexec cat '${answerFile}'\n`);
    chmodSync(dialog, 0o755);
    const person = await openPerson({
      name,
      relayUrl: relay.url,
      dir,
      viewport: { width: 1100, height: 760 },
      initScript: probe,
      hostEnv: { HOME: home, XDG_CONFIG_HOME: join(home, ".config"), TARNWICK_DIALOG_PROGRAM: dialog },
    });
    return Object.assign(person, {
      desktop: join(home, "Desktop"),
      answer: (paths: string[]) => writeFileSync(answerFile, paths.map((p) => `${p}\n`).join("")),
    });
  }

  /** Opens the conversation with `other` from the sidebar once the peer's key is proven on the link. */
  async function pick(self: Person, other: Person): Promise<void> {
    const peers = self.page.getByRole("region", { name: "Peers" });
    const entry = peers.getByRole("listitem").filter({ hasText: other.name }).last();
    await entry.getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
    await entry.getByRole("button").first().click();
    await self.page.getByTitle(/^End-to-end encrypted/).waitFor({ timeout: LINK_MS });
  }

  const list = (p: Person) => p.page.getByRole("log", { name: "Messages" });

  /** `from` picks `path` in the dialog and sends it; `to` accepts the offer of `name`. */
  async function sendAndAccept(from: Person, to: Person, path: string, name: string): Promise<void> {
    from.answer([path]);
    await from.page.getByRole("button", { name: "Attach files" }).click();
    await from.page.getByRole("button", { name: "send 1 file" }).click();
    const card = list(to).locator("[data-file-id]").filter({ hasText: name }).last();
    await card.getByRole("button", { name: "accept" }).click({ timeout: WAIT_MS });
  }

  beforeAll(async () => {
    relay = await startRelay();
    mkdirSync(join(data.path, "outbox"), { recursive: true });
    // 200 MiB of random bytes, so that nothing can pass by compressing.
    const block = randomBytes(MiB);
    const parts: Buffer[] = [];
    for (let i = 0; i < 200; i++) {
      block.writeUInt32LE(i, 0);
      parts.push(Buffer.from(block));
    }
    writeFileSync(big, Buffer.concat(parts));
    [ada, bo] = [await open("ada"), await open("bo")];
    await pick(ada, bo);
    await pick(bo, ada);
  }, 120_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("a 200 MiB file arrives byte-identical in the downloads folder, and chat sent during it arrives before it ends", async () => {
    const boId = bo.peerId;
    const adaId = ada.peerId;
    await sendAndAccept(ada, bo, big, "big.bin");

    // Once bytes flow, ada writes; bo must have the message while the file is still coming,
    // not queued behind it.
    await bo.page.waitForFunction(
      () => {
        const files = (window as unknown as Probe).__tarnwickSession!.feature("files") as {
          fileTransfers: Array<{ progress: number }>;
        };
        return files.fileTransfers.some((t) => t.progress > 0.01);
      },
      null,
      { timeout: WAIT_MS },
    );
    await bo.page.evaluate((adaId) => {
      const page = window as unknown as Probe;
      const cache = (
        page.__tarnwickSession!.feature("conversations") as {
          cache: {
            messageChanges: { subscribe(cb: () => void): void };
            conversationMessages(a: string, b: string): Array<{ id: string }>;
          };
        }
      ).cache;
      const me = page.__tarnwickSession!.state.identity!.public_key;
      const before = cache.conversationMessages(me, adaId).length;
      const files = page.__tarnwickSession!.feature("files") as { fileTransfers: Array<{ status: string }> };
      cache.messageChanges.subscribe(() => {
        if (cache.conversationMessages(me, adaId).length > before && page.__arrivals.chatDuringTransfer === undefined)
          page.__arrivals.chatDuringTransfer = files.fileTransfers.some((t) => t.status === "transferring");
      });
    }, adaId);
    await ada.page.evaluate(async (boId) => {
      const chat = (window as unknown as Probe).__tarnwickSession!.feature("chat") as {
        sendChatMessage(peerId: string, text: string): Promise<void>;
      };
      await chat.sendChatMessage(boId, "still there during the transfer?");
    }, boId);
    const arrived = await bo.page.waitForFunction(
      () => (window as unknown as Probe).__arrivals.chatDuringTransfer !== undefined,
      null,
      { timeout: WAIT_MS },
    );
    await arrived.dispose();
    expect(await bo.page.evaluate(() => (window as unknown as Probe).__arrivals.chatDuringTransfer)).toBe(true);

    const saved = join(bo.desktop, "big.bin");
    await list(bo).getByText(`saved to ${saved}`).waitFor({ timeout: BIG_MS });
    await list(ada)
      .locator("[data-file-id]")
      .filter({ hasText: "big.bin" })
      .getByText("done")
      .waitFor({ timeout: WAIT_MS });
    expect(await sha256(saved)).toBe(await sha256(big));
    // Only the file: no partial file is left beside it.
    expect(readdirSync(bo.desktop)).toEqual(["big.bin"]);
  }, 600_000);

  it("a folder offer lists its files, and a requested image arrives with its preview", async () => {
    const folder = join(data.path, "outbox", "holiday");
    mkdirSync(join(folder, "nested"), { recursive: true });
    writeFileSync(join(folder, "notes.txt"), "sea, sand, more sea\n");
    // A 1x1 PNG.
    const png = Buffer.from(
      "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
        "1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082",
      "hex",
    );
    writeFileSync(join(folder, "beach.png"), png);
    ada.answer([folder]);
    await ada.page.getByRole("button", { name: "Share a folder" }).click();

    const files = bo.page.getByRole("list", { name: "Files in holiday" });
    await files.waitFor({ timeout: WAIT_MS });
    await expect(files.getByRole("listitem").allInnerTexts()).resolves.toEqual([
      expect.stringContaining("beach.png"),
      expect.stringContaining("notes.txt"),
    ]);
    await files.getByRole("button", { name: "download beach.png" }).click();
    const card = list(bo).locator("[data-file-id]").filter({ hasText: "beach.png" }).last();
    await card.getByRole("button", { name: "accept" }).click({ timeout: WAIT_MS });
    await card.getByText(`saved to ${join(bo.desktop, "beach.png")}`).waitFor({ timeout: WAIT_MS });
    expect(readFileSync(join(bo.desktop, "beach.png"))).toEqual(png);

    const preview = card.getByRole("button", { name: "Transferred file preview" });
    await preview.waitFor({ timeout: WAIT_MS });
    await expect(preview.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).resolves.toBe(1);
    await screenshotThemes(bo.page, join(ROOT, "test-artifacts/e2e/files"), "folder-and-preview-bo");
    // The page reaches the image under its token, and nothing else of the folder.
    const src = (await preview.getAttribute("src"))!;
    const other = await bo.page.evaluate(async (src) => {
      const ok = await fetch(src);
      const guess = await fetch("/received/" + "0".repeat(64));
      return [ok.status, guess.status];
    }, src);
    expect(other).toEqual([200, 404]);
  }, 120_000);

  it("a file whose name is taken is saved beside it, never over it", async () => {
    const small = join(data.path, "outbox", "beach.png");
    writeFileSync(small, "not the same bytes");
    await sendAndAccept(ada, bo, small, "beach.png");
    await list(bo)
      .getByText(`saved to ${join(bo.desktop, "beach (1).png")}`)
      .waitFor({ timeout: WAIT_MS });
    expect(readFileSync(join(bo.desktop, "beach (1).png"), "utf8")).toBe("not the same bytes");
    expect(readFileSync(join(bo.desktop, "beach.png"))[0]).toBe(0x89);
  }, 60_000);

  it("closing the link mid-transfer turns both sides to error and leaves no partial file", async () => {
    const boId = bo.peerId;
    await sendAndAccept(ada, bo, big, "big.bin");
    await bo.page.waitForFunction(
      () => {
        const files = (window as unknown as Probe).__tarnwickSession!.feature("files") as {
          fileTransfers: Array<{ status: string; progress: number }>;
        };
        return files.fileTransfers.some((t) => t.status === "transferring" && t.progress > 0.02);
      },
      null,
      { timeout: WAIT_MS },
    );
    await ada.page.evaluate((boId) => (window as unknown as Probe).__tarnwickSession!.closeLink(boId, "test"), boId);
    for (const p of [ada, bo]) {
      const card = list(p).locator("[data-file-id]").filter({ hasText: "big.bin" }).last();
      await card.getByText("error", { exact: true }).waitFor({ timeout: WAIT_MS });
    }
    await expect
      .poll(() => readdirSync(bo.desktop).filter((n) => n.startsWith(".tarnwick-")), { timeout: WAIT_MS })
      .toEqual([]);
    expect(existsSync(join(bo.desktop, "big (1).bin"))).toBe(false);
  }, 120_000);
});
