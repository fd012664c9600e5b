import { describe, expect, it } from "vitest";
import type { CommandBridge } from "./bridge";
import {
  BRIDGE_SESSION_KEY,
  CorePreferenceStore,
  loadCorePreferences,
  PrefKey,
  StoragePreferenceStore,
  type StorageLike,
} from "./preferences";

/** One page origin's Web Storage; every launch of the window gets a new one (a new port). */
class OriginStorage implements StorageLike {
  readonly map = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.map.set(k, v);
  }
  get length() {
    return this.map.size;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
}

/**
 * The core's preference commands over a "data directory" that outlives each
 * launch. Answers come back in a later task, as over the real bridge; `fail`
 * makes every call refuse.
 */
class FakeCore implements CommandBridge {
  readonly file = new Map<string, string>();
  readonly calls: string[] = [];
  fail: string | null = null;
  async call(command: string, args: { key?: string; value?: string } = {}): Promise<unknown> {
    await Promise.resolve();
    this.calls.push(command);
    if (this.fail) throw new Error(this.fail);
    switch (command) {
      case "prefs_get_all":
        return Object.fromEntries(this.file);
      case "prefs_set":
        if (args.key === BRIDGE_SESSION_KEY) throw new Error("preference key: the bridge session is not a preference");
        this.file.set(args.key!, args.value!);
        return null;
      case "prefs_remove":
        this.file.delete(args.key!);
        return null;
      default:
        throw new Error(`command ${command} not found`);
    }
  }
}

/** One launch of the window: a fresh page on a new origin, over the same core. */
async function launch(core: FakeCore, origin: OriginStorage | null) {
  const errors: string[] = [];
  const prefs = await loadCorePreferences(core, origin, (key) => errors.push(key));
  const flush = () => (prefs instanceof CorePreferenceStore ? prefs.flush() : Promise.resolve());
  return { prefs, errors, flush };
}

describe("preferences across launches on a new origin each time", () => {
  it("keep what was set in an earlier launch, and the first launch copies the old origin's values", async () => {
    const core = new FakeCore();
    // Before this version every choice lived in the page's storage.
    const before = new OriginStorage({
      "tarnwick:theme": "light",
      [PrefKey.Notifications]: "false",
      [BRIDGE_SESSION_KEY]: '{"token":"00","bridge":"ws://127.0.0.1:1/bridge"}',
      "someone-else": "x",
    });
    const first = await launch(core, before);
    expect(first.prefs.get("tarnwick:theme")).toBe("light");
    first.prefs.set(PrefKey.Sounds, "false");
    await first.flush();
    expect(Object.fromEntries(core.file)).toEqual({
      "tarnwick:theme": "light",
      [PrefKey.Notifications]: "false",
      [PrefKey.Sounds]: "false",
      [PrefKey.Migrated]: "1",
    });

    // A new port: the page's storage is empty.
    const second = await launch(core, new OriginStorage());
    expect(second.prefs.get("tarnwick:theme")).toBe("light");
    expect(second.prefs.get(PrefKey.Notifications)).toBe("false");
    expect(second.prefs.get(PrefKey.Sounds)).toBe("false");
    expect(second.prefs.get(BRIDGE_SESSION_KEY)).toBeNull();
    second.prefs.set("tarnwick:theme", "dark");
    second.prefs.remove(PrefKey.Notifications);
    await second.flush();

    // The copy happens once: an origin that still holds old values later changes nothing.
    const third = await launch(
      core,
      new OriginStorage({ "tarnwick:theme": "light", [PrefKey.Notifications]: "false" }),
    );
    expect(third.prefs.get("tarnwick:theme")).toBe("dark");
    expect(third.prefs.get(PrefKey.Notifications)).toBeNull();
    expect(third.errors).toEqual([]);
  });

  it("a value the core already has wins over the old origin's on the first launch", async () => {
    const core = new FakeCore();
    core.file.set("tarnwick:theme", "dark");
    const { prefs } = await launch(core, new OriginStorage({ "tarnwick:theme": "light", "tarnwick:geo": "{}" }));
    expect(prefs.get("tarnwick:theme")).toBe("dark");
    expect(prefs.get("tarnwick:geo")).toBe("{}");
  });

  it("changes reach the core in the order they were made, and an unchanged value is not written again", async () => {
    const core = new FakeCore();
    const { prefs, flush } = await launch(core, null);
    await flush();
    core.calls.length = 0;
    prefs.set("tarnwick:theme", "light");
    prefs.set("tarnwick:theme", "light");
    prefs.remove("tarnwick:theme");
    prefs.remove("tarnwick:theme");
    prefs.set("tarnwick:theme", "dark");
    // Reads answer at once, before the core has seen anything.
    expect(prefs.get("tarnwick:theme")).toBe("dark");
    await flush();
    expect(core.calls).toEqual(["prefs_set", "prefs_remove", "prefs_set"]);
    expect(core.file.get("tarnwick:theme")).toBe("dark");
  });

  it("the bridge session is never written to the core, even when asked", async () => {
    const core = new FakeCore();
    const { prefs, flush, errors } = await launch(core, null);
    prefs.set(BRIDGE_SESSION_KEY, "{}");
    await flush();
    expect(core.file.has(BRIDGE_SESSION_KEY)).toBe(false);
    expect(errors).toEqual([]);
  });

  it("a write the core refuses is reported and the value stays for this launch", async () => {
    const core = new FakeCore();
    const { prefs, flush, errors } = await launch(core, null);
    await flush();
    core.fail = "preferences: failed to write: No space left on device";
    prefs.set("tarnwick:theme", "light");
    await flush();
    expect(errors).toEqual(["tarnwick:theme"]);
    expect(prefs.get("tarnwick:theme")).toBe("light");
  });

  it.each([
    ["refuses every call", (core: FakeCore) => void (core.fail = "no bridge")],
    ["answers something else", (core: FakeCore) => void (core.call = () => Promise.resolve(["not", "an", "object"]))],
  ])("without an answer from the core (it %s) the page's own storage is used", async (_, breakCore) => {
    const core = new FakeCore();
    breakCore(core);
    const origin = new OriginStorage({ "tarnwick:theme": "light" });
    const { prefs } = await launch(core, origin);
    expect(prefs).toBeInstanceOf(StoragePreferenceStore);
    expect(prefs.get("tarnwick:theme")).toBe("light");
    prefs.set("tarnwick:theme", "dark");
    expect(origin.getItem("tarnwick:theme")).toBe("dark");
  });
});
