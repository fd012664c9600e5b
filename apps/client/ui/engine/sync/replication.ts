import type { CommandBridge } from "../core/bridge";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import type { TimerHandle, Timers } from "../core/timers";
import { MAX_ENCRYPTED_BODY_LENGTH } from "../messaging/envelope";
import type { PeerMessage } from "../messaging/envelope";
import { isFiniteNumber, isInteger, isRecord } from "../messaging/validators";
import { splitIntoFrames } from "./frames";
import { crSyncPushFrame, crSyncRequestFrame, crSyncResponseFrame } from "./sync-frames";
import type { FrameOf } from "../messaging/frames";

/**
 * Replicated-store sync between devices of one identity: a device asks
 * another for the change rows of its `messages` table it has not seen, the
 * other answers with them, and the asker merges them and shows the new rows.
 *
 * Version bookkeeping. Every device numbers the changes of its own change
 * feed, merged ones included, with its own versions; a request's
 * `sinceVersion` is compared with the answering device's feed. So the asker
 * records, per answering device, the answering device's versions: the
 * highest version V such that every change of the answer up to V has been
 * merged. Nothing past a change that was not merged is ever recorded, so no
 * change is skipped; what is fetched twice merges harmlessly.
 *
 * Rounds and frames. The answering device reads its change feed in pages
 * (`CHANGES_PER_PAGE`, each from the cursor of the page before) and sends
 * the whole answer, split into frames that each stay inside the receiver's limits (10000 changes, the
 * 1 MiB size estimate, 524288 bytes) and inside what the link's channel
 * takes in one message, waiting for the link's buffer
 * between frames. Each frame says how far it completes the answer
 * (`throughVersion`: one version can span frames) and whether more follow
 * (`more`). A receiver that had to cut a frame (a sender that does not
 * split) records the version before the first change it dropped and asks
 * again at once: the rest comes in the next round. A request that arrives
 * while an answer is still streaming to the same device is served after it,
 * from where the stream ended.
 */

/** One change row of the store's change feed, as the core hands it over. */
export interface CrChange {
  table: string;
  pk: string;
  cid: string;
  val: string | null;
  colVersion: number;
  dbVersion: number;
  siteId: string;
  cl: number;
  seq: number;
  [field: string]: unknown;
}

/** What a device knows of another device's feed. */
export interface ReplicationProgress {
  /** The other device's site id as it last announced it ("" until it asked). */
  siteId: string;
  /** Highest version of the other device's feed merged here completely. */
  lastSeenVersion: number;
}

export const PUSH_DELAY_MS = 200;
export const REQUEST_ATTEMPTS = 3;
export const RETRY_BASE_MS = 1000;
export const MAX_CHANGES_PER_RESPONSE = 10_000;
/** Changes read from the store at a time while answering (a page, which then goes out in frames). */
export const CHANGES_PER_PAGE = 5_000;
export const CHANGESET_BUDGET = 1_048_576;
export const REPLICATED_TABLES: ReadonlySet<string> = new Set(["messages"]);
/**
 * The longest `val`: a text value travels as an SQL literal ('…'), and the
 * longest column is an encrypted body, whose bound is derived from the
 * 5000-character text limit.
 */
export const MAX_VAL_LENGTH = MAX_ENCRYPTED_BODY_LENGTH + 2;
/** The extension's column id of a row's liveness (insert or delete). */
export const ROW_SENTINEL_CID = "-1";

/** The receiver's size estimate of a change. */
export function changeCost(c: Pick<CrChange, "table" | "pk" | "cid" | "val">): number {
  return c.table.length + c.pk.length + c.cid.length + (c.val === null ? 0 : c.val.length) + 20;
}

/** Bytes kept free in each frame for `type`, `v`, `dbVersion`, `throughVersion` and `more`. */
const FRAME_HEADROOM = 256;

/**
 * The message id inside a `pk` as the core writes it: the SQL blob literal of
 * the extension's packed key, X'01 0B <length> <UTF-8 of the id>' (one column,
 * text, one length byte). Anything else gives null.
 */
