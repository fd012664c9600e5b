import { first8 } from "../core/format";
import { defaultLoggers, type Logger } from "../core/logger";
import { Metrics } from "../core/metrics";
import { defaultPreferences } from "../core/preferences";
import { isWithinFrameLimit, PROTOCOL_VERSION, type PeerMessage } from "./envelope";
import { rateCategory, type AnyFrameDefinition, type FrameOf } from "./frames";
import { peerFrame } from "./peer-frames";
import { PeerRateLimiter } from "./rate-limiter";
import type { HandlerContext } from "./handler-context";
import { StoreQuota } from "./store-quota";
import { isNonEmptyString, isRecord } from "./validators";

export type { HandlerContext, LinkDirectory, SendContext } from "./handler-context";

export type PeerMessageHandler = (ctx: HandlerContext, fromPeerId: string, message: PeerMessage) => unknown;

/** The handler of one defined frame type: it receives frames its definition admitted. */
export type FrameHandler<D> = (ctx: HandlerContext, fromPeerId: string, frame: FrameOf<D>) => unknown;

/**
 * The admitted frame; "drop" discards silently; "reject" discards with the
 * definition's warning and one count of "webrtc.rejected".
 */
type Admission = { frame: PeerMessage } | "drop" | "reject";

/** Whether `def` admits `message` from `from`, as the session stands in `ctx`. */
function admission(def: AnyFrameDefinition, message: PeerMessage, from: string, ctx: HandlerContext): Admission {
  if (def.ready && !def.ready(ctx)) return "drop";
  const frame = def.check(message);
  if (
    typeof frame !== "string" &&
    (def.origin !== "own-device" || (from === ctx.localPeerId && ctx.ownDevice === true)) &&
    (!def.admit || def.admit(frame, from, ctx))
  ) {
    return { frame };
  }
  return def.rejectText === undefined ? "drop" : "reject";
}

/** Exclusive frames of one type that may wait per link (a long history asks in runs of 5000 ids). */
export const MAX_WAITING_EXCLUSIVE = 64;

export interface DispatcherDeps {
  rateLimiter: PeerRateLimiter;
  /** What each peer may make this side store per hour; none: unbounded (tests of other rules). */
  quota?: StoreQuota;
  metrics: Pick<Metrics, "increment">;
  /** Area "webrtc". */
  log: Logger;
}

/** Routes received frames, by their definitions' rules, to registered handlers. */
export class PeerMessageDispatcher {
  private readonly handlers = new Map<string, { def: AnyFrameDefinition; handler: PeerMessageHandler }>();
  /** Per "<link>:<type>" of an exclusive type: the end of its chain, and how many frames are in it. */
  private readonly chains = new Map<string, { tail: Promise<void>; length: number }>();

  constructor(private readonly deps: DispatcherDeps) {}

  /**
   * Plugs in the handler of a defined frame type (given by its definition, or
   * by the type of one in `PEER_FRAMES`); returns the function that unplugs it.
   */
  register<D extends AnyFrameDefinition>(frame: D | string, handler: FrameHandler<D>): () => void {
    const def = typeof frame === "string" ? peerFrame(frame) : frame;
    if (!def) throw new RangeError(`no frame definition for "${typeof frame === "string" ? frame : frame.type}"`);
    // The definition admitted the frame, so it has the handler's shape.
    const entry = { def, handler: handler as PeerMessageHandler };
    this.handlers.set(def.type, entry);
    return () => {
      if (this.handlers.get(def.type) === entry) this.handlers.delete(def.type);
    };
  }

  hasHandler(type: string): boolean {
    return this.handlers.has(type);
  }

