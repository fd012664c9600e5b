// Group fan-out benchmark: one group message to N members against N single
// direct messages, both through the engine's real send paths with the real
// core behind `tarnwick --stdio` (encryption, store writes), in one run. The
// members are simulated peers: their links are open, their keys proven, and
// a send hands the frame over at once. Figures are medians over the repeats.
// The goal is a group send within 2x the N direct sends.
//
// Usage: node fanout_bench.js TARNWICK_BINARY [MEMBERS] [REPEATS]
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import type { IdentityInfo } from "../../apps/client/ui/engine/core/bridge";
import { LoggerFactory } from "../../apps/client/ui/engine/core/logger";
import { Metrics } from "../../apps/client/ui/engine/core/metrics";
import { MemoryPreferenceStore } from "../../apps/client/ui/engine/core/preferences";
import { cryptoRandomBytes, newUlid } from "../../apps/client/ui/engine/core/random";
import { realTimers } from "../../apps/client/ui/engine/core/timers";
import { GroupStore } from "../../apps/client/ui/engine/groups/group-store";
import { GroupsModule } from "../../apps/client/ui/engine/groups/groups";
import { ChatModule } from "../../apps/client/ui/engine/messaging/chat";
import { ConversationCache } from "../../apps/client/ui/engine/messaging/conversation-cache";
import { DuplicateGuard } from "../../apps/client/ui/engine/messaging/duplicate-guard";
import type { KeyPinning } from "../../apps/client/ui/engine/messaging/key-pinning";
import type { ModuleRegistry, SessionContext } from "../../apps/client/ui/engine/transport/session-module";
import { Cases, reason, within } from "../support/cases";
import { StdioBridge } from "../support/stdio-bridge";

/** A measurement not done by then is reported as not measured. */
const STEP_MS = 600_000;

function median(values: number[]): number {
  const s = [...values].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

const hex32 = () => randomBytes(32).toString("hex");

/** An engine of one identity whose every peer is linked and proven; sends only count bytes. */
function engine(bridge: StdioBridge, identity: IdentityInfo, peers: readonly string[]) {
  const prefs = new MemoryPreferenceStore();
  const silent = { debug() {}, log() {}, warn() {}, error() {} };
  const loggers = new LoggerFactory(prefs, silent);
  const metrics = new Metrics(prefs);
  const peerX25519Ref = new Map<string, string>(peers.map((p) => [p, hex32()]));
  let bytes = 0;
  const linked = new Set(peers);
  const context = {
    bridge,
    loggers,
    metrics,
    timers: realTimers,
    prefs,
    randomBytes: cryptoRandomBytes,
    connMgr: { get: () => undefined, getConnectedPeerIds: () => linked, sendTo: () => true },
    peerX25519Ref,
    identity: () => identity,
    localX25519: () => null,
    peers: () => [],
    topology: () => null,
    sendTo: (_peerId: string, text: string) => {
      bytes += text.length;
      return true;
    },
    isLinkOpen: (peerId: string) => linked.has(peerId),
    closeLink: () => {},
    holdFramesUntil: () => {},
    releaseFrames: () => {},
    peerKeysChanged: () => {},
    isEnded: () => false,
  } as unknown as SessionContext;
  const keys = { isVerified: (p: string) => linked.has(p), onVerified: () => () => {} } as unknown as KeyPinning;
  const store = new GroupStore({ bridge, loggers, newId: () => newUlid() });
  const cache = new ConversationCache({
    bridge,
    loggers,
    metrics,
    timers: realTimers,
    isKnownGroup: (id) => store.isGroup(id),
    idle: () => () => {},
  });
  const groups = new GroupsModule({ store, cache, keys });
  const chat = new ChatModule({ cache, keys, guard: new DuplicateGuard(() => Date.now()), groupMembers: (id) => groups.membersOf(id) });
  const registry: ModuleRegistry = {
    context,
    handle: () => {},
    onStartup: () => {},
    onLoad: () => {},
    onLinkOpen: () => {},
    onLinkClose: () => {},
    onTeardown: () => {},
  };
  chat.register(registry);
  groups.register(registry);
  return { chat, groups, cache, bytes: () => bytes };
}

async function main(): Promise<void> {
  const [binary, membersArg, repeatsArg] = process.argv.slice(2);
  if (!binary) throw new Error("usage: fanout_bench TARNWICK_BINARY [MEMBERS] [REPEATS]");
  const members = Number(membersArg ?? 50);
  const repeats = Number(repeatsArg ?? 9);
  const base = existsSync("/dev/shm") ? "/dev/shm" : tmpdir();
  const dir = mkdtempSync(join(base, "tarnwick-groups-bench-"));
  const cases = new Cases("groups");
  const bridge = new StdioBridge(binary, dir);
  try {
    await cases.run(`group message against ${members} direct messages`, () => within("the sends", measure(), STEP_MS));
  } finally {
    await bridge.close();
    rmSync(dir, { recursive: true, force: true });
    cases.finish();
  }

  async function measure(): Promise<void> {
    await bridge.call("setup_identity", { username: "bench", password: "a long bench passphrase 42", displayName: "bench" });
    const identity = (await bridge.call("get_identity_info")) as IdentityInfo;
    const peers = Array.from({ length: members }, hex32);
    const e = engine(bridge, identity, peers);
    const group = await e.groups.createGroup("bench", peers);
    const text = "a message of ordinary length, about as long as people write in a chat";

    const direct: number[] = [];
    const fanout: number[] = [];
    // Warm both paths once, then alternate so that load on the machine hits both alike.
    await e.chat.sendChatMessage(peers[0], text);
    await e.groups.sendGroupMessage(group.id, text);
    for (let r = 0; r < repeats; r++) {
      let t = performance.now();
      for (const peer of peers) await e.chat.sendChatMessage(peer, text);
      direct.push(performance.now() - t);
      t = performance.now();
      await e.groups.sendGroupMessage(group.id, text);
      fanout.push(performance.now() - t);
    }
    const d = median(direct);
    const g = median(fanout);
    console.log(`(${members} members, median of ${repeats}; real core over stdio, simulated links)`);
    console.log(`${`${members} direct messages`.padEnd(24)} ${d.toFixed(2).padStart(9)} ms`);
    console.log(`${`group message to ${members}`.padEnd(24)} ${g.toFixed(2).padStart(9)} ms  ${(g / d).toFixed(3).padStart(7)} x direct (goal: at most 2)`);
  }
}

main().catch((error: unknown) => {
  console.log(`groups: the run: not measured: ${reason(error)}`);
  process.exit(1);
});