export function messageIdOfPk(pk: string): string | null {
  const m = /^[Xx]'([0-9A-Fa-f]*)'$/.exec(pk);
  if (!m) return null;
  const hex = m[1] ?? "";
  if (hex.length < 6 || hex.slice(0, 4).toUpperCase() !== "010B") return null;
  const length = parseInt(hex.slice(4, 6), 16);
  if (hex.length !== 6 + 2 * length) return null;
  let id = "";
  for (let i = 6; i < hex.length; i += 2) {
    const code = parseInt(hex.slice(i, i + 2), 16);
    if (code < 0x20 || code > 0x7e) return null;
    id += String.fromCharCode(code);
  }
  return id;
}

function isChange(x: unknown): x is CrChange {
  return (
    isRecord(x) &&
    typeof x.table === "string" &&
    typeof x.pk === "string" &&
    typeof x.cid === "string" &&
    (x.val === null || x.val === undefined || typeof x.val === "string") &&
    isFiniteNumber(x.colVersion)
  );
}

export interface ReplicationPort {
  localPeerId(): string | null;
  localSiteId(): string | null;
  send(linkKey: string, text: string): boolean;
  isOpen(linkKey: string): boolean;
  drain(linkKey: string): Promise<boolean>;
  /** The largest frame the link takes, in UTF-8 bytes (at most the receiver's frame limit). */
  maxFrameBytes(linkKey: string): number;
  /** Open links to other devices of the local identity. */
  ownDeviceLinks(): string[];
  /** History sync with the peer on that link (the fallback). */
  sendSyncRequest(peerId: string, linkKey: string): void;
  /** After a merge: the ids whose rows the merge wrote, and those it deleted. */
  merged(written: string[], deleted: string[]): Promise<void>;
}

export interface ReplicationDeps {
  bridge: CommandBridge;
  timers: Timers;
  port: ReplicationPort;
  /** Area "cr-sync". */
  log: Logger;
}

interface Stream {
  /** The latest request that came in while streaming. */
  queued: { siteId: string; sinceVersion: number } | null;
  through: number;
}

export class Replication {
  /** Progress per answering device, by link key. */
  readonly crSyncMap: Map<string, ReplicationProgress>;
  private pushTimer: TimerHandle | null = null;
  private readonly retryTimers = new Map<string, TimerHandle>();
  private readonly streams = new Map<string, Stream>();
  /** Merges run one at a time per device, in arrival order. */
  private readonly merges = new Map<string, Promise<void>>();
  /** A merge of this device's answer failed since the last request: versions stay where they are. */
  private readonly failedSinceRequest = new Set<string>();
  private disposed = false;

  constructor(
    private readonly deps: ReplicationDeps,
    crSyncMap?: Map<string, ReplicationProgress>,
  ) {
    this.crSyncMap = crSyncMap ?? new Map<string, ReplicationProgress>();
  }

  dispose(): void {
    this.disposed = true;
    if (this.pushTimer !== null) this.deps.timers.clearTimeout(this.pushTimer);
    this.pushTimer = null;
    for (const t of this.retryTimers.values()) this.deps.timers.clearTimeout(t);
    this.retryTimers.clear();
  }

  /** Forgets what belonged to a link that closed. */
  linkClosed(linkKey: string): void {
    this.streams.delete(linkKey);
    const t = this.retryTimers.get(linkKey);
    if (t !== undefined) this.deps.timers.clearTimeout(t);
    this.retryTimers.delete(linkKey);
  }

  async loadReplicationState(): Promise<void> {
    try {
      const rows = await this.deps.bridge.call("db_get_cr_sync_states", {});
      if (!Array.isArray(rows)) throw new TypeError("expected a list of rows");
      let n = 0;
      for (const row of rows) {
        if (!isRecord(row) || typeof row.peerId !== "string" || typeof row.siteId !== "string") continue;
        if (!isInteger(row.lastSeenVersion)) continue;
        this.crSyncMap.set(row.peerId, { siteId: row.siteId, lastSeenVersion: row.lastSeenVersion });
        n += 1;
      }
      if (n > 0) this.deps.log.info(`loaded ${n} cr-sync states from disk`);
    } catch (err) {
      this.deps.log.warn("failed to load cr-sync states:", err);
    }
  }

  saveReplicationState(key: string, progress: ReplicationProgress): void {
    this.deps.bridge
      .call("db_save_cr_sync_state", {
        peerId: key,
        siteId: progress.siteId,
        lastSeenVersion: progress.lastSeenVersion,
      })
      .catch((err) => this.deps.log.warn("failed to persist cr sync state:", err));
  }

