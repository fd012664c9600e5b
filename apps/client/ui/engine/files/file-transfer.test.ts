import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandBridge } from "../core/bridge";
import { realTimers } from "../core/timers";
import { recordingLoggers } from "../testing/log-recorder";
import {
  CHUNK_SIZE,
  FileTransferError,
  FileTransferManager,
  INITIAL_HIGH_WATER_BYTES,
  MAX_HIGH_WATER_BYTES,
  MIN_HIGH_WATER_BYTES,
  QueueGauge,
  QUEUE_TARGET_MS,
  RATE_SETTLE_MS,
  MAX_DIR_FILES,
  MAX_FILE_SIZE,
  MAX_OFFER_CHARS_PER_PEER,
  MAX_OFFERS_PER_PEER,
  OFFER_TTL_MS,
  READ_BATCH_CHUNKS,
  STALL_TIMEOUT_MS,
  chunkTextLength,
  sanitizeFileName,
  type FileEntry,
  type PeerChannel,
} from "./file-transfer";
import { at } from "../testing/at";

const A = "a".repeat(64);
const B = "b".repeat(64);
const ME = "e".repeat(64);

/** A chunk text of the right length for chunk `i` of a file of `size` bytes. */
const text = (size: number, i: number) => "A".repeat(chunkTextLength(size, i));

/** The core as the manager calls it: a folder listing, chunk reads, part writes. */
class FakeCore implements CommandBridge {
  readonly calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  files: FileEntry[] = [];
  failWrites = false;
  finishes = 0;
  /** Answers as the host's bridge does: a failure is a rejection. */
  call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    return new Promise((resolve) => resolve(this.answer(command, args)));
  }
  private answer(command: string, args: Record<string, unknown>): unknown {
    switch (command) {
      case "list_directory":
        return this.files.filter((f) => f.path.slice(0, f.path.lastIndexOf("/")) === args.path);
      case "read_file_chunks": {
        const file = this.files.find((f) => f.path === args.path)!;
        const out: string[] = [];
        const first = (args.offset as number) / CHUNK_SIZE;
        for (let k = 0; k < (args.count as number); k++) {
          if ((first + k) * CHUNK_SIZE >= file.size) break;
          out.push(text(file.size, first + k));
        }
        return out;
      }
      case "write_file_part":
        if (this.failWrites) throw new Error("failed to write: No space left on device");
        return null;
      case "finish_file_part":
        this.finishes += 1;
        return { path: `/home/u/Desktop/${args.name as string}`, preview: null };
      case "discard_file_part":
        return null;
    }
    throw new Error(`unexpected ${command}`);
  }
  of(command: string) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

/** A link whose queue fills with what is sent and drains when told to. */
class FakeChannel implements PeerChannel {
  readonly sent: Array<Record<string, unknown>> = [];
  buffered = 0;
  open = true;
  private waiters: Array<(ok: boolean) => void> = [];
  send(t: string): boolean {
    if (!this.open) return false;
    this.sent.push(JSON.parse(t) as Record<string, unknown>);
    this.buffered += t.length;
    return true;
  }
  bufferedAmount() {
    return this.buffered;
  }
  waitForLow(): Promise<boolean> {
    return new Promise((r) => this.waiters.push(r));
  }
  drain() {
    this.buffered = 0;
    for (const w of this.waiters.splice(0)) w(true);
  }
  close() {
    this.open = false;
    for (const w of this.waiters.splice(0)) w(false);
  }
  ofType(type: string) {
    return this.sent.filter((m) => m.type === type);
  }
}

