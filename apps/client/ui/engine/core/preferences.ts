import type { CommandBridge } from "./bridge";

/**
 * The UI preference store: persistent string keys and values. In the window
 * it is kept by the core in the data directory (`CorePreferenceStore`): the
 * page's own `localStorage` belongs to an origin with the UI server's port,
 * which is new at every launch. Tests and workers use the in-memory store.
 * Every operation is synchronous and never throws: a store that refuses a read
 * reads as absent, one that refuses a write drops it.
 */
export interface PreferenceStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

/** Preference keys of the UI layer. */
export const PrefKey = {
  LogLevel: "tarnwick:log-level",
  Metrics: "tarnwick:metrics",
  KnownServers: "tarnwick:known-servers",
  SuggestedServers: "tarnwick:suggested-servers",
  PreferredServer: "tarnwick:preferred-server",
  DeviceId: "tarnwick:device-id",
  Geo: "tarnwick:geo",
  Notifications: "tarnwick:notifications",
  Sounds: "tarnwick:sounds",
  /** "false": this side tells no peer that it has read their messages (delivery receipts still go). */
  ReadReceipts: "tarnwick:read-receipts",
  /** "false": this side tells no peer that it is typing. */
  TypingIndicators: "tarnwick:typing-indicators",
  /**
   * The sidebar's marks of conversations (screens/layout/conversation-list.ts):
   * a JSON object whose "muted" array lists the conversations (peer or group
   * ids) that raise no alert.
   */
  Conversations: "tarnwick:conversations",
  /** The most peer links kept open at once (see the session's link caps). */
  MaxLinks: "tarnwick:max-links",
  /** Set once the page's own storage has been copied into the core's store. */
  Migrated: "tarnwick:prefs-migrated",
} as const;

/** The bridge's session token (sessionStorage, per window): never a preference. */
export const BRIDGE_SESSION_KEY = "tarnwick:bridge-session";

export class MemoryPreferenceStore implements PreferenceStore {
  readonly values = new Map<string, string>();

  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.values.set(k, v);
  }

  get(key: string): string | null {
    return this.values.get(key) ?? null;
  }

  set(key: string, value: string): void {
    this.values.set(key, value);
  }

  remove(key: string): void {
    this.values.delete(key);
  }
}

/** The subset of the Web Storage interface the store needs. */
export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  readonly length?: number;
  key?(index: number): string | null;
}

export class StoragePreferenceStore implements PreferenceStore {
  constructor(private readonly storage: StorageLike) {}

  get(key: string): string | null {
    try {
      return this.storage.getItem(key);
    } catch {
      return null;
    }
  }

  set(key: string, value: string): void {
    try {
      this.storage.setItem(key, value);
    } catch {
      // Quota exceeded or storage disabled: the value is simply not kept.
    }
  }

  remove(key: string): void {
    try {
      this.storage.removeItem(key);
    } catch {
      // Storage disabled: nothing to remove.
    }
  }
}

export const PrefsCommand = {
  GetAll: "prefs_get_all",
  Set: "prefs_set",
  Remove: "prefs_remove",
} as const;

/**
 * The core's store: every value is read once at start (`load`), reads are
 * answered from memory, and each change is written through to the core in
 * the order it was made. A write the core refuses is reported and dropped;
 * the value stays in memory for the rest of the run.
 */
export class CorePreferenceStore implements PreferenceStore {
  private readonly values = new Map<string, string>();
  private pending: Promise<void> = Promise.resolve();

  constructor(
    private readonly bridge: CommandBridge,
    private readonly onWriteError: (key: string, error: unknown) => void = () => {},
  ) {}

  /** Reads every stored value; false when the core could not answer (the store stays empty). */
  async load(): Promise<boolean> {
    let stored: unknown;
    try {
      stored = await this.bridge.call(PrefsCommand.GetAll);
    } catch {
      return false;
    }
    if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return false;
    for (const [key, value] of Object.entries(stored as Record<string, unknown>)) {
      if (typeof value === "string") this.values.set(key, value);
    }
    return true;
  }

