import { ChangeNotifier } from "../change-notifier";
import type { KnownKeyRow } from "../core/bridge";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import { displayNameFrame } from "../transport/link-proof-frames";
import type { PeerLink } from "../transport/peer-link";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";

export { APP_VERSION } from "../transport/link-proof";
/** A link whose peer has not proven its key by then is closed (and tried again). */
export { LINK_PROOF_TIMEOUT_MS as KEY_EXCHANGE_TIMEOUT_MS } from "../transport/link-proof";

export const KeyCommand = {
  SignKeyExchange: "sign_key_exchange",
  VerifyKeyExchange: "verify_key_exchange",
  GetKnownKey: "db_get_known_key",
  GetAllKnownKeys: "db_get_all_known_keys",
  SaveKnownKey: "db_save_known_key",
  UpdateKnownKeyDisplayName: "db_update_known_key_display_name",
} as const;

export interface KeyWarning {
  oldKey: string;
  newKey: string;
}

/** A pinned key as one device of an identity hands it to another (`lastSeen` in seconds). */
export interface PinnedKey {
  peerId: string;
  x25519PublicKey: string;
  lastSeen: number;
}

/**
 * The safety number of two peers: both ids sorted and joined, read as bytes,
 * 60 of them folded into 12 groups of five decimal digits. Both sides get the
 * same text.
 */
export function computeSafetyNumber(localPeerId: string, remotePeerId: string): string {
  const [lo, hi] = localPeerId <= remotePeerId ? [localPeerId, remotePeerId] : [remotePeerId, localPeerId];
  const joined = lo + hi;
  const bytes: number[] = [];
  for (let i = 0; i + 1 < joined.length && bytes.length < 60; i += 2) {
    const b = Number.parseInt(joined.slice(i, i + 2), 16);
    bytes.push(Number.isNaN(b) ? 0 : b);
  }
  const groups: string[] = [];
  for (let m = 0; m < 12; m++) {
    let y = 0;
    for (let k = 5 * m; k < 5 * m + 5; k++) {
      const byte = bytes.length > 0 ? (bytes[k % bytes.length] ?? 0) : 0;
      y = (y * 256 + byte) % 100000;
    }
    groups.push(String(y).padStart(5, "0"));
  }
  return groups.join(" ");
}

export interface KeyPinningOptions {
  /** Learns a peer's display name (the conversation cache's name memory). */
  rememberDisplayName?: (peerId: string, name: string) => void;
}

/**
 * Binds each peer's X25519 key to its `PeerId`: the proof that opens every
 * link (`transport/link-proof.ts`) carries the key, signed together with this
 * very connection; once it verified, this makes the key usable and pins it on
 * first use. A later different key raises a warning until the user
 * acknowledges it. A link is never used before its proof verified.
 */
export class KeyPinning implements SessionModule {
  readonly name = "keyPinning";
  readonly changes = new ChangeNotifier();
  private warnings: ReadonlyMap<string, KeyWarning> = new Map();
  private versions: ReadonlyMap<string, string> = new Map();
  /** Peer → the link on which its key was verified. */
  private readonly verifiedOn = new Map<string, PeerLink>();
  private readonly listeners = new Set<(peerId: string) => void>();
  private readonly pinListeners = new Set<(key: PinnedKey) => void>();
  private readonly changeListeners = new Set<(peerId: string, warning: KeyWarning) => void>();
  private ctx!: SessionContext;
  private log!: { crypto: Logger; tofu: Logger; db: Logger };
  /** The name this side took while running, told to every peer that links since (null: unchanged). */
  private renamedTo: string | null = null;

  constructor(private readonly options: KeyPinningOptions = {}) {}

  register(r: ModuleRegistry): void {
    this.ctx = r.context;
    const l = r.context.loggers;
    this.log = { crypto: l.get("crypto"), tofu: l.get("tofu"), db: l.get("db") };
    r.onLinkOpen("keyExchange", (peerId, link) => this.acceptProof(peerId, link));
    r.handle(displayNameFrame, (_c, from, m) => this.acceptNewName(from, m.displayName));
    r.onLinkClose("peerVersions", (peerId) => this.forgetLink(peerId));
    r.onTeardown(() => {
      this.verifiedOn.clear();
      this.listeners.clear();
      this.pinListeners.clear();
      this.changeListeners.clear();
    });
  }

  /** Changed keys awaiting the user, by peer. */
  get keyWarnings(): ReadonlyMap<string, KeyWarning> {
    return this.warnings;
  }

  /** Application versions the peers announced on their open links. */
  get peerVersions(): ReadonlyMap<string, string> {
    return this.versions;
  }

  getPeerX25519Key(peerId: string): string | undefined {
    return this.ctx.peerX25519Ref.get(peerId);
  }