  /**
   * Asks the device on `linkKey` for the changes not seen yet, or falls back
   * to history sync: towards another identity (whose store is never
   * replicated here) and without a local site id.
   */
  startPeerSync(peerId: string, linkKey: string = peerId, attempt = 1): void {
    if (this.disposed) return;
    const { port, timers } = this.deps;
    const local = port.localPeerId();
    const site = port.localSiteId();
    if (!local || peerId !== local || !site) {
      port.sendSyncRequest(peerId, linkKey);
      return;
    }
    if (!port.isOpen(linkKey)) {
      if (attempt < REQUEST_ATTEMPTS) {
        const previous = this.retryTimers.get(linkKey);
        if (previous !== undefined) timers.clearTimeout(previous);
        this.retryTimers.set(
          linkKey,
          timers.setTimeout(
            () => {
              this.retryTimers.delete(linkKey);
              this.startPeerSync(peerId, linkKey, attempt + 1);
            },
            RETRY_BASE_MS * 2 ** (attempt - 1),
          ),
        );
      }
      return;
    }
    let entry = this.crSyncMap.get(linkKey);
    if (!entry) this.crSyncMap.set(linkKey, (entry = { siteId: "", lastSeenVersion: 0 }));
    this.failedSinceRequest.delete(linkKey);
    port.send(linkKey, crSyncRequestFrame.encode({ siteId: site, sinceVersion: entry.lastSeenVersion }));
  }

  /** Answers a "cr-sync-request" (admitted: `siteId` non-empty text, `sinceVersion` an integer). */
  async answerReplicationRequest(
    peerId: string,
    m: FrameOf<typeof crSyncRequestFrame>,
    linkKey: string = peerId,
  ): Promise<void> {
    const { port } = this.deps;
    const { siteId, sinceVersion } = m;
    if (peerId !== port.localPeerId()) {
      // This store is replicated only to devices of the same identity.
      port.sendSyncRequest(peerId, linkKey);
      return;
    }
    const entry = this.crSyncMap.get(linkKey);
    if (entry) entry.siteId = siteId;
    else this.crSyncMap.set(linkKey, { siteId, lastSeenVersion: 0 });
    const stream = this.streams.get(linkKey);
    if (stream) {
      stream.queued = { siteId, sinceVersion };
      return;
    }
    await this.stream(peerId, linkKey, siteId, sinceVersion);
  }

  private async stream(peerId: string, linkKey: string, siteId: string, sinceVersion: number): Promise<void> {
    const state: Stream = { queued: null, through: sinceVersion };
    this.streams.set(linkKey, state);
    try {
      let request: { siteId: string; sinceVersion: number } | null = { siteId, sinceVersion };
      while (request && !this.disposed && this.streams.get(linkKey) === state) {
        if (!(await this.streamAnswer(peerId, linkKey, request.siteId, request.sinceVersion, state))) return;
        const next: { siteId: string; sinceVersion: number } | null = state.queued;
        state.queued = null;
        request = next ? { siteId: next.siteId, sinceVersion: Math.max(next.sinceVersion, state.through) } : null;
      }
    } finally {
      if (this.streams.get(linkKey) === state) this.streams.delete(linkKey);
    }
  }

  /**
   * One page of the store's changes for the asker, from a cursor: after
   * version `since`, or after (`since`, `seq`) inside that version. Null,
   * after falling back to history sync, when the store cannot answer.
   */
  private async fetchPage(
    peerId: string,
    linkKey: string,
    siteId: string,
    since: number,
    seq: number | null,
  ): Promise<CrChange[] | null> {
    const { bridge, log, port } = this.deps;
    try {
      const result = await bridge.call("db_get_changes_since", {
        peerSiteId: siteId,
        sinceVersion: since,
        ...(seq === null ? {} : { sinceSeq: seq }),
        limit: CHANGES_PER_PAGE,
      });
      if (!Array.isArray(result)) throw new TypeError("expected a list of changes");
      return result as CrChange[];
    } catch (err) {
      log.warn("failed to get changes:", err);
      port.sendSyncRequest(peerId, linkKey);
      return null;
    }
  }

