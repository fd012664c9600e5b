import { describe, expect, it } from "vitest";
import { MemoryPreferenceStore } from "../core/preferences";
import { recordingLoggers } from "../testing/log-recorder";
import {
  isPrivateServerHost,
  isUsableServerUrl,
  isValidServerUrl,
  normalizeServerUrl,
  ServerDirectory,
} from "./server-directory";

const DEFAULT = "wss://relay.example.org";

function setup(stored?: unknown) {
  const prefs = new MemoryPreferenceStore(
    stored === undefined
      ? {}
      : { "tarnwick:known-servers": typeof stored === "string" ? stored : JSON.stringify(stored) },
  );
  const { sink, loggers } = recordingLoggers();
  const dir = new ServerDirectory(prefs, loggers.get("discovery"), DEFAULT);
  return { prefs, sink, dir };
}

describe("server URLs", () => {
  it.each([
    ["wss://Relay.Example.COM:8443/path?q=1#f", "wss://relay.example.com:8443"],
    ["wss://Relay.Example.COM:443/path", "wss://relay.example.com"],
    ["ws://host.example:80", "ws://host.example"],
    ["ws://host.example:443", "ws://host.example:443"],
    ["wss://user:pw@host.example", "wss://host.example"],
    ["WSS://host.example", null],
    ["https://host.example", null],
    ["wss://", null],
    ["wss://host with space", null],
    [42, null],
    [null, null],
  ])("%s normalises to %s", (input, expected) => {
    expect(normalizeServerUrl(input)).toBe(expected);
    expect(isValidServerUrl(input)).toBe(expected !== null);
  });

  it("accepts 256 characters and refuses 257", () => {
    const base = "wss://a.example/";
    const url256 = base + "x".repeat(256 - base.length);
    expect(isValidServerUrl(url256)).toBe(true);
    expect(isValidServerUrl(url256 + "x")).toBe(false);
  });

  it.each([
    ["ws://localhost:8080", true],
    ["ws://LOCALHOST", true],
    ["ws://127.0.0.1", true],
    ["ws://[::1]:9000", true],
    ["wss://10.20.30.40", true],
    ["wss://172.16.0.1", true],
    ["wss://172.31.255.1", true],
    ["wss://192.168.1.1", true],
    ["wss://172.32.0.1", false],
    ["wss://172.15.0.1", false],
    ["wss://11.0.0.1", false],
    ["wss://relay.example.org", false],
    ["not a url", false],
  ])("%s private: %s", (url, priv) => {
    expect(isPrivateServerHost(url)).toBe(priv);
  });
});

