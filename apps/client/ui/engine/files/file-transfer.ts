import type { CommandBridge, IdentityInfo } from "../core/bridge";
import { TarnwickError } from "../core/errors";
import type { Logger } from "../core/logger";
import { newUlid, uuidV4, type RandomBytes } from "../core/random";
import type { TimerHandle, Timers } from "../core/timers";
import { MAX_DIR_OFFER_FILES } from "../messaging/envelope";
import { dirOfferFrame, fileAcceptFrame, fileChunkFrame, fileOfferFrame, fileRequestFrame } from "./file-frames";

export const CHUNK_SIZE = 65_536;
export const MAX_FILE_SIZE = 209_715_200;
export const MAX_CHUNKS = Math.ceil(MAX_FILE_SIZE / CHUNK_SIZE);
export const MAX_INFLIGHT_TRANSFERS = 6;
export const MAX_INFLIGHT_BYTES = 419_430_400;
export const MAX_DIR_FILES = MAX_DIR_OFFER_FILES;
export const MAX_CHUNK_DATA_CHARS = 120_000;
export const STALL_TIMEOUT_MS = 60_000;
/**
 * What one peer's offers waiting for an answer may hold: the names of its
 * files and folders, in characters, and how many offers. Offers are kept in
 * memory and drawn in the conversation; past this a peer's new offers are
 * refused until the user answers or they expire.
 */
export const MAX_OFFER_CHARS_PER_PEER = 1 << 20;
export const MAX_OFFERS_PER_PEER = 200;
/** Expired offer ids remembered, so that they are not listed again. */
const MAX_EXPIRED_OFFER_IDS = 10_000;
/** An offer nobody accepted is withdrawn after this long, on both sides. */
export const OFFER_TTL_MS = 30 * 60_000;

/**
 * Flow control of a sending loop: it sends while the link's queue holds less
 * than a high-water mark and then waits for "bufferedamountlow" at half of
 * it. Chromium fails a send and closes the channel once 16 MiB wait in its
 * queue (https://issues.chromium.org/issues/40087233), and a chat message
 * sent during a transfer waits behind whatever file data is queued, so the
 * mark follows the link's rate: about QUEUE_TARGET_MS of data, between
 * MIN_HIGH_WATER_BYTES and MAX_HIGH_WATER_BYTES.
 *
 * The rate is what left the queue since the transfer began, over the time
 * it took. The drain of one wait says little: the page hears of it in
 * bursts, and at the start the transport takes a window's worth at once,
 * which once made a wait-by-wait estimate queue megabytes (seconds of data)
 * ahead of any chat message. The page also hears of the drain late, so the
 * low-water mark keeps half the queue in hand: at a quarter, the link ran dry
 * before the loop woke in most waits on a loaded machine.
 */
export const QUEUE_TARGET_MS = 100;
export const MIN_HIGH_WATER_BYTES = 128 << 10;
export const MAX_HIGH_WATER_BYTES = 4 << 20;
export const INITIAL_HIGH_WATER_BYTES = 256 << 10;
/** The rate is not trusted before the transfer has run this long. */
export const RATE_SETTLE_MS = 250;

/** Keeps a link's queue at about QUEUE_TARGET_MS of data, at the rate the transfer has seen. */
export class QueueGauge {
  private sentBytes = 0;
  highWater = INITIAL_HIGH_WATER_BYTES;

  constructor(private readonly startedAt: number) {}

  get lowWater(): number {
    return this.highWater >> 1;
  }

  /** `bytes` were handed to the link. */
  sent(bytes: number): void {
    this.sentBytes += bytes;
  }

  /** At `now`, `queued` of the bytes sent still wait in the link's queue. */
  observe(now: number, queued: number): void {
    const elapsed = now - this.startedAt;
    if (elapsed < RATE_SETTLE_MS) return;
    const bytesPerMs = Math.max(0, this.sentBytes - queued) / elapsed;
    this.highWater = Math.round(
      Math.min(MAX_HIGH_WATER_BYTES, Math.max(MIN_HIGH_WATER_BYTES, bytesPerMs * QUEUE_TARGET_MS)),
    );
  }
}

/**
 * Chunks the sender reads per core call, and the receiver writes per call at
 * most. Handing a write's text to the host holds the page for as long as it
 * takes, and a chat message that arrives meanwhile waits: a write stays small.
 */