  /** Never rejects: every failure is absorbed, logged and counted. */
  async handlePeerMessage(ctx: HandlerContext, fromPeerId: string, text: unknown): Promise<void> {
    const { log, metrics } = this.deps;
    const peer = first8(fromPeerId);
    const invalid = (err?: unknown) => {
      metrics.increment("webrtc.rejected");
      log.warn(`invalid message from ${peer}`, ...(err === undefined ? [] : [err]));
    };
    try {
      if (typeof text !== "string") throw new TypeError("frame is not text");
      if (!isWithinFrameLimit(text)) {
        log.warn(`rejected oversized message from ${peer}...`);
        metrics.increment("webrtc.rejected");
        return;
      }
      const message: unknown = JSON.parse(text);
      if (message === null) throw new TypeError("frame is JSON null");
      const type = isRecord(message) ? message.type : undefined;
      if (!isRecord(message) || !isNonEmptyString(type)) {
        log.warn(`rejected message without type from ${peer}`);
        metrics.increment("webrtc.rejected");
        return;
      }
      const pm = message as PeerMessage;
      const v = pm.v ?? PROTOCOL_VERSION;
      if (typeof v === "number" && v > PROTOCOL_VERSION) {
        log.warn(`peer ${peer} uses protocol v${v} (we support v${PROTOCOL_VERSION})`);
      }
      const registered = this.handlers.get(type);
      if (!registered) {
        log.warn(`rejected unknown message type from ${peer}`);
        metrics.increment("webrtc.rejected");
        return;
      }
      const { def: entry, handler } = registered;
      const category = rateCategory(entry);
      if (category !== undefined && !this.deps.rateLimiter.allowRate(fromPeerId, category)) return;
      const admitted = admission(entry, pm, fromPeerId, ctx);
      if (typeof admitted === "string") {
        if (admitted === "reject") {
          log.warn(`${entry.rejectText ?? "rejected invalid"} ${peer}`);
          metrics.increment("webrtc.rejected");
        }
        return;
      }
      const { frame } = admitted;
      if (entry.stores && this.deps.quota && !this.deps.quota.charge(fromPeerId, entry.stores(frame), text.length)) {
        log.warn(`dropped ${type} from ${peer}: over its hourly storage quota`);
        metrics.increment("webrtc.rate_limited");
        return;
      }
      if (entry.exclusive) {
        const key = `${ctx.linkKey ?? fromPeerId}:${type}`;
        const chain = this.chains.get(key) ?? { tail: Promise.resolve(), length: 0 };
        if (chain.length >= MAX_WAITING_EXCLUSIVE) {
          log.warn(`dropped ${type} from ${peer}: too many still waiting to be answered`);
          metrics.increment("webrtc.rate_limited");
          return;
        }
        chain.length += 1;
        const run = async () => void (await handler(ctx, fromPeerId, frame));
        // An idle link's frame is handled at once, as every other frame is.
        chain.tail = (chain.length === 1 ? run() : chain.tail.then(run)).catch(invalid).finally(() => {
          chain.length -= 1;
          if (chain.length === 0 && this.chains.get(key) === chain) this.chains.delete(key);
        });
        this.chains.set(key, chain);
        return;
      }
      const result = handler(ctx, fromPeerId, frame);
      if (!(result instanceof Promise)) return;
      if (entry.awaited || ctx.inOrder === true) await result;
      else result.catch(invalid);
    } catch (err) {
      invalid(err);
    }
  }
}

let defaultDispatcher: PeerMessageDispatcher | null = null;
let defaultMetrics: Metrics | null = null;

/** The client-wide metrics, loaded from the preference store on first use. */
export function engineMetrics(): Metrics {
  if (!defaultMetrics) {
    defaultMetrics = new Metrics(defaultPreferences());
    defaultMetrics.load();
  }
  return defaultMetrics;
}

/**
 * The client-wide dispatcher: its rate-limit map lives as long as the page and
 * is shared by every session, link and relay.
 */
export function engineDispatcher(): PeerMessageDispatcher {
  if (!defaultDispatcher) {
    const metrics = engineMetrics();
    defaultDispatcher = new PeerMessageDispatcher({
      rateLimiter: new PeerRateLimiter(metrics),
      quota: new StoreQuota(),
      metrics,
      log: defaultLoggers().get("webrtc"),
    });
  }
  return defaultDispatcher;
}

/** Handles one received frame with the client-wide dispatcher. */
export function handlePeerMessage(ctx: HandlerContext, fromPeerId: string, text: unknown): Promise<void> {
  return engineDispatcher().handlePeerMessage(ctx, fromPeerId, text);
}