  /**
   * Streams every change after `sinceVersion` to the asker, page by page: the
   * frames of a page go out while the next page is read (all but its last
   * frame, whose `throughVersion` and `more` depend on what follows), so
   * neither side ever holds the whole feed. False when the stream ended
   * early (the link went away, or the store failed).
   */
  private async streamAnswer(
    peerId: string,
    linkKey: string,
    siteId: string,
    sinceVersion: number,
    state: Stream,
  ): Promise<boolean> {
    const { port, log } = this.deps;
    let page = await this.fetchPage(peerId, linkKey, siteId, sinceVersion, null);
    let sent = 0;
    let frameCount = 0;
    while (page !== null && page.length > 0) {
      const frames = Replication.frames(page, port.maxFrameBytes(linkKey));
      const lastChange = page[page.length - 1];
      const lastFrame = frames[frames.length - 1];
      // A page with changes makes at least one frame; without one there is nothing to finish.
      if (lastChange === undefined || lastFrame === undefined) return false;
      for (const f of frames.slice(0, -1)) {
        if (!(await this.sendFrame(linkKey, page, f, state))) return false;
      }
      let next: CrChange[] | null = [];
      if (page.length >= CHANGES_PER_PAGE) {
        next = await this.fetchPage(peerId, linkKey, siteId, lastChange.dbVersion, lastChange.seq);
        if (next === null) return false;
      }
      const lastVersion = lastChange.dbVersion;
      // The version may go on in the next page: the frame completes only the one before it.
      const spills = next[0]?.dbVersion === lastVersion;
      const finished = { ...lastFrame, through: spills ? lastVersion - 1 : lastFrame.through, more: next.length > 0 };
      if (!(await this.sendFrame(linkKey, page, finished, state))) return false;
      sent += page.length;
      frameCount += frames.length;
      page = next;
    }
    if (page === null) return false;
    if (sent > 0) log.info(`sent ${sent} changes to ${short8(linkKey)} in ${frameCount} frame(s)`);
    return true;
  }

  /** The answer's frames: index ranges, each with how far it completes the answer. */
  static frames(
    changes: readonly CrChange[],
    maxBytes?: number,
  ): Array<{ start: number; end: number; through: number; more: boolean }> {
    const overhead =
      crSyncResponseFrame.encode({ changes: [], dbVersion: 0, throughVersion: 0, more: false }).length + FRAME_HEADROOM;
    const { frames } = splitIntoFrames(changes, overhead, {
      maxItems: MAX_CHANGES_PER_RESPONSE,
      maxBytes,
      maxCost: CHANGESET_BUDGET,
      cost: (c) => changeCost(c as CrChange),
    });
    return frames.map(([start, end], i) => {
      // A frame holds at least one change: the one before its end.
      const last = changes[end - 1]?.dbVersion ?? 0;
      const spills = changes[end]?.dbVersion === last;
      return { start, end, through: spills ? last - 1 : last, more: i < frames.length - 1 };
    });
  }

  private async sendFrame(
    linkKey: string,
    changes: readonly CrChange[],
    f: { start: number; end: number; through: number; more: boolean },
    state: Stream,
  ): Promise<boolean> {
    const { port } = this.deps;
    if (!(await port.drain(linkKey)) || this.streams.get(linkKey) !== state) return false;
    const text = crSyncResponseFrame.encode({
      changes: changes.slice(f.start, f.end),
      dbVersion: 0,
      throughVersion: f.through,
      more: f.more,
    });
    if (!port.send(linkKey, text)) return false;
    state.through = Math.max(state.through, f.through);
    return true;
  }

  /** Merges a "cr-sync-response" (admitted: `changes` is a list); one merge per device at a time. */
  applyReplicationResponse(peerId: string, m: PeerMessage, linkKey: string = peerId): Promise<void> {
    const previous = this.merges.get(linkKey) ?? Promise.resolve();
    const run = previous.then(() => this.merge(peerId, m, linkKey));
    const tail = run.catch(() => {});
    this.merges.set(linkKey, tail);
    void tail.then(() => {
      if (this.merges.get(linkKey) === tail) this.merges.delete(linkKey);
    });
    return run;
  }