export const READ_BATCH_CHUNKS = 8;
export const WRITE_BATCH_CHUNKS = 4;

export const FileCommand = {
  ListDirectory: "list_directory",
  ReadFileChunks: "read_file_chunks",
  WriteFilePart: "write_file_part",
  FinishFilePart: "finish_file_part",
  DiscardFilePart: "discard_file_part",
} as const;

export type TransferDirection = "send" | "receive";

/**
 * - "pending": offered (send side), waiting for the peer's accept.
 * - "transferring": accepted; chunks are moving.
 * - "complete": every chunk sent (send side) or the file saved (receive side).
 * - "error": failed, expired or cut off; `error` says why. Final.
 */
export type TransferStatus = "pending" | "transferring" | "complete" | "error";

export interface Transfer {
  fileId: string;
  fileName: string;
  fileSize: number;
  peerId: string;
  direction: TransferDirection;
  /** 0 to 1. */
  progress: number;
  status: TransferStatus;
  /** Send side: the local source. Receive side: where the file was saved, once complete. */
  savedPath?: string;
  /** Receive side: the page path of a received image's preview. */
  previewUrl?: string;
  /** Why the transfer failed, for the user. */
  error?: string;
}

export interface IncomingOffer {
  fileId: string;
  fileName: string;
  fileSize: number;
  fromPeerId: string;
}

export interface DirFile {
  name: string;
  size: number;
}

export interface DirOffer {
  dirId: string;
  dirName: string;
  files: DirFile[];
  fromPeerId: string;
}

/** A directory this side offered. */
export interface SentDirOffer {
  dirId: string;
  dirName: string;
  fileCount: number;
  peerId: string;
}

export interface FileEntry {
  name: string;
  size: number;
  is_dir: boolean;
  path: string;
}

/** One peer's link as a sending loop uses it. */
export interface PeerChannel {
  /** Sends one text; false when the link is not open. */
  send(text: string): boolean;
  /** Bytes waiting in the link's queue. */
  bufferedAmount(): number;
  /** Resolves true once at most `lowWater` bytes wait, false if the link ends first. */
  waitForLow(lowWater: number): Promise<boolean>;
}

export type FileTransferErrorCode =
  "TOO_LARGE" | "LIMITS" | "NOT_FOUND" | "NO_LINK" | "TOO_MANY_FILES" | "UNKNOWN_OFFER";

/** A transfer that did not start, with the reason in words for the user. */
export class FileTransferError extends TarnwickError {
  constructor(code: FileTransferErrorCode, message: string, options?: { cause?: unknown }) {
    super(code, message, options);
  }
}

export interface FileTransferDeps {
  bridge: CommandBridge;
  timers: Timers;
  /** Area "file". */
  log: Logger;
  randomBytes: RandomBytes;
  identity(): IdentityInfo | null;
  /** Adds the conversation record of an offer (a "file-offer" message). */
  recordOffer?(
    offer: { senderPeerId: string; senderName: string; recipientPeerId: string } & Omit<IncomingOffer, "fromPeerId">,
  ): void;
  onChanged(): void;
}

/** Expected Base64 length of chunk `index` of a file of `size` bytes. */
export function chunkTextLength(size: number, index: number): number {
  const bytes = Math.min(CHUNK_SIZE, size - index * CHUNK_SIZE);
  return Math.ceil(bytes / 3) * 4;
}

/**
 * The name a received file is saved under: the part after the last slash or
 * backslash, every ".." replaced by "_", control characters replaced by "_",
 * cut to 200 bytes of UTF-8 keeping the extension; "download" when nothing
 * is left.
 */
