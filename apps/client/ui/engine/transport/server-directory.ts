import type { Logger } from "../core/logger";
import { PrefKey, type PreferenceStore } from "../core/preferences";
import { MAX_KNOWN_SERVERS_PER_FRAME } from "./server-list-frames";

/** The deployment's primary relay: always first in the list, never stored. */
export const DEFAULT_RELAY_URL = "wss://relay.tarnwick.net";

export const MAX_SERVERS = 50;
export const MAX_SERVER_URL_LENGTH = 256;
/** Most URLs accepted in one "known-servers" message (the frame's definition says). */
export const MAX_KNOWN_SERVERS_URLS = MAX_KNOWN_SERVERS_PER_FRAME;
/** Most relays kept as peers' suggestions; the newest push out the oldest. */
export const MAX_SUGGESTED_SERVERS = 20;

function parse(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

export function isValidServerUrl(url: unknown): url is string {
  if (typeof url !== "string" || url.length > MAX_SERVER_URL_LENGTH) return false;
  if (!url.startsWith("ws://") && !url.startsWith("wss://")) return false;
  const parsed = parse(url);
  return parsed !== null && parsed.hostname !== "";
}

/** Scheme, "://" and host (with a non-default port), lower-cased; null when invalid. */
export function normalizeServerUrl(url: unknown): string | null {
  if (!isValidServerUrl(url)) return null;
  const parsed = parse(url) as URL;
  const scheme = url.startsWith("wss://") ? "wss" : "ws";
  return `${scheme}://${parsed.host.toLowerCase()}`;
}

const PRIVATE_172 = /^172\.(1[6-9]|2\d|3[01])\./;

/** Loopback and RFC 1918 hosts; such relays are only ever reached by explicit choice. */
export function isPrivateServerHost(url: string): boolean {
  const parsed = parse(url);
  if (!parsed) return false;
  const host = parsed.hostname.toLowerCase();
  return (
    host === "localhost" ||
    host === "127.0.0.1" ||
    host === "[::1]" ||
    host.startsWith("192.168.") ||
    host.startsWith("10.") ||
    PRIVATE_172.test(host)
  );
}

/**
 * Whether the client may ever connect to a relay there: over TLS, or on this
 * machine (a development relay). A plain `ws://` relay elsewhere would let
 * anyone on the path read and rewrite the relay's traffic.
 */
export function isUsableServerUrl(url: string): boolean {
  const parsed = parse(url);
  if (!parsed) return false;
  if (parsed.protocol === "wss:") return true;
  const host = parsed.hostname.toLowerCase();
  return parsed.protocol === "ws:" && (host === "localhost" || host === "[::1]" || host.startsWith("127."));
}

/**
 * The relay servers this client may use, kept only in the preference store
 * (no copy in memory, so every read sees the latest write).
 *
 * The list the client walks holds the default relay and relays it learned
 * from the relays' own maps or that the user accepted. What peers tell about
 * relays ("known-servers") is only a suggestion, kept apart until the user
 * accepts it in the settings: a peer is anyone, and a relay it planted could
 * watch whom this client meets.
 */
export class ServerDirectory {
  constructor(
    private readonly prefs: PreferenceStore,
    private readonly log: Logger,
    readonly defaultUrl: string = DEFAULT_RELAY_URL,
  ) {}

  listServers(): string[] {
    const def = normalizeServerUrl(this.defaultUrl) ?? this.defaultUrl;
    const learned: string[] = [];
    for (const entry of this.readStored()) {
      const normal = normalizeServerUrl(entry);
      if (normal === null || isPrivateServerHost(normal) || !isUsableServerUrl(normal) || normal === def) continue;
      learned.push(normal);
    }
    return [def, ...learned];
  }

  mergeServers(urls: readonly unknown[]): void {
    const working = this.listServers();
    const seen = new Set(working);
    let added = false;
    for (const candidate of urls) {
      if (working.length >= MAX_SERVERS) break;
      const normal = normalizeServerUrl(candidate);
      if (normal === null || isPrivateServerHost(normal) || !isUsableServerUrl(normal) || seen.has(normal)) continue;
      working.push(normal);
      seen.add(normal);
      added = true;
    }
    if (!added) return;
    this.prefs.set(PrefKey.KnownServers, JSON.stringify(working.slice(1)));
    this.log.info(`known servers: ${working.length} total`);
  }

  clearKnownServers(): void {
    this.prefs.remove(PrefKey.KnownServers);
  }

  getPreferredServer(): string | null {
    return this.prefs.get(PrefKey.PreferredServer);
  }

  setPreferredServer(url: string): void {
    const normal = normalizeServerUrl(url);
    if (normal === null || !isUsableServerUrl(normal)) {
      this.log.warn("invalid preferred server url");
      return;
    }
    this.prefs.set(PrefKey.PreferredServer, normal);
  }

  clearPreferredServer(): void {
    this.prefs.remove(PrefKey.PreferredServer);
  }

  /**
   * The receive rule of a peer's "known-servers" message: an array of at most
   * 100 strings, else ignored whole and silently. Usable public relays that
   * are not listed yet become suggestions; none is connected to until the
   * user accepts it.
   */
  receiveKnownServers(urls: unknown): void {
    if (!Array.isArray(urls) || urls.length > MAX_KNOWN_SERVERS_URLS) return;
    if (!urls.every((u) => typeof u === "string")) return;
    const listed = new Set(this.listServers());
    const suggested = this.listSuggestedServers();
    const before = suggested.join(" ");
    for (const candidate of urls) {
      const normal = normalizeServerUrl(candidate);
      if (normal === null || isPrivateServerHost(normal) || !isUsableServerUrl(normal) || listed.has(normal)) continue;
      const at = suggested.indexOf(normal);
      if (at >= 0) suggested.splice(at, 1);
      suggested.push(normal);
    }
    const kept = suggested.slice(-MAX_SUGGESTED_SERVERS);
    if (kept.join(" ") === before) return;
    this.prefs.set(PrefKey.SuggestedServers, JSON.stringify(kept));
  }

  /** Relays peers suggested that the user has neither accepted nor dismissed, oldest first. */
  listSuggestedServers(): string[] {
    const listed = new Set(this.listServers());
    const out: string[] = [];
    for (const entry of this.readList(PrefKey.SuggestedServers)) {
      const normal = normalizeServerUrl(entry);
      if (normal === null || !isUsableServerUrl(normal) || listed.has(normal) || out.includes(normal)) continue;
      out.push(normal);
    }
    return out;
  }

  /** The user accepted a suggestion: it joins the relays the client walks. */
  acceptSuggestedServer(url: string): void {
    this.mergeServers([url]);
    this.dismissSuggestedServer(url);
  }

  dismissSuggestedServer(url: string): void {
    const normal = normalizeServerUrl(url);
    const rest = this.listSuggestedServers().filter((u) => u !== normal);
    if (rest.length > 0) this.prefs.set(PrefKey.SuggestedServers, JSON.stringify(rest));
    else this.prefs.remove(PrefKey.SuggestedServers);
  }

  // Text that is not a JSON array reads as no learned servers; the next merge
  // overwrites it.
  private readStored(): unknown[] {
    return this.readList(PrefKey.KnownServers);
  }

  private readList(key: string): unknown[] {
    const raw = this.prefs.get(key);
    if (raw === null) return [];
    try {
      const parsed: unknown = JSON.parse(raw);
      return Array.isArray(parsed) ? parsed : [];
    } catch {
      return [];
    }
  }
}
