import type { Logger } from "../core/logger";
import { PrefKey, type PreferenceStore } from "../core/preferences";

/** The deployment's primary relay: always first in the list, never stored. */
export const DEFAULT_RELAY_URL = "wss://relay.tarnwick.net";

export const MAX_SERVERS = 50;
export const MAX_SERVER_URL_LENGTH = 256;
/** Most URLs accepted in one "known-servers" message. */
export const MAX_KNOWN_SERVERS_URLS = 100;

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
 * The relay servers this client may use, kept only in the preference store
 * (no copy in memory, so every read sees the latest write).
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
      if (normal === null || isPrivateServerHost(normal) || normal === def) continue;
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
      if (normal === null || isPrivateServerHost(normal) || seen.has(normal)) continue;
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
    if (normal === null) {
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
   * 100 strings, else ignored whole and silently; valid URLs are merged.
   */
  receiveKnownServers(urls: unknown): void {
    if (!Array.isArray(urls) || urls.length > MAX_KNOWN_SERVERS_URLS) return;
    if (!urls.every((u) => typeof u === "string")) return;
    const valid = urls.filter(isValidServerUrl);
    if (valid.length > 0) this.mergeServers(valid);
  }

  // Text that is not a JSON array reads as no learned servers; the next merge
  // overwrites it.
  private readStored(): unknown[] {
    const raw = this.prefs.get(PrefKey.KnownServers);
    if (raw === null) return [];
    try {
      const parsed: unknown = JSON.parse(raw);
      return Array.isArray(parsed) ? parsed : [];
    } catch {
      return [];
    }
  }
}