  /** The peer proved its key on the link that is open to it now. */
  isVerified(peerId: string): boolean {
    const link = this.verifiedOn.get(peerId);
    return link !== undefined && !link.destroyed && this.ctx.connMgr.get(peerId) === link;
  }

  /** Called after each verified exchange; returns the function that stops it. */
  onVerified(listener: (peerId: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Acknowledges a changed key: pins the new one, then drops the warning. A failed write keeps it. */
  async dismissKeyWarning(peerId: string): Promise<void> {
    const warning = this.warnings.get(peerId);
    if (!warning) return;
    try {
      await this.ctx.bridge.call(KeyCommand.SaveKnownKey, { peerId, x25519Public: warning.newKey });
    } catch (err) {
      this.log.tofu.warn("failed to pin acknowledged key:", err);
      return;
    }
    this.pinned(peerId, warning.newKey);
    if (this.warnings.get(peerId) !== warning) return;
    const next = new Map(this.warnings);
    next.delete(peerId);
    this.warnings = next;
    this.changes.notify();
  }

  /** Called when a peer's key differs from the pinned one (a new warning); returns the function that stops it. */
  onKeyChanged(listener: (peerId: string, warning: KeyWarning) => void): () => void {
    this.changeListeners.add(listener);
    return () => this.changeListeners.delete(listener);
  }

  private warn(peerId: string, warning: KeyWarning): void {
    this.warnings = new Map(this.warnings).set(peerId, warning);
    this.changes.notify();
    for (const listener of [...this.changeListeners]) {
      try {
        listener(peerId, warning);
      } catch (err) {
        this.log.tofu.error("key change listener failed:", err);
      }
    }
  }

  /** Called with each key newly pinned here (first use or acknowledged); returns the function that stops it. */
  onPinned(listener: (key: PinnedKey) => void): () => void {
    this.pinListeners.add(listener);
    return () => this.pinListeners.delete(listener);
  }

  /** The keys pinned here, for the other devices of this identity; the own key is not among them. */
  async pinnedKeys(): Promise<PinnedKey[]> {
    const local = this.ctx.identity()?.public_key;
    const rows = (await this.ctx.bridge.call(KeyCommand.GetAllKnownKeys)) as KnownKeyRow[] | null;
    return (rows ?? [])
      .filter((r) => r.peerId !== local && typeof r.x25519Public === "string")
      .map((r) => ({
        peerId: r.peerId,
        x25519PublicKey: r.x25519Public,
        lastSeen: typeof r.lastSeen === "number" ? r.lastSeen : 0,
      }));
  }

  /**
   * Keys another device of this identity verified on its own links (a peer
   * talks to one device of an identity only). A peer without a key here gets
   * that one pinned, so this device can read and write its conversation.
   * Where this device pinned another key, the one seen later by either
   * device is used, and a key seen later elsewhere raises the same warning
   * as a changed key seen here; a key the peer proved on a link open here
   * right now is never replaced.
   */
  async adoptFromOwnDevice(keys: readonly PinnedKey[]): Promise<void> {
    const { bridge, peerX25519Ref } = this.ctx;
    const local = this.ctx.identity()?.public_key;
    let changed = false;
    for (const key of keys) {
      const { peerId, x25519PublicKey: newKey } = key;
      if (peerId === local || this.isVerified(peerId)) continue;
      try {
        const row = (await bridge.call(KeyCommand.GetKnownKey, { peerId })) as KnownKeyRow | null;
        if (!row) {
          await bridge.call(KeyCommand.SaveKnownKey, { peerId, x25519Public: newKey });
          this.log.tofu.info(`pinned key for ${short8(peerId)} from own device`);
        } else if (row.x25519Public === newKey || this.warnings.get(peerId)?.newKey === newKey) {
          continue;
        } else if (key.lastSeen > (typeof row.lastSeen === "number" ? row.lastSeen : 0)) {
          this.log.tofu.warn(`KEY CHANGED for ${short8(peerId)} (seen by own device)`);
          this.ctx.metrics.increment("crypto.key_warnings");
          this.warn(peerId, { oldKey: row.x25519Public, newKey });
        } else {
          continue;
        }
      } catch (err) {
        this.log.tofu.warn("failed to pin key from own device:", err);
        continue;
      }
      if (this.isVerified(peerId)) continue;
      peerX25519Ref.set(peerId, newKey);
      changed = true;
    }
    if (changed) this.ctx.peerKeysChanged();
  }

  private pinned(peerId: string, key: string): void {
    const entry = { peerId, x25519PublicKey: key, lastSeen: Math.floor(this.ctx.timers.now() / 1000) };
    for (const listener of [...this.pinListeners]) {
      try {
        listener(entry);
      } catch (err) {
        this.log.tofu.error("pinned key listener failed:", err);
      }
    }
  }

  private forgetLink(peerId: string): void {
    this.verifiedOn.delete(peerId);
    if (this.versions.has(peerId)) {
      const next = new Map(this.versions);
      next.delete(peerId);
      this.versions = next;
      this.changes.notify();
    }
  }

  /**
   * The first step on every proven link: the key the peer proved on it (see
   * `transport/link-proof.ts`) becomes usable and is pinned; the name it
   * proved is the one remembered for it. A name the relay lists is the
   * relay's claim and never replaces it.
   */
  async acceptProof(from: string, link: PeerLink): Promise<void> {
    const { metrics, peerX25519Ref } = this.ctx;
    const proven = this.ctx.provenPeer(link);
    if (!proven || proven.peerId !== from || this.ctx.connMgr.get(from) !== link) {
      this.log.crypto.warn(`REJECTED X25519 key from ${short8(from)} — the link is not proven`);
      metrics.increment("crypto.key_exchange_rejected");
      if (this.ctx.connMgr.get(from) === link) this.ctx.closeLink(from, "link not proven");
      return;
    }
    // Another device of this identity proves itself on a device link, never here.
    if (from === this.ctx.identity()?.public_key) {
      this.log.crypto.warn("REJECTED a key exchange in our own name on a link that is no device link");
      metrics.increment("crypto.key_exchange_rejected");
      this.ctx.closeLink(from, "key exchange in our own name");
      return;
    }
    const key = proven.x25519PublicKey;
    peerX25519Ref.set(from, key);
    this.ctx.peerKeysChanged();
    metrics.increment("crypto.key_exchanges");
    this.log.crypto.info(`verified X25519 key from ${short8(from)}`);
    const version = proven.appVersion;
    if (version.length > 0 && this.versions.get(from) !== version) {
      this.versions = new Map(this.versions).set(from, version);
      this.changes.notify();
    }

    await this.pin(from, key);

    const name = proven.displayName;
    if (name.length > 0) this.rememberProvenName(from, name);
    if (link.destroyed || this.ctx.connMgr.get(from) !== link) return;
    this.verifiedOn.set(from, link);
    this.tellName(from);
    for (const listener of [...this.listeners]) {
      try {
        listener(from);
      } catch (err) {
        this.log.crypto.error("key verified listener failed:", err);
      }
    }
  }

  /**
   * Tells every peer whose link is proven that this side's name is now
   * `name`; a link being proven meanwhile may still carry the old one in its
   * proof, so each link proven later this run is told too.
   */
  announceDisplayName(name: string): void {
    if (name === "") return;
    this.renamedTo = name;
    for (const peerId of this.verifiedOn.keys()) this.tellName(peerId);
  }

  private tellName(peerId: string): void {
    if (this.renamedTo === null || !this.isVerified(peerId)) return;
    this.ctx.sendTo(peerId, displayNameFrame.encode({ displayName: this.renamedTo }));
  }

  /** A proven peer renamed itself: the name it now gives replaces the one its proof gave. */
  private acceptNewName(from: string, name: string): void {
    if (from === this.ctx.identity()?.public_key || !this.isVerified(from)) {
      this.log.crypto.warn(`ignored a new name from ${short8(from)} — not a proven peer link`);
      return;
    }
    this.rememberProvenName(from, name);
  }

  private rememberProvenName(from: string, name: string): void {
    this.options.rememberDisplayName?.(from, name);
    this.ctx.bridge
      .call(KeyCommand.UpdateKnownKeyDisplayName, { peerId: from, displayName: name })
      .catch((err) => this.log.db.warn("failed to persist peer display name:", err));
  }

  private async pin(peerId: string, key: string): Promise<void> {
    const { bridge, metrics } = this.ctx;
    try {
      const row = (await bridge.call(KeyCommand.GetKnownKey, { peerId })) as KnownKeyRow | null;
      if (!row) {
        await bridge.call(KeyCommand.SaveKnownKey, { peerId, x25519Public: key });
        this.log.tofu.info(`pinned key for ${short8(peerId)}`);
        this.pinned(peerId, key);
      } else if (row.x25519Public === key) {
        await bridge.call(KeyCommand.SaveKnownKey, { peerId, x25519Public: key });
      } else {
        metrics.increment("crypto.key_warnings");
        this.log.tofu.warn(`KEY CHANGED for ${short8(peerId)}`);
        if (this.warnings.get(peerId)?.newKey !== key) this.warn(peerId, { oldKey: row.x25519Public, newKey: key });
      }
    } catch (err) {
      this.log.tofu.warn("failed to check known key:", err);
    }
  }
}