  private async merge(peerId: string, m: PeerMessage, linkKey: string): Promise<void> {
    const { port, bridge, log } = this.deps;
    if (peerId !== port.localPeerId()) {
      log.warn(`ignored cr-sync-response from ${short8(peerId)}: not a device of this identity`);
      return;
    }
    const list = m.changes as unknown[];
    if (list.length > MAX_CHANGES_PER_RESPONSE) {
      log.warn(`rejected oversized cr-sync-response (${list.length} changes) from ${short8(peerId)}`);
      return;
    }
    const kept: CrChange[] = [];
    for (const entry of list) {
      if (!isChange(entry)) continue;
      if (!REPLICATED_TABLES.has(entry.table)) {
        log.warn(`rejected change for disallowed table "${entry.table}"`);
        continue;
      }
      if (entry.val !== null && entry.val !== undefined && entry.val.length > MAX_VAL_LENGTH) {
        log.warn("rejected change with oversized val field");
        continue;
      }
      kept.push(entry);
    }
    if (kept.length === 0) return;
    let total = 0;
    let within = 0;
    for (const c of kept) {
      total += changeCost({ ...c, val: c.val ?? null });
      if (total > CHANGESET_BUDGET) break;
      within += 1;
    }
    const cut = within < kept.length;
    if (cut) {
      for (const c of kept.slice(within + 1)) total += changeCost({ ...c, val: c.val ?? null });
      log.warn(`rejected oversized changeset (${total} bytes) from ${short8(peerId)}`);
    }
    if (within === 0) return;
    const applied = kept.slice(0, within);
    try {
      await bridge.call("db_apply_changes", { changes: applied });
    } catch (err) {
      this.failedSinceRequest.add(linkKey);
      log.warn("failed to apply changes:", err);
      return;
    }
    // The first change left out, when the budget cut the list.
    this.advance(linkKey, applied, kept[within] ?? null, m);
    const written = new Set<string>();
    const deleted = new Set<string>();
    for (const c of applied) {
      const id = messageIdOfPk(c.pk);
      if (id === null) continue;
      if (c.cid === ROW_SENTINEL_CID) {
        if (isInteger(c.cl) && c.cl % 2 === 0) deleted.add(id);
        else written.add(id);
      } else written.add(id);
    }
    for (const id of deleted) written.delete(id);
    try {
      await port.merged([...written], [...deleted]);
    } catch (err) {
      log.warn("failed to apply changes:", err);
    }
    // A frame that was cut is finished in the next round.
    if (cut) this.startPeerSync(peerId, linkKey);
  }

  /**
   * Records how far the answer is merged: up to the frame's `throughVersion`
   * when the whole frame was merged; otherwise (or from a sender that does
   * not say) up to the version before the first change left out, or the
   * highest merged version when nothing was left out.
   */
  private advance(linkKey: string, applied: CrChange[], firstLeftOut: CrChange | null, m: PeerMessage): void {
    if (this.failedSinceRequest.has(linkKey)) return;
    let through: number | null = null;
    if (firstLeftOut) {
      through = isInteger(firstLeftOut.dbVersion) ? firstLeftOut.dbVersion - 1 : null;
    } else if (isInteger(m.throughVersion)) {
      through = m.throughVersion;
    } else {
      const versions = applied.map((c) => c.dbVersion).filter(isInteger);
      through = versions.length > 0 ? Math.max(...versions) : null;
    }
    if (through === null) return;
    const entry = this.crSyncMap.get(linkKey) ?? { siteId: "", lastSeenVersion: 0 };
    if (through <= entry.lastSeenVersion && this.crSyncMap.has(linkKey)) return;
    entry.lastSeenVersion = Math.max(entry.lastSeenVersion, through);
    this.crSyncMap.set(linkKey, entry);
    this.saveReplicationState(linkKey, entry);
  }

  /** After a new message: one "cr-sync-push" to each open device of this identity, 200 ms after the last call. */
  schedulePush(): void {
    const { port, timers, log } = this.deps;
    if (this.disposed || !port.localPeerId() || port.ownDeviceLinks().length === 0) return;
    if (this.pushTimer !== null) timers.clearTimeout(this.pushTimer);
    this.pushTimer = timers.setTimeout(() => {
      this.pushTimer = null;
      let pushed = false;
      for (const key of port.ownDeviceLinks()) {
        if (port.send(key, crSyncPushFrame.encode({}))) pushed = true;
      }
      if (pushed) log.info("pushed sync notification to same-identity device");
    }, PUSH_DELAY_MS);
  }
}