export function sanitizeFileName(name: string): string {
  let base = name.slice(Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\")) + 1);
  base = base.replaceAll("..", "_").replace(/[\u0000-\u001f\u007f]/g, "_");
  if (base === "" || base === ".") return "download";
  const encoder = new TextEncoder();
  if (encoder.encode(base).length <= 200) return base;
  const dot = base.lastIndexOf(".");
  const ext = dot > 0 && base.length - dot <= 16 ? base.slice(dot) : "";
  const stem = [...base.slice(0, base.length - ext.length)];
  while (stem.length > 0 && encoder.encode(stem.join("") + ext).length > 200) stem.pop();
  return stem.join("") + ext;
}

/** The text after the last "/" of a path (the whole text if none). */
export function lastPart(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

function dirOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at <= 0 ? (at === 0 ? "/" : "") : path.slice(0, at);
}

interface Outgoing {
  path: string;
  peerId: string;
  expiry: TimerHandle | null;
}

interface Receiving {
  partId: string;
  total: number;
  got: Uint8Array;
  count: number;
  /** Chunk texts waiting to be written, by index. */
  queue: Map<number, string>;
  writing: boolean;
  finishing: boolean;
}

const MiB = 1024 * 1024;

/**
 * Both sides of file transfer with every peer. Senders stream chunks as fast
 * as the link drains them; receivers write each chunk to a part file in the
 * receiving folder as it arrives and move it to a free name at the end, so a
 * large file never sits in memory whole.
 */
export class FileTransferManager {
  private readonly transfers = new Map<string, Transfer>();
  private offers: IncomingOffer[] = [];
  private readonly dirOffersList: DirOffer[] = [];
  private readonly sentDirOffers: SentDirOffer[] = [];
  private readonly expiredOfferIds = new Set<string>();
  private readonly offerTimers = new Map<string, TimerHandle>();
  private readonly pendingPaths = new Map<string, Outgoing>();
  private readonly dirPaths = new Map<string, { peerId: string; files: Map<string, string> }>();
  private readonly receiving = new Map<string, Receiving>();
  private readonly stallTimers = new Map<string, TimerHandle>();
  private disposed = false;

  constructor(private readonly deps: FileTransferDeps) {}

  getTransfers(): Transfer[] {
    return [...this.transfers.values()].map((t) => ({ ...t }));
  }
  getTransfer(fileId: string): Transfer | undefined {
    const t = this.transfers.get(fileId);
    return t ? { ...t } : undefined;
  }
  getOffers(): IncomingOffer[] {
    return this.offers.map((o) => ({ ...o }));
  }
  getDirOffers(): DirOffer[] {
    return this.dirOffersList.map((d) => ({ ...d, files: [...d.files] }));
  }
  getSentDirOffers(): SentDirOffer[] {
    return this.sentDirOffers.map((d) => ({ ...d }));
  }
  /** An incoming offer that was withdrawn because nobody accepted it in time. */
  isExpiredOffer(fileId: string): boolean {
    return this.expiredOfferIds.has(fileId);
  }

  getInflightTotals(): { count: number; bytes: number } {
    let count = 0;
    let bytes = 0;
    for (const t of this.transfers.values()) {
      if (t.status === "complete" || t.status === "error") continue;
      count += 1;
      bytes += t.fileSize;
    }
    return { count, bytes };
  }

  /** Whether a transfer with the peer is still running (or waits to start). */
  hasOpenTransfer(peerId: string): boolean {
    for (const t of this.transfers.values()) {
      if (t.peerId === peerId && t.status !== "complete" && t.status !== "error") return true;
    }
    return false;
  }

  withinInflightLimits(size: number): boolean {
    const { count, bytes } = this.getInflightTotals();
    return count + 1 <= MAX_INFLIGHT_TRANSFERS && bytes + size <= MAX_INFLIGHT_BYTES;
  }

  private limitsError(): FileTransferError {
    const { count, bytes } = this.getInflightTotals();
    return new FileTransferError(
      "LIMITS",
      `${count} transfers (${Math.round(bytes / MiB)} MiB) are open; at most ${MAX_INFLIGHT_TRANSFERS} and ` +
        `${MAX_INFLIGHT_BYTES / MiB} MiB may be — wait for one to finish`,
    );
  }

  updateTransfer(fileId: string, changes: Partial<Transfer>, notify = true): void {
    const t = this.transfers.get(fileId);
    if (!t) return;
    Object.assign(t, changes);
    if (notify) this.deps.onChanged();
  }

  /** Ends a transfer as failed, with the reason shown to the user. */
  private fail(fileId: string, reason: string): void {
    const t = this.transfers.get(fileId);
    if (!t || t.status === "complete" || t.status === "error") return;
    this.stopStallTimer(fileId);
    this.dropReceiving(fileId);
    const out = this.pendingPaths.get(fileId);
    if (out?.expiry) this.deps.timers.clearTimeout(out.expiry);
    this.pendingPaths.delete(fileId);
    this.updateTransfer(fileId, { status: "error", error: reason });
  }

  private async listEntry(path: string): Promise<FileEntry | undefined> {
    const entries = (await this.deps.bridge.call(FileCommand.ListDirectory, { path: dirOf(path) })) as FileEntry[];
    return entries.find((e) => e.path === path && !e.is_dir);
  }

  // ---- sending side ---------------------------------------------------------

  /**
   * Offers one local file to `peerId`; resolves with its file id. Refused
   * with a `FileTransferError` saying why (too large, limits reached, not
   * readable, peer offline).
   */
  async sendOffer(peerId: string, path: string, channel: PeerChannel | null): Promise<string> {
    const { log } = this.deps;
    try {
      if (!channel) throw new FileTransferError("NO_LINK", "the peer is not connected");
      const entry = await this.listEntry(path);
      if (!entry) throw new FileTransferError("NOT_FOUND", `${lastPart(path)} cannot be read (hidden or gone)`);
      if (entry.size > MAX_FILE_SIZE) {
        log.warn(`file too large to send (${entry.size} bytes)`);
        throw new FileTransferError("TOO_LARGE", `${entry.name} is larger than 200 MiB`);
      }
      if (!this.withinInflightLimits(entry.size)) {
        log.warn("too many in-flight transfers — rejecting new send");
        throw this.limitsError();
      }
      const fileId = newUlid(this.deps.timers.now(), this.deps.randomBytes);
      this.addOutgoing(fileId, peerId, path, entry);
      channel.send(fileOfferFrame.encode({ fileId, fileName: entry.name, fileSize: entry.size }));
      const identity = this.deps.identity();
      if (identity) {
        this.deps.recordOffer?.({
          senderPeerId: identity.public_key,
          senderName: identity.display_name ?? "",
          recipientPeerId: peerId,
          fileId,
          fileName: entry.name,
          fileSize: entry.size,
        });
      }
      return fileId;
    } catch (err) {
      if (!(err instanceof FileTransferError)) log.error("sendFileOffer failed:", err);
      throw err;
    }
  }

  private addOutgoing(fileId: string, peerId: string, path: string, entry: FileEntry): void {
    const expiry = this.deps.timers.setTimeout(() => {
      this.deps.log.warn(`offer ${fileId} expired — not accepted in time`);
      this.fail(fileId, "not accepted within 30 minutes");
    }, OFFER_TTL_MS);
    this.pendingPaths.set(fileId, { path, peerId, expiry });
    this.transfers.set(fileId, {
      fileId,
      fileName: entry.name,
      fileSize: entry.size,
      peerId,
      direction: "send",
      progress: 0,
      status: "pending",
      savedPath: path,
    });
    this.deps.onChanged();
  }

  /** Streams an offered file once its peer accepts; a repeated accept starts nothing. */
  async handleAccept(peerId: string, fileId: string, channel: PeerChannel | null): Promise<void> {
    const out = this.pendingPaths.get(fileId);
    const record = this.transfers.get(fileId);
    if (!out || out.peerId !== peerId || !record || record.status !== "pending") return;
    // Forgotten at once: an accept that arrives again finds nothing to start.
    this.pendingPaths.delete(fileId);
    if (out.expiry) this.deps.timers.clearTimeout(out.expiry);
    this.updateTransfer(fileId, { status: "transferring" });
    const { log, bridge } = this.deps;
    try {
      if (!channel) throw new Error("no open link");
      const entry = await this.listEntry(out.path);
      if (!entry) {
        this.fail(fileId, "the file is no longer there");
        return;
      }
      if (entry.size !== record.fileSize) {
        this.fail(fileId, "the file changed after it was offered");
        return;
      }
      if (entry.size > MAX_FILE_SIZE) {
        log.warn(`file too large to send (${entry.size} bytes)`);
        this.fail(fileId, "larger than 200 MiB");
        return;
      }
      const n = Math.ceil(entry.size / CHUNK_SIZE);
      if (n > MAX_CHUNKS) {
        log.warn(`too many chunks (${n})`);
        this.fail(fileId, "too many chunks");
        return;
      }
      const read = (first: number): Promise<string[]> =>
        bridge.call(FileCommand.ReadFileChunks, {
          path: out.path,
          offset: first * CHUNK_SIZE,
          chunkSize: CHUNK_SIZE,
          count: Math.min(READ_BATCH_CHUNKS, n - first),
        }) as Promise<string[]>;
      let next: Promise<string[]> | null = n > 0 ? read(0) : null;
      let shownPercent = 0;
      const gauge = new QueueGauge(this.deps.timers.now());
      for (let first = 0; first < n; first += READ_BATCH_CHUNKS) {
        const texts = await next!;
        // The next batch is read while this one goes out.
        next = first + READ_BATCH_CHUNKS < n ? read(first + READ_BATCH_CHUNKS) : null;
        next?.catch(() => {});
        const expected = Math.min(READ_BATCH_CHUNKS, n - first);
        for (let k = 0; k < expected; k++) {
          const i = first + k;
          if (this.transfers.get(fileId)?.status !== "transferring") return;
          const data = texts[k];
          if (typeof data !== "string" || data.length !== chunkTextLength(entry.size, i)) {
            this.fail(fileId, "the file changed while it was being sent");
            return;
          }
          gauge.observe(this.deps.timers.now(), channel.bufferedAmount());
          if (channel.bufferedAmount() > gauge.highWater) {
            if (!(await channel.waitForLow(gauge.lowWater))) {
              log.warn("data channel closed during transfer");
              this.fail(fileId, "the connection closed during the transfer");
              return;
            }
          }
          if (this.transfers.get(fileId)?.status !== "transferring") return;
          const frame = fileChunkFrame.encode({ fileId, chunkIndex: i, totalChunks: n, data });
          gauge.sent(frame.length);
          if (!channel.send(frame)) {
            log.warn("data channel closed during transfer");
            this.fail(fileId, "the connection closed during the transfer");
            return;
          }
          const progress = (i + 1) / n;
          const percent = Math.floor(progress * 100);
          this.updateTransfer(fileId, { progress }, percent !== shownPercent);
          shownPercent = percent;
        }
      }
      this.updateTransfer(fileId, { status: "complete", progress: 1 });
    } catch (err) {
      log.warn("send error:", err);
      this.fail(fileId, err instanceof Error ? err.message : String(err));
    }
  }

  /** Offers a folder's files (not its sub-folders) to `peerId`; resolves with the offer's id. */
  async sendDirOffer(peerId: string, dirPath: string, channel: PeerChannel | null): Promise<string> {
    if (!channel) throw new FileTransferError("NO_LINK", "the peer is not connected");
    const entries = (await this.deps.bridge.call(FileCommand.ListDirectory, { path: dirPath })) as FileEntry[];
    const files = entries.filter((e) => !e.is_dir);
    if (files.length > MAX_DIR_FILES) {
      this.deps.log.warn(`dir offer too large (${files.length} files)`);
      throw new FileTransferError("TOO_MANY_FILES", `${lastPart(dirPath)} holds more than ${MAX_DIR_FILES} files`);
    }
    const dirId = uuidV4(this.deps.randomBytes);
    const paths = new Map<string, string>();
    for (const f of files) paths.set(f.name, f.path);
    this.dirPaths.set(dirId, { peerId, files: paths });
    const dirName = lastPart(dirPath.replace(/\/+$/, "")) || dirPath;
    channel.send(dirOfferFrame.encode({ dirId, dirName, files: files.map((f) => ({ name: f.name, size: f.size })) }));
    this.sentDirOffers.push({ dirId, dirName, fileCount: files.length, peerId });
    this.deps.onChanged();
    return dirId;
  }

  /** Offers a file of a directory offered to `peerId`, which asked for it. */
  async handleFileRequest(peerId: string, dirId: string, fileName: string, channel: PeerChannel | null): Promise<void> {
    const dir = this.dirPaths.get(dirId);
    const path = dir?.peerId === peerId ? dir.files.get(fileName) : undefined;
    if (!path || !channel) return;
    const { log } = this.deps;
    try {
      const entry = await this.listEntry(path);
      if (!entry) return;
      if (entry.size > MAX_FILE_SIZE) {
        log.warn(`requested file too large (${entry.size} bytes)`);
        return;
      }
      // A requested file counts against the limits like any transfer.
      if (!this.withinInflightLimits(entry.size)) {
        log.warn("too many in-flight transfers — rejecting request");
        return;
      }
      const fileId = uuidV4(this.deps.randomBytes);
      this.addOutgoing(fileId, peerId, path, entry);
      channel.send(fileOfferFrame.encode({ fileId, fileName: entry.name, fileSize: entry.size }));
    } catch (err) {
      log.warn("send error:", err);
    }
  }

  // ---- receiving side ---------------------------------------------------------

  handleIncomingOffer(peerId: string, fileId: string, fileName: string, fileSize: number, peerName: string): void {
    const { log } = this.deps;
    if (fileSize > MAX_FILE_SIZE) {
      log.warn(`rejected incoming file offer (${fileSize} bytes)`);
      return;
    }
    if (!this.withinInflightLimits(fileSize)) {
      log.warn("too many in-flight transfers — rejecting offer");
      return;
    }
    if (!this.roomForOffer(peerId, fileName.length)) return;
    // An id already known (listed, transferring or done) is not offered again.
    if (
      this.transfers.has(fileId) ||
      this.offers.some((o) => o.fileId === fileId) ||
      this.expiredOfferIds.has(fileId)
    ) {
      return;
    }
    this.offers.push({ fileId, fileName, fileSize, fromPeerId: peerId });
    this.offerTimers.set(
      fileId,
      this.deps.timers.setTimeout(() => {
        this.offerTimers.delete(fileId);
        if (!this.offers.some((o) => o.fileId === fileId)) return;
        this.offers = this.offers.filter((o) => o.fileId !== fileId);
        this.expiredOfferIds.add(fileId);
        for (const old of this.expiredOfferIds) {
          if (this.expiredOfferIds.size <= MAX_EXPIRED_OFFER_IDS) break;
          this.expiredOfferIds.delete(old);
        }
        this.deps.onChanged();
      }, OFFER_TTL_MS),
    );
    const identity = this.deps.identity();
    if (identity) {
      this.deps.recordOffer?.({
        senderPeerId: peerId,
        senderName: peerName,
        recipientPeerId: identity.public_key,
        fileId,
        fileName,
        fileSize,
      });
    }
    this.deps.onChanged();
  }

  /** Whether the peer's waiting offers have room for one more of `chars` characters of names; warns when not. */
  private roomForOffer(peerId: string, chars: number): boolean {
    let count = 0;
    let held = 0;
    for (const o of this.offers) {
      if (o.fromPeerId !== peerId) continue;
      count += 1;
      held += o.fileName.length;
    }
    for (const d of this.dirOffersList) {
      if (d.fromPeerId !== peerId) continue;
      count += 1;
      held += d.files.reduce((n, f) => n + f.name.length, d.dirName.length);
    }
    if (count < MAX_OFFERS_PER_PEER && held + chars <= MAX_OFFER_CHARS_PER_PEER) return true;
    this.deps.log.warn(`rejected offer from ${peerId.slice(0, 8)}: ${count} offers still wait for an answer`);
    return false;
  }

  handleIncomingDirOffer(peerId: string, dirId: string, dirName: string, files: DirFile[]): void {
    if (files.length > MAX_DIR_FILES) {
      this.deps.log.warn(`rejected dir offer (${files.length} files)`);
      return;
    }
    if (this.dirOffersList.some((d) => d.dirId === dirId)) return;
    if (
      !this.roomForOffer(
        peerId,
        files.reduce((n, f) => n + f.name.length, dirName.length),
      )
    )
      return;
    this.dirOffersList.push({
      dirId,
      dirName,
      files: files.map((f) => ({ name: f.name, size: f.size })),
      fromPeerId: peerId,
    });
    this.deps.onChanged();
  }

  /**
   * Accepts a listed offer from `peerId`. Refused with a `FileTransferError`
   * when the limits are reached (the offer stays listed).
   */
  acceptOffer(peerId: string, fileId: string, channel: PeerChannel | null): void {
    const offer = this.offers.find((o) => o.fileId === fileId && o.fromPeerId === peerId);
    if (!offer) throw new FileTransferError("UNKNOWN_OFFER", "the offer is no longer available");
    const { log } = this.deps;
    if (offer.fileSize > MAX_FILE_SIZE) {
      log.warn(`rejected file offer (${offer.fileSize} bytes)`);
      this.removeOffer(fileId);
      this.deps.onChanged();
      throw new FileTransferError("TOO_LARGE", `${offer.fileName} is larger than 200 MiB`);
    }
    if (!channel) throw new FileTransferError("NO_LINK", "the peer is not connected");
    if (!this.withinInflightLimits(offer.fileSize)) {
      log.warn("too many in-flight transfers — rejecting accept");
      throw this.limitsError();
    }
    const partBytes = new Uint8Array(16);
    this.deps.randomBytes(partBytes);
    this.receiving.set(fileId, {
      partId: [...partBytes].map((b) => b.toString(16).padStart(2, "0")).join(""),
      total: Math.ceil(offer.fileSize / CHUNK_SIZE),
      got: new Uint8Array(Math.ceil(offer.fileSize / CHUNK_SIZE)),
      count: 0,
      queue: new Map(),
      writing: false,
      finishing: false,
    });
    this.transfers.set(fileId, {
      fileId,
      fileName: offer.fileName,
      fileSize: offer.fileSize,
      peerId,
      direction: "receive",
      progress: 0,
      status: "transferring",
    });
    this.removeOffer(fileId);
    // An accepted transfer whose sender never starts fails like a stalled one.
    this.resetStallTimer(fileId);
    this.deps.onChanged();
    channel.send(fileAcceptFrame.encode({ fileId }));
  }

  private removeOffer(fileId: string): void {
    this.offers = this.offers.filter((o) => o.fileId !== fileId);
    const timer = this.offerTimers.get(fileId);
    if (timer !== undefined) this.deps.timers.clearTimeout(timer);
    this.offerTimers.delete(fileId);
  }

  /** Asks for one file of a directory offer; the answer is an ordinary file offer. */
  requestFromDir(dirId: string, fileName: string, channel: PeerChannel | null): void {
    const dir = this.dirOffersList.find((d) => d.dirId === dirId);
    if (!dir || !dir.files.some((f) => f.name === fileName)) {
      throw new FileTransferError("UNKNOWN_OFFER", "no such file in the offered directory");
    }
    if (!channel) throw new FileTransferError("NO_LINK", "the peer is not connected");
    channel.send(fileRequestFrame.encode({ dirId, fileName }));
  }

  /**
   * Takes one chunk of an accepted transfer. Checks, in order: a receiving
   * transfer of that id from that peer; the text's length; `totalChunks`;
   * the index; that the transfer is still open; that `totalChunks` and the
   * text's length fit the accepted size. Returns whether it was taken.
   */
  handleChunk(peerId: string, fileId: string, chunkIndex: number, totalChunks: number, data: string): boolean {
    const { log } = this.deps;
    const record = this.transfers.get(fileId);
    if (!record || record.direction !== "receive") {
      log.warn(`rejected chunk for unknown transfer ${fileId}`);
      return false;
    }
    if (record.peerId !== peerId) return false;
    if (data.length > MAX_CHUNK_DATA_CHARS) {
      log.warn(`rejected oversized chunk data (${data.length} chars)`);
      return false;
    }
    if (totalChunks > MAX_CHUNKS) {
      log.warn(`rejected invalid totalChunks (${totalChunks})`);
      return false;
    }
    if (
      !Number.isInteger(chunkIndex) ||
      !Number.isInteger(totalChunks) ||
      totalChunks <= 0 ||
      chunkIndex < 0 ||
      chunkIndex >= totalChunks
    ) {
      log.warn(`rejected invalid chunk: index=${chunkIndex} total=${totalChunks}`);
      return false;
    }
    const rx = this.receiving.get(fileId);
    if (!rx) {
      // Complete, stalled or cut off: its earlier chunks are gone, so a late
      // one can never make a whole file, and a finished file is not saved twice.
      log.warn(`ignored chunk for closed transfer ${fileId}`);
      return false;
    }
    if (totalChunks !== rx.total) {
      log.warn(`rejected chunk with mismatched totalChunks (${totalChunks})`);
      return false;
    }
    if (data.length !== chunkTextLength(record.fileSize, chunkIndex)) {
      log.warn(`rejected chunk of the wrong size (${data.length} chars)`);
      return false;
    }
    this.resetStallTimer(fileId);
    if (rx.got[chunkIndex] === 1) return true;
    rx.got[chunkIndex] = 1;
    rx.count += 1;
    rx.queue.set(chunkIndex, data);
    const before = Math.floor(record.progress * 100);
    const progress = rx.count / rx.total;
    this.updateTransfer(fileId, { progress }, Math.floor(progress * 100) !== before);
    this.pumpWrites(fileId);
    return true;
  }

  /** Writes waiting chunks, a run of consecutive ones per call, one call at a time. */
  private pumpWrites(fileId: string): void {
    const rx = this.receiving.get(fileId);
    if (!rx || rx.writing) return;
    if (rx.queue.size === 0) {
      if (rx.count === rx.total && !rx.finishing) void this.finish(fileId, rx);
      return;
    }
    const first = Math.min(...rx.queue.keys());
    const chunks: string[] = [];
    for (let i = first; rx.queue.has(i) && chunks.length < WRITE_BATCH_CHUNKS; i++) {
      chunks.push(rx.queue.get(i)!);
      rx.queue.delete(i);
    }
    rx.writing = true;
    this.deps.bridge.call(FileCommand.WriteFilePart, { partId: rx.partId, offset: first * CHUNK_SIZE, chunks }).then(
      () => {
        rx.writing = false;
        if (this.receiving.get(fileId) === rx) this.pumpWrites(fileId);
      },
      (err: unknown) => {
        rx.writing = false;
        if (this.receiving.get(fileId) !== rx) return;
        this.deps.log.warn("save error:", err);
        this.fail(fileId, `could not be saved: ${err instanceof Error ? err.message : String(err)}`);
      },
    );
  }

  private async finish(fileId: string, rx: Receiving): Promise<void> {
    rx.finishing = true;
    this.stopStallTimer(fileId);
    const record = this.transfers.get(fileId);
    if (!record) return;
    const name = sanitizeFileName(record.fileName);
    try {
      const saved = (await this.deps.bridge.call(FileCommand.FinishFilePart, {
        partId: rx.partId,
        name,
        size: record.fileSize,
      })) as { path: string; preview: string | null };
      if (this.receiving.get(fileId) !== rx) return;
      this.receiving.delete(fileId);
      this.deps.log.info(`saved to ${saved.path}`);
      this.updateTransfer(fileId, {
        status: "complete",
        progress: 1,
        savedPath: saved.path,
        ...(saved.preview ? { previewUrl: saved.preview } : {}),
      });
    } catch (err) {
      if (this.receiving.get(fileId) !== rx) return;
      this.receiving.delete(fileId);
      this.deps.log.warn("save error:", err);
      this.updateTransfer(fileId, {
        status: "error",
        error: `could not be saved: ${err instanceof Error ? err.message : String(err)}`,
      });
    }
  }

  resetStallTimer(fileId: string): void {
    this.stopStallTimer(fileId);
    this.stallTimers.set(
      fileId,
      this.deps.timers.setTimeout(() => {
        this.stallTimers.delete(fileId);
        this.deps.log.warn(`transfer ${fileId} stalled — marking as error`);
        this.fail(fileId, "no data for 60 seconds");
      }, STALL_TIMEOUT_MS),
    );
  }

  private stopStallTimer(fileId: string): void {
    const timer = this.stallTimers.get(fileId);
    if (timer !== undefined) this.deps.timers.clearTimeout(timer);
    this.stallTimers.delete(fileId);
  }

  /** Forgets a receiving transfer's chunks and removes its part file. */
  private dropReceiving(fileId: string): void {
    const rx = this.receiving.get(fileId);
    if (!rx) return;
    this.receiving.delete(fileId);
    rx.queue.clear();
    // Queued behind any write still running, which the core finishes first.
    this.deps.bridge
      .call(FileCommand.DiscardFilePart, { partId: rx.partId })
      .catch((err: unknown) => this.deps.log.warn("could not remove a partial file:", err));
  }

  /** The peer's link closed: its open transfers fail and its offers are withdrawn. */
  markErrorForPeer(peerId: string): void {
    let changed = false;
    for (const t of this.transfers.values()) {
      if (t.peerId !== peerId || t.status === "complete" || t.status === "error") continue;
      this.fail(t.fileId, "the connection closed");
      changed = true;
    }
    for (const o of this.offers.filter((x) => x.fromPeerId === peerId)) {
      this.removeOffer(o.fileId);
      changed = true;
    }
    for (const [dirId, dir] of this.dirPaths) if (dir.peerId === peerId) this.dirPaths.delete(dirId);
    if (changed) this.deps.onChanged();
  }

  /** The session ended: every open transfer fails, partial files are removed, timers stop. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const t of this.transfers.values()) {
      if (t.status !== "complete" && t.status !== "error") this.fail(t.fileId, "the session ended");
    }
    for (const timer of this.offerTimers.values()) this.deps.timers.clearTimeout(timer);
    this.offerTimers.clear();
    for (const timer of this.stallTimers.values()) this.deps.timers.clearTimeout(timer);
    this.stallTimers.clear();
  }
}