  get(key: string): string | null {
    return this.values.get(key) ?? null;
  }

  set(key: string, value: string): void {
    if (key === BRIDGE_SESSION_KEY || this.values.get(key) === value) return;
    this.values.set(key, value);
    this.write(key, PrefsCommand.Set, { key, value });
  }

  remove(key: string): void {
    if (!this.values.delete(key)) return;
    this.write(key, PrefsCommand.Remove, { key });
  }

  /** Resolves once every change made so far has reached the core (or failed). */
  flush(): Promise<void> {
    return this.pending;
  }

  private write(key: string, command: string, args: object): void {
    this.pending = this.pending.then(() =>
      this.bridge.call(command, args).then(
        () => {},
        (error: unknown) => this.onWriteError(key, error),
      ),
    );
  }
}

/** Every "tarnwick:" key of a page's storage, except the bridge session. */
export function storedEntries(storage: StorageLike): [string, string][] {
  const out: [string, string][] = [];
  try {
    const length = storage.length ?? 0;
    for (let i = 0; i < length; i++) {
      const key = storage.key?.(i);
      if (!key || !key.startsWith("tarnwick:") || key === BRIDGE_SESSION_KEY) continue;
      const value = storage.getItem(key);
      if (value !== null) out.push([key, value]);
    }
  } catch {
    // Storage disabled: nothing to copy.
  }
  return out;
}

/**
 * The store for a window with a bridge to the core: the core's values, and
 * on the first start with the core's store whatever this page's own storage
 * still holds (values the core already has win). Without an answer from the
 * core, the page's storage as before, so a window without a core still keeps
 * its choices for as long as its origin lasts.
 */
export async function loadCorePreferences(
  bridge: CommandBridge,
  legacy: StorageLike | null,
  onWriteError?: (key: string, error: unknown) => void,
): Promise<PreferenceStore> {
  const store = new CorePreferenceStore(bridge, onWriteError);
  if (!(await store.load())) {
    return legacy ? new StoragePreferenceStore(legacy) : new MemoryPreferenceStore();
  }
  if (store.get(PrefKey.Migrated) === null) {
    if (legacy) {
      for (const [key, value] of storedEntries(legacy)) {
        if (store.get(key) === null) store.set(key, value);
      }
    }
    store.set(PrefKey.Migrated, "1");
  }
  return store;
}

/**
 * One store for the whole page whose backing is replaced once the core's
 * values are loaded, so that whatever took the default store earlier (the
 * loggers, the metrics) reads and writes the core's values from then on.
 */
class SwitchableStore implements PreferenceStore {
  constructor(public backing: PreferenceStore) {}
  get(key: string): string | null {
    return this.backing.get(key);
  }
  set(key: string, value: string): void {
    this.backing.set(key, value);
  }
  remove(key: string): void {
    this.backing.remove(key);
  }
}

let defaultStore: SwitchableStore | null = null;

function pageStorage(): StorageLike | null {
  try {
    return (globalThis as { localStorage?: StorageLike }).localStorage ?? null;
  } catch {
    return null;
  }
}

/**
 * The store the engine uses unless one is injected: the core's once
 * `installCorePreferences` has run, before that `localStorage` when the platform
 * has it, otherwise an in-memory store for the life of the process.
 */
export function defaultPreferences(): PreferenceStore {
  if (defaultStore) return defaultStore;
  const storage = pageStorage();
  defaultStore = new SwitchableStore(storage ? new StoragePreferenceStore(storage) : new MemoryPreferenceStore());
  return defaultStore;
}

/** Runs once at start, before the first screen reads a preference: the default store becomes the core's. */
export async function installCorePreferences(
  bridge: CommandBridge,
  onWriteError?: (key: string, error: unknown) => void,
): Promise<PreferenceStore> {
  const store = await loadCorePreferences(bridge, pageStorage(), onWriteError);
  (defaultPreferences() as SwitchableStore).backing = store;
  return defaultPreferences();
}