describe("ServerDirectory", () => {
  it("lists the default alone when nothing is stored or the store is not an array", () => {
    expect(setup().dir.listServers()).toEqual([DEFAULT]);
    expect(setup("{oops").dir.listServers()).toEqual([DEFAULT]);
    expect(setup({ a: 1 }).dir.listServers()).toEqual([DEFAULT]);
  });

  it("normalises stored entries and hides invalid, private and default ones, keeping order", () => {
    const { dir } = setup([
      "wss://B.example/x",
      7,
      "bogus",
      "ws://192.168.0.2",
      DEFAULT,
      "wss://a.example",
      "wss://b.example",
    ]);
    expect(dir.listServers()).toEqual([DEFAULT, "wss://b.example", "wss://a.example", "wss://b.example"]);
  });

  it("merges new public servers, logs the total, and rewrites without stale entries", () => {
    const { dir, prefs, sink } = setup(["ws://10.0.0.1", "wss://a.example"]);
    dir.mergeServers(["wss://A.example/", DEFAULT, "ws://localhost", "wss://172.32.1.1", 5, "wss://b.example"]);
    expect(JSON.parse(prefs.get("tarnwick:known-servers")!)).toEqual([
      "wss://a.example",
      "wss://172.32.1.1",
      "wss://b.example",
    ]);
    expect(sink.texts()).toEqual(["[discovery] known servers: 4 total"]);
  });

  it("writes and logs nothing when nothing new arrives", () => {
    const { dir, prefs, sink } = setup(["wss://a.example"]);
    dir.mergeServers(["wss://a.example", DEFAULT, "ws://127.0.0.1"]);
    expect(prefs.get("tarnwick:known-servers")).toBe(JSON.stringify(["wss://a.example"]));
    expect(sink.lines).toEqual([]);
  });

  it("caps the list at 50 entries including the default", () => {
    const urls = Array.from({ length: 60 }, (_, i) => `wss://s${i}.example`);
    const { dir, prefs, sink } = setup();
    dir.mergeServers(urls);
    const list = dir.listServers();
    expect(list).toHaveLength(50);
    expect(list[49]).toBe("wss://s48.example");
    sink.clear();
    const before = prefs.get("tarnwick:known-servers");
    dir.mergeServers(["wss://late.example"]);
    expect(prefs.get("tarnwick:known-servers")).toBe(before);
    expect(sink.lines).toEqual([]);
  });

  it("stores a normalised preferred server, refuses an invalid one, and clears", () => {
    const { dir, sink } = setup();
    dir.setPreferredServer("wss://Pref.example:443/x");
    expect(dir.getPreferredServer()).toBe("wss://pref.example");
    dir.setPreferredServer("http://nope");
    expect(dir.getPreferredServer()).toBe("wss://pref.example");
    expect(sink.texts("warn")).toEqual(["[discovery] invalid preferred server url"]);
    dir.clearPreferredServer();
    expect(dir.getPreferredServer()).toBeNull();
  });

  it("clearKnownServers leaves the default alone", () => {
    const { dir } = setup(["wss://a.example"]);
    dir.clearKnownServers();
    expect(dir.listServers()).toEqual([DEFAULT]);
  });

  // A peer is anyone: what it tells about relays is only ever a suggestion.
  it.each([
    ["101 URLs", Array.from({ length: 101 }, (_, i) => `wss://k${i}.example`), []],
    ["a number among strings", ["wss://a.example", 3], []],
    ["not an array", "wss://a.example", []],
    ["some invalid strings", ["nope", "wss://a.example", "ftp://x"], ["wss://a.example"]],
    ["plain ws:// and private relays", ["ws://plain.example", "wss://10.0.0.1", "ws://127.0.0.1:7700"], []],
    ["relays already listed", [DEFAULT, "wss://B.example/x", "wss://c.example"], ["wss://c.example"]],
  ])("a known-servers message with %s suggests %j and adds nothing to the walk", (_name, urls, suggested) => {
    const { dir } = setup(["wss://b.example"]);
    dir.receiveKnownServers(urls);
    expect(dir.listServers()).toEqual([DEFAULT, "wss://b.example"]);
    expect(dir.listSuggestedServers()).toEqual(suggested);
  });

  it("keeps the newest 20 suggestions; accepting one adds it to the walk, dismissing drops it", () => {
    const { dir } = setup();
    dir.receiveKnownServers(Array.from({ length: 30 }, (_, i) => `wss://s${i}.example`));
    dir.receiveKnownServers(["wss://s12.example"]);
    const list = dir.listSuggestedServers();
    expect(list).toHaveLength(20);
    expect(list[0]).toBe("wss://s10.example");
    expect(list[19]).toBe("wss://s12.example");
    dir.acceptSuggestedServer("wss://s12.example");
    dir.dismissSuggestedServer("wss://s10.example");
    expect(dir.listServers()).toEqual([DEFAULT, "wss://s12.example"]);
    expect(dir.listSuggestedServers()).toEqual(list.slice(1, 19));
  });

  it("walks and prefers only TLS relays or relays on this machine", () => {
    const { dir, prefs } = setup(["ws://plain.example", "wss://tls.example"]);
    expect(dir.listServers()).toEqual([DEFAULT, "wss://tls.example"]);
    dir.mergeServers(["ws://other.example"]);
    expect(JSON.parse(prefs.get("tarnwick:known-servers")!)).toEqual(["ws://plain.example", "wss://tls.example"]);
    dir.setPreferredServer("ws://plain.example");
    expect(dir.getPreferredServer()).toBeNull();
    dir.setPreferredServer("ws://127.0.0.1:7700");
    expect(dir.getPreferredServer()).toBe("ws://127.0.0.1:7700");
  });
});

describe("isUsableServerUrl", () => {
  it.each([
    ["wss://relay.example", true],
    ["ws://127.0.0.1:7700", true],
    ["ws://localhost:7700", true],
    ["ws://[::1]:7700", true],
    ["ws://relay.example", false],
    ["ws://192.168.1.2", false],
    ["https://relay.example", false],
  ])("%s: %s", (url, usable) => {
    expect(isUsableServerUrl(url)).toBe(usable);
  });
});
