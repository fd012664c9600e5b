import { describe, expect, it, vi } from "vitest";
import { FakeCore, HIGH, LOW, THIRD, fakeClient, flush, useFakeNetwork } from "../testing/fake-peer";
import { FakeRelay } from "../testing/fake-relay";
import type { FakeDataChannel } from "../testing/fake-rtc";
import type { ConversationsModule } from "../compose/messaging";
import { CHUNK_SIZE } from "./file-transfer";
import type { FilesModule } from "./files-module";
import { at } from "../testing/at";

useFakeNetwork();

/**
 * A client with the session's default modules whose core also has a disk:
 * `files` to send from, part files and a desktop of saved files.
 */
function client(relay: FakeRelay, peerId: string, options: { linkToListed?: boolean } = {}) {
  const core = new FakeCore(peerId);
  const disk = new Map<string, Buffer>();
  const parts = new Map<string, Buffer>();
  const saved = new Map<string, Buffer>();
  const call = core.bridge.call.bind(core.bridge);
  core.bridge.call = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    switch (command) {
      case "list_directory":
        return [...disk].map(([path, bytes]) => ({ name: path.slice(3), size: bytes.length, is_dir: false, path }));
      case "read_file_chunks": {
        const bytes = disk.get(args.path as string)!;
        const out: string[] = [];
        for (let k = 0; k < (args.count as number); k++) {
          const at = (args.offset as number) + k * (args.chunkSize as number);
          if (at >= bytes.length) break;
          out.push(bytes.subarray(at, at + (args.chunkSize as number)).toString("base64"));
        }
        return out;
      }
      case "write_file_part": {
        let part = parts.get(args.partId as string) ?? Buffer.alloc(0);
        let at = args.offset as number;
        for (const text of args.chunks as string[]) {
          const bytes = Buffer.from(text, "base64");
          if (part.length < at + bytes.length)
            part = Buffer.concat([part, Buffer.alloc(at + bytes.length - part.length)]);
          bytes.copy(part, at);
          at += bytes.length;
        }
        parts.set(args.partId as string, part);
        return null;
      }
      case "finish_file_part": {
        const part = parts.get(args.partId as string)!;
        parts.delete(args.partId as string);
        if (part.length !== args.size) throw new Error("wrong size");
        saved.set(args.name as string, part);
        return { path: `/desktop/${args.name as string}`, preview: null };
      }
      case "discard_file_part":
        parts.delete(args.partId as string);
        return null;
    }
    return call(command, args);
  });
  const c = fakeClient(relay, core, undefined, options);
  return {
    ...c,
    disk,
    parts,
    saved,
    files: c.session.feature<FilesModule>("files")!,
    cache: c.session.feature<ConversationsModule>("conversations")!.cache,
  };
}

async function pair() {
  const relay = new FakeRelay();
  const low = client(relay, LOW);
  const high = client(relay, HIGH);
  await low.session.start();
  await high.session.start();
  await flush(100);
  return { low, high };
}

describe("files between two sessions", () => {
  it("an offer, accepted, arrives whole and both conversations hold its card", { timeout: 30_000 }, async () => {
    const { low, high } = await pair();
    const bytes = Buffer.from(Array.from({ length: 3 * CHUNK_SIZE + 17 }, (_, i) => (i * 7) % 256));
    low.disk.set("/d/notes.bin", bytes);
    const fileId = await low.files.sendFileOffer(HIGH, "/d/notes.bin");
    await flush(10);
    expect(high.files.fileOffers).toMatchObject([{ fileId, fileName: "notes.bin", fromPeerId: LOW }]);
    for (const side of [low, high]) {
      const peer = side === low ? HIGH : LOW;
      expect(side.cache.conversationMessages(side.core.peerId, peer).map((m) => m.messageType)).toEqual(["file-offer"]);
    }
    high.files.acceptFileOffer(LOW, fileId);
    await flush(100);
    expect(high.saved.get("notes.bin")).toEqual(bytes);
    expect(high.files.fileTransfers).toMatchObject([{ fileId, status: "complete", savedPath: "/desktop/notes.bin" }]);
    expect(low.files.fileTransfers).toMatchObject([{ fileId, status: "complete", direction: "send" }]);
  });

  it(
    "a folder offer, a request from it, and the link closing mid-transfer on both sides",
    { timeout: 30_000 },
    async () => {
      const { low, high } = await pair();
      low.disk.set("/d/a.txt", Buffer.from("a"));
      low.disk.set("/d/big.bin", Buffer.alloc(40 * CHUNK_SIZE, 1));
      await low.files.sendDirOffer(HIGH, "/d");
      await flush(10);
      const dir = at(high.files.dirOffers, 0);
      expect(dir).toMatchObject({ dirName: "d", fromPeerId: LOW });
      expect(dir.files.map((f) => f.name).sort()).toEqual(["a.txt", "big.bin"]);
      high.files.requestFileFromDir(dir.dirId, "big.bin");
      await flush(10);
      const offer = at(high.files.fileOffers, 0);
      expect(offer).toMatchObject({ fileName: "big.bin", fileSize: 40 * CHUNK_SIZE });
      // The sender's queue stays full: it sends what fits and waits for the link.
      const channel = low.session.connMgr.get(HIGH)!.dataChannel as FakeDataChannel;
      channel.bufferedAmount = 64 << 20;
      high.files.acceptFileOffer(LOW, offer.fileId);
      await flush(10);
      expect(low.files.fileTransfers.find((t) => t.fileId === offer.fileId)?.status).toBe("transferring");
      low.session.closeLink(HIGH, "test");
      await flush(100);
      expect(low.files.fileTransfers.find((t) => t.fileId === offer.fileId)?.status).toBe("error");
      expect(high.files.fileTransfers.find((t) => t.fileId === offer.fileId)?.status).toBe("error");
      expect(high.saved.size).toBe(0);
      expect(high.parts.size).toBe(0);
    },
  );
});

describe("a transfer and the link cap", () => {
  it("keeps its link when room is made for another: the idle one goes, though used more recently", async () => {
    const relay = new FakeRelay();
    const low = client(relay, LOW);
    low.prefs.set("tarnwick:max-links", "2");
    const high = client(relay, HIGH);
    const third = client(relay, THIRD);
    const fourth = client(relay, "9".repeat(64), { linkToListed: false });
    for (const c of [low, high, third]) await c.session.start();
    await flush(100);
    expect([...low.session.state.connectedPeerIds].sort()).toEqual([HIGH, THIRD].sort());
    low.disk.set("/d/notes.bin", Buffer.alloc(3 * CHUNK_SIZE, 7));
    const fileId = await low.files.sendFileOffer(HIGH, "/d/notes.bin");
    await fourth.session.start();
    await flush(5000);
    // Low has no room for the newcomer it would link with while there is some.
    expect([...low.session.state.connectedPeerIds].sort()).toEqual([HIGH, THIRD].sort());
    // The idle link carries something after the transfer's did.
    expect(low.session.sendTo(THIRD, JSON.stringify({ type: "typing", v: 1, isTyping: false }))).toBe(true);
    await flush(10);
    low.session.conversationOpened("9".repeat(64));
    await flush(100);
    expect([...low.session.state.connectedPeerIds].sort()).toEqual([HIGH, "9".repeat(64)].sort());
    high.files.acceptFileOffer(LOW, fileId);
    await flush(100);
    expect(low.files.fileTransfers).toMatchObject([{ fileId, status: "complete" }]);
  });
});
