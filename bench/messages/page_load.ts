// The page's side of the message-load benchmark: runs inside Chromium, on a
// page the host serves, and times the start-up load the way the window does
// it: the engine's WebSocket bridge to the host and `ConversationCache.loadAll`.
// load_bench.ts serves this module (compiled) in a page that calls `measure`.
import { WebSocketBridge } from "../../apps/client/ui/engine/bridge/index";
import type { CommandBridge } from "../../apps/client/ui/engine/core/bridge";
import { LoggerFactory } from "../../apps/client/ui/engine/core/logger";
import { Metrics } from "../../apps/client/ui/engine/core/metrics";
import { MemoryPreferenceStore } from "../../apps/client/ui/engine/core/preferences";
import { realTimers } from "../../apps/client/ui/engine/core/timers";
import { ConversationCache } from "../../apps/client/ui/engine/messaging/conversation-cache";

export interface PageFigures {
  /** `db_get_all_messages` in the record form: the call, the reply's JSON.parse included. */
  callRecords: number[];
  /** The same in the compact form. */
  callCompact: number[];
  /** `loadAll` made to ask for the record form, as before the compact form existed. */
  wholeRecords: number[];
  /** `loadAll` as the window runs it. */
  whole: number[];
  cached: number;
}

/** A conversation cache that logs nothing, over `bridge`. */
export function quietCache(bridge: CommandBridge): ConversationCache {
  const silent = { debug() {}, log() {}, warn() {}, error() {} };
  const prefs = new MemoryPreferenceStore();
  return new ConversationCache({
    bridge,
    loggers: new LoggerFactory(prefs, silent),
    metrics: new Metrics(prefs),
    timers: realTimers,
    idle: () => () => {},
  });
}

/** Runs `repeats` rounds of every figure over one open bridge; the first whole load comes first. */
export async function measure(url: string, token: string, repeats: number, a: string, b: string): Promise<PageFigures> {
  const bridge = new WebSocketBridge(url, token);
  // The window's bridge is open long before the load.
  await bridge.call("db_get_deleted_message_ids");
  const recordsOnly: CommandBridge = {
    call: (command, args) =>
      bridge.call(command, command === "db_get_all_messages" ? { ...args, form: undefined } : args),
  };
  const figures: PageFigures = { callRecords: [], callCompact: [], wholeRecords: [], whole: [], cached: 0 };
  // A window loads once, at start-up, on a page with nothing else to do: each
  // figure is taken after the page has settled from the one before (its
  // garbage collected), not right behind it.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 300));
  const time = async (into: number[], run: () => Promise<unknown>) => {
    await settle();
    const t = performance.now();
    await run();
    into.push(performance.now() - t);
  };
  for (let r = 0; r < repeats; r++) {
    const cache = quietCache(bridge);
    await time(figures.whole, () => cache.loadAll());
    figures.cached = cache.knownIdsForSync(a, b, []).length;
    await time(figures.wholeRecords, () => quietCache(recordsOnly).loadAll());
    await time(figures.callRecords, () => bridge.call("db_get_all_messages"));
    await time(figures.callCompact, () => bridge.call("db_get_all_messages", { form: "compact" }));
  }
  bridge.close();
  return figures;
}
