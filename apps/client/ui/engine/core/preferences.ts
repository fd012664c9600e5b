/**
 * The UI preference store: persistent string keys and values. In the web view
 * it is backed by `localStorage`; tests and workers use the in-memory store.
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
} as const;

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

let defaultStore: PreferenceStore | null = null;

/**
 * The store the engine uses unless one is injected: `localStorage` when the
 * platform has it, otherwise an in-memory store for the life of the process.
 */
export function defaultPreferences(): PreferenceStore {
  if (defaultStore) return defaultStore;
  let storage: StorageLike | undefined;
  try {
    storage = (globalThis as { localStorage?: StorageLike }).localStorage;
  } catch {
    storage = undefined;
  }
  defaultStore = storage ? new StoragePreferenceStore(storage) : new MemoryPreferenceStore();
  return defaultStore;
}