function setup() {
  const core = new FakeCore();
  const { sink, loggers } = recordingLoggers();
  const records: unknown[] = [];
  let changes = 0;
  let seed = 0;
  const mgr = new FileTransferManager({
    bridge: core,
    timers: realTimers,
    log: loggers.get("file"),
    randomBytes: (b) => b.fill(++seed % 256),
    identity: () => ({ public_key: ME, fingerprint: "eeeeee", display_name: "me" }),
    recordOffer: (o) => records.push(o),
    onChanged: () => (changes += 1),
  });
  const warnings = () => sink.texts("warn").map((t) => t.replace(/^\[file\] /, ""));
  return { core, mgr, sink, warnings, records, changes: () => changes };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

/** A receiver that has accepted `size` bytes as `fileId` from A. */
function accepted(size = 3 * CHUNK_SIZE - 5, fileId = "F1") {
  const s = setup();
  s.mgr.handleIncomingOffer(A, fileId, "report.pdf", size, "ann");
  s.mgr.acceptOffer(A, fileId, new FakeChannel());
  return { ...s, size, fileId };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("chunk checks, in order", () => {
  const size = 2 * CHUNK_SIZE - 10; // two chunks
  it.each([
    ["an unknown id", { fileId: "NOPE" }, "rejected chunk for unknown transfer NOPE"],
    ["another sender", { from: B }, null],
    ["120001 characters", { data: "A".repeat(120_001) }, "rejected oversized chunk data (120001 chars)"],
    ["totalChunks 3201", { totalChunks: 3201 }, "rejected invalid totalChunks (3201)"],
    ["an index equal to the total", { chunkIndex: 2 }, "rejected invalid chunk: index=2 total=2"],
    ["a negative index", { chunkIndex: -1 }, "rejected invalid chunk: index=-1 total=2"],
    ["a fractional index", { chunkIndex: 0.5 }, "rejected invalid chunk: index=0.5 total=2"],
    ["totalChunks 0", { totalChunks: 0, chunkIndex: 0 }, "rejected invalid chunk: index=0 total=0"],
    ["a total other than the accepted size's", { totalChunks: 3 }, "rejected chunk with mismatched totalChunks (3)"],
    ["a text too short for a full chunk", { data: "AAAA" }, "rejected chunk of the wrong size (4 chars)"],
  ])("drops a chunk with %s", async (_name, c: Record<string, unknown>, warning) => {
    const s = accepted(size);
    const ok = s.mgr.handleChunk(
      (c.from as string) ?? A,
      (c.fileId as string) ?? s.fileId,
      (c.chunkIndex as number) ?? 0,
      (c.totalChunks as number) ?? 2,
      (c.data as string) ?? text(size, 0),
    );
    await flush();
    expect(ok).toBe(false);
    expect(s.warnings()).toEqual(warning ? [warning] : []);
    expect(s.mgr.getTransfer(s.fileId)).toMatchObject({ status: "transferring", progress: 0 });
    expect(s.core.of("write_file_part")).toEqual([]);
  });

  it("drops a late chunk after a stall, and a chunk after completion, saving nothing twice", async () => {
    const s = accepted(size);
    expect(s.mgr.handleChunk(A, s.fileId, 0, 2, text(size, 0))).toBe(true);
    vi.advanceTimersByTime(STALL_TIMEOUT_MS);
    expect(s.mgr.getTransfer(s.fileId)?.status).toBe("error");
    expect(s.mgr.handleChunk(A, s.fileId, 1, 2, text(size, 1))).toBe(false);
    expect(s.warnings()).toContain(`ignored chunk for closed transfer ${s.fileId}`);
    await flush();
    expect(s.core.finishes).toBe(0);

    const t = accepted(size, "F2");
    t.mgr.handleChunk(A, "F2", 0, 2, text(size, 0));
    t.mgr.handleChunk(A, "F2", 1, 2, text(size, 1));
    await flush();
    expect(t.mgr.getTransfer("F2")).toMatchObject({ status: "complete", savedPath: "/home/u/Desktop/report.pdf" });
    expect(t.mgr.handleChunk(A, "F2", 1, 2, text(size, 1))).toBe(false);
    await flush();
    expect(t.core.finishes).toBe(1);
  });
});

describe("receiving", () => {
  it("writes chunks arriving in any order at their offsets and saves once, under the sanitised name", async () => {
    const s = setup();
    const size = 5 * CHUNK_SIZE + 1;
    s.mgr.handleIncomingOffer(A, "F", "../../secret/x.bin", size, "ann");
    expect(s.records).toHaveLength(1);
    s.mgr.acceptOffer(A, "F", new FakeChannel());
    for (const i of [4, 5, 0, 1, 2, 2, 3]) s.mgr.handleChunk(A, "F", i, 6, text(size, i));
    await flush();
    await flush();
    const writes = s.core.of("write_file_part");
    const written = writes.flatMap((w) => (w.chunks as string[]).map((_, k) => (w.offset as number) / CHUNK_SIZE + k));
    expect(written.sort()).toEqual([0, 1, 2, 3, 4, 5]);
    expect(new Set(writes.map((w) => w.partId)).size).toBe(1);
    expect(s.core.of("finish_file_part")).toEqual([{ partId: at(writes, 0).partId, name: "x.bin", size }]);
    expect(s.mgr.getTransfer("F")).toMatchObject({
      status: "complete",
      progress: 1,
      savedPath: "/home/u/Desktop/x.bin",
    });
  });

  it("a failed write ends the transfer in error and removes the partial file", async () => {
    const s = accepted();
    s.core.failWrites = true;
    s.mgr.handleChunk(A, s.fileId, 0, 3, text(s.size, 0));
    await flush();
    expect(s.mgr.getTransfer(s.fileId)).toMatchObject({ status: "error" });
    expect(s.mgr.getTransfer(s.fileId)?.error).toContain("No space left on device");
    expect(s.core.of("discard_file_part")).toHaveLength(1);
    expect(s.warnings()[0]).toMatch(/^save error:/);
  });

  it("stalls 60 s after the last chunk, not before", async () => {
    const s = accepted();
    vi.advanceTimersByTime(30_000);
    s.mgr.handleChunk(A, s.fileId, 0, 3, text(s.size, 0));
    vi.advanceTimersByTime(STALL_TIMEOUT_MS - 1);
    expect(s.mgr.getTransfer(s.fileId)?.status).toBe("transferring");
    vi.advanceTimersByTime(1);
    expect(s.mgr.getTransfer(s.fileId)).toMatchObject({ status: "error", error: "no data for 60 seconds" });
    expect(s.warnings()).toEqual([`transfer ${s.fileId} stalled — marking as error`]);
    await flush();
    expect(s.core.of("discard_file_part")).toHaveLength(1);
  });

  it("an accepted transfer whose sender never starts stalls too", () => {
    const s = accepted();
    vi.advanceTimersByTime(STALL_TIMEOUT_MS);
    expect(s.mgr.getTransfer(s.fileId)?.status).toBe("error");
  });

  it("an offer nobody accepts expires and cannot be accepted afterwards", () => {
    const s = setup();
    s.mgr.handleIncomingOffer(A, "F", "a.txt", 10, "ann");
    vi.advanceTimersByTime(OFFER_TTL_MS);
    expect(s.mgr.getOffers()).toEqual([]);
    expect(s.mgr.isExpiredOffer("F")).toBe(true);
    expect(() => s.mgr.acceptOffer(A, "F", new FakeChannel())).toThrow(FileTransferError);
    // The same id offered again is not listed again.
    s.mgr.handleIncomingOffer(A, "F", "a.txt", 10, "ann");
    expect(s.mgr.getOffers()).toEqual([]);
  });

  it("a peer's waiting offers are bounded in number and in the size of their names; others' are not", () => {
    const s = setup();
    for (let i = 0; i < MAX_OFFERS_PER_PEER + 1; i++) s.mgr.handleIncomingOffer(A, `F${i}`, "a.txt", 10, "ann");
    expect(s.mgr.getOffers()).toHaveLength(MAX_OFFERS_PER_PEER);
    expect(s.warnings()).toEqual([
      `rejected offer from ${A.slice(0, 8)}: ${MAX_OFFERS_PER_PEER} offers still wait for an answer`,
    ]);
    s.mgr.handleIncomingOffer(B, "G", "b.txt", 10, "bo");
    expect(s.mgr.getOffers()).toHaveLength(MAX_OFFERS_PER_PEER + 1);

    const t = setup();
    const files = Array.from({ length: 2000 }, (_, i) => ({ name: `${i}`.padStart(255, "x"), size: 1 }));
    for (let i = 0; i < 5; i++) t.mgr.handleIncomingDirOffer(A, `D${i}`, "dir", files);
    expect(t.mgr.getDirOffers().length).toBe(Math.floor(MAX_OFFER_CHARS_PER_PEER / (2000 * 255 + 3)));
  });

  it("only the offering peer can accept its offer; a closed link withdraws it", () => {
    const s = setup();
    s.mgr.handleIncomingOffer(A, "F", "a.txt", 10, "ann");
    expect(() => s.mgr.acceptOffer(B, "F", new FakeChannel())).toThrow("the offer is no longer available");
    s.mgr.markErrorForPeer(A);
    expect(s.mgr.getOffers()).toEqual([]);
  });

  it.each([
    ["../../x", "x"],
    ["a\\b", "b"],
    ["..", "_"],
    ["", "download"],
    ["a..b", "a_b"],
    ["dir/", "download"],
    [".", "download"],
    ["new\nline\u0000.txt", "new_line_.txt"],
    ["ü".repeat(150) + ".jpg", "ü".repeat(98) + ".jpg"],
  ])("saves a file offered as %j under %j", (offered, saved) => {
    expect(sanitizeFileName(offered)).toBe(saved);
  });
});

describe("in-flight limits", () => {
  function sender() {
    const s = setup();
    for (let i = 0; i < 8; i++) s.core.files.push({ name: `f${i}`, size: 1000, is_dir: false, path: `/d/f${i}` });
    s.core.files.push({ name: "big", size: MAX_FILE_SIZE, is_dir: false, path: "/d/big" });
    s.core.files.push({ name: "big2", size: MAX_FILE_SIZE, is_dir: false, path: "/d/big2" });
    s.core.files.push({ name: "huge", size: MAX_FILE_SIZE + 1, is_dir: false, path: "/d/huge" });
    s.core.files.push({ name: "one", size: 1, is_dir: false, path: "/d/one" });
    return s;
  }

  it("six open transfers pass, the seventh is refused with the reason", async () => {
    const s = sender();
    const ch = new FakeChannel();
    for (let i = 0; i < 6; i++) await s.mgr.sendOffer(A, `/d/f${i}`, ch);
    const seventh = s.mgr.sendOffer(A, "/d/f6", ch);
    await expect(seventh).rejects.toMatchObject({ code: "LIMITS" });
    await expect(seventh).rejects.toThrow(/6 transfers .* are open/);
    expect(s.warnings()).toEqual(["too many in-flight transfers — rejecting new send"]);
    expect(ch.ofType("file-offer")).toHaveLength(6);
    // Incoming offers and accepts count against the same limits.
    s.mgr.handleIncomingOffer(B, "X", "x", 10, "bo");
    expect(s.mgr.getOffers()).toEqual([]);
  });

  it("400 MiB open pass, one byte more is refused; 200 MiB + 1 is too large", async () => {
    const s = sender();
    const ch = new FakeChannel();
    await s.mgr.sendOffer(A, "/d/big", ch);
    await s.mgr.sendOffer(A, "/d/big2", ch);
    await expect(s.mgr.sendOffer(A, "/d/one", ch)).rejects.toMatchObject({ code: "LIMITS" });
    await expect(s.mgr.sendOffer(A, "/d/huge", ch)).rejects.toMatchObject({ code: "TOO_LARGE" });
    expect(s.warnings()).toContain("file too large to send (209715201 bytes)");
    // An accept at the limits leaves the offer listed.
    s.mgr.handleIncomingOffer(B, "X", "x", 1, "bo");
    expect(s.mgr.getOffers()).toEqual([]);
  });

  it("files requested from a folder offer count against the limits", async () => {
    const s = sender();
    const ch = new FakeChannel();
    const dirId = await s.mgr.sendDirOffer(A, "/d", ch);
    for (let i = 0; i < 7; i++) await s.mgr.handleFileRequest(A, dirId, `f${i}`, ch);
    expect(ch.ofType("file-offer")).toHaveLength(6);
    expect(s.mgr.getInflightTotals().count).toBe(6);
    expect(s.warnings()).toEqual(["too many in-flight transfers — rejecting request"]);
    await expect(s.mgr.sendOffer(A, "/d/f7", ch)).rejects.toMatchObject({ code: "LIMITS" });
  });

  it("an accept beyond the limits is refused and the offer stays", () => {
    const s = setup();
    for (let i = 0; i < 7; i++) s.mgr.handleIncomingOffer(A, `F${i}`, "a", 10, "ann");
    for (let i = 0; i < 6; i++) s.mgr.acceptOffer(A, `F${i}`, new FakeChannel());
    expect(() => s.mgr.acceptOffer(A, "F6", new FakeChannel())).toThrow(FileTransferError);
    expect(s.mgr.getOffers().map((o) => o.fileId)).toEqual(["F6"]);
  });
});

describe("sending", () => {
  const size = 40 * CHUNK_SIZE + 3;
  function offered() {
    const s = setup();
    s.core.files.push({ name: "movie.mkv", size, is_dir: false, path: "/v/movie.mkv" });
    const ch = new FakeChannel();
    return { ...s, ch };
  }

  it("pauses above the high-water mark and resumes when the link drains, in order", async () => {
    const s = offered();
    const fileId = await s.mgr.sendOffer(A, "/v/movie.mkv", s.ch);
    expect(s.records).toEqual([
      { senderPeerId: ME, senderName: "me", recipientPeerId: A, fileId, fileName: "movie.mkv", fileSize: size },
    ]);
    const done = s.mgr.handleAccept(A, fileId, s.ch);
    await flush();
    const perPause = Math.ceil(INITIAL_HIGH_WATER_BYTES / chunkTextLength(size, 0)) + 1;
    expect(s.ch.ofType("file-chunk").length).toBeLessThanOrEqual(perPause);
    expect(s.mgr.getTransfer(fileId)?.status).toBe("transferring");
    while (s.mgr.getTransfer(fileId)?.status === "transferring") {
      s.ch.drain();
      await flush();
    }
    await done;
    const chunks = s.ch.ofType("file-chunk");
    expect(chunks.map((c) => c.chunkIndex)).toEqual([...Array(41).keys()]);
    expect(new Set(chunks.map((c) => c.totalChunks))).toEqual(new Set([41]));
    expect(s.mgr.getTransfer(fileId)).toMatchObject({ status: "complete", progress: 1 });
    // Read several chunks per core call, not one.
    expect(s.core.of("read_file_chunks")).toHaveLength(Math.ceil(41 / READ_BATCH_CHUNKS));
  });

  it("a repeated accept, or one from another peer, starts no second send", async () => {
    const s = offered();
    const fileId = await s.mgr.sendOffer(A, "/v/movie.mkv", s.ch);
    await s.mgr.handleAccept(B, fileId, s.ch);
    expect(s.mgr.getTransfer(fileId)?.status).toBe("pending");
    const first = s.mgr.handleAccept(A, fileId, s.ch);
    await s.mgr.handleAccept(A, fileId, s.ch);
    while (s.mgr.getTransfer(fileId)?.status === "transferring") {
      s.ch.drain();
      await flush();
    }
    await first;
    expect(s.ch.ofType("file-chunk")).toHaveLength(41);
    expect(s.core.of("read_file_chunks")[0]).toMatchObject({ offset: 0 });
  });

  it("a link closing mid-transfer ends it in error", async () => {
    const s = offered();
    const fileId = await s.mgr.sendOffer(A, "/v/movie.mkv", s.ch);
    const done = s.mgr.handleAccept(A, fileId, s.ch);
    await flush();
    s.ch.close();
    await done;
    expect(s.mgr.getTransfer(fileId)).toMatchObject({
      status: "error",
      error: "the connection closed during the transfer",
    });
    expect(s.warnings()).toEqual(["data channel closed during transfer"]);
  });

  it("the session's close step fails the peer's open transfers on both sides", async () => {
    const s = offered();
    const fileId = await s.mgr.sendOffer(A, "/v/movie.mkv", s.ch);
    s.mgr.handleIncomingOffer(A, "IN", "x", 10, "ann");
    s.mgr.acceptOffer(A, "IN", s.ch);
    s.mgr.markErrorForPeer(A);
    expect(s.mgr.getTransfer(fileId)?.status).toBe("error");
    expect(s.mgr.getTransfer("IN")?.status).toBe("error");
    await s.mgr.handleAccept(A, fileId, s.ch);
    expect(s.ch.ofType("file-chunk")).toEqual([]);
  });

  it("an offer nobody accepts expires after 30 minutes and frees its place", async () => {
    const s = offered();
    const fileId = await s.mgr.sendOffer(A, "/v/movie.mkv", s.ch);
    vi.advanceTimersByTime(OFFER_TTL_MS);
    expect(s.mgr.getTransfer(fileId)).toMatchObject({ status: "error", error: "not accepted within 30 minutes" });
    expect(s.mgr.getInflightTotals().count).toBe(0);
    await s.mgr.handleAccept(A, fileId, s.ch);
    expect(s.ch.ofType("file-chunk")).toEqual([]);
  });

  it("a file that changed since the offer is not sent", async () => {
    const s = offered();
    const fileId = await s.mgr.sendOffer(A, "/v/movie.mkv", s.ch);
    at(s.core.files, 0).size = 10;
    await s.mgr.handleAccept(A, fileId, s.ch);
    expect(s.mgr.getTransfer(fileId)).toMatchObject({
      status: "error",
      error: "the file changed after it was offered",
    });
  });
});

describe("queue gauge", () => {
  it.each([
    ["a slow link (1 MB/s): the floor", 1000, MIN_HIGH_WATER_BYTES],
    ["a 10 MB/s link: 100 ms of it", 10_000, 1_000_000],
    ["a very fast link: the ceiling", 1_000_000, MAX_HIGH_WATER_BYTES],
  ])("%s", (_name, bytesPerMs, high) => {
    const gauge = new QueueGauge(0);
    gauge.sent(bytesPerMs * 1000 + 50_000);
    gauge.observe(1000, 50_000);
    expect(gauge.highWater).toBe(high);
    expect(gauge.lowWater).toBe(high >> 1);
  });

  it("learns nothing from the first moments, when the transport takes a burst at once", () => {
    const gauge = new QueueGauge(0);
    gauge.sent(4 << 20);
    gauge.observe(RATE_SETTLE_MS - 1, 0);
    expect(gauge.highWater).toBe(INITIAL_HIGH_WATER_BYTES);
    // Later, what left the queue over the whole time is the rate.
    gauge.sent(36 << 20);
    gauge.observe(2000, 2 << 20);
    expect(gauge.highWater).toBe(Math.round(((38 << 20) / 2000) * QUEUE_TARGET_MS));
  });
});

describe("folder offers", () => {
  it.each([
    [MAX_DIR_FILES, true],
    [MAX_DIR_FILES + 1, false],
  ])("%i files: listed %s", (count, listed) => {
    const s = setup();
    const files = Array.from({ length: count }, (_, i) => ({ name: `f${i}`, size: i }));
    s.mgr.handleIncomingDirOffer(A, "D", "photos", files);
    expect(s.mgr.getDirOffers()).toHaveLength(listed ? 1 : 0);
    if (!listed) expect(s.warnings()).toEqual([`rejected dir offer (${count} files)`]);
  });

  it("a request is answered with an offer only for a listed file, to the peer it was offered to", async () => {
    const s = setup();
    s.core.files.push({ name: "a.jpg", size: 5, is_dir: false, path: "/p/a.jpg" });
    s.core.files.push({ name: "sub", size: 0, is_dir: true, path: "/p/sub" });
    const ch = new FakeChannel();
    const dirId = await s.mgr.sendDirOffer(A, "/p", ch);
    expect(ch.ofType("dir-offer")).toEqual([
      { type: "dir-offer", dirId, dirName: "p", files: [{ name: "a.jpg", size: 5 }], v: 1 },
    ]);
    await s.mgr.handleFileRequest(B, dirId, "a.jpg", ch);
    await s.mgr.handleFileRequest(A, dirId, "sub", ch);
    await s.mgr.handleFileRequest(A, "other", "a.jpg", ch);
    expect(ch.ofType("file-offer")).toEqual([]);
    await s.mgr.handleFileRequest(A, dirId, "a.jpg", ch);
    expect(ch.ofType("file-offer")).toMatchObject([{ fileName: "a.jpg", fileSize: 5 }]);
    const fileId = at(ch.ofType("file-offer"), 0).fileId as string;
    expect(s.mgr.getTransfer(fileId)).toMatchObject({ direction: "send", status: "pending" });
  });

  it("a request goes to the peer that offered the folder", () => {
    const s = setup();
    s.mgr.handleIncomingDirOffer(A, "D", "photos", [{ name: "a.jpg", size: 5 }]);
    const ch = new FakeChannel();
    s.mgr.requestFromDir("D", "a.jpg", ch);
    expect(ch.sent).toEqual([{ type: "file-request", dirId: "D", fileName: "a.jpg", v: 1 }]);
    expect(() => s.mgr.requestFromDir("D", "b.jpg", ch)).toThrow(FileTransferError);
  });
});
