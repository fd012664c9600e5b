import { describe, expect, it } from "vitest";
import type { GeoPoint, NetworkTopology, TopologyPeer, TopologyServer } from "../../engine/transport/relay-protocol";
import {
  buildGlobeModel,
  federationPairs,
  flightView,
  currentView,
  MAX_FEDERATION_ARCS,
  spreadOffsets,
  usableGeo,
} from "./globe-model";
import { at } from "../../engine/testing/at";

const OWN = "a".repeat(64);
const BO = "b".repeat(64);
const CY = "c".repeat(64);

const server = (n: number, geo: GeoPoint | null, peerCount = 0): TopologyServer => ({
  url: `wss://r${n}.test`,
  peerCount,
  geo,
});
const peer = (peerId: string, serverUrl: string, geo: GeoPoint | null, displayName = "Ada"): TopologyPeer => ({
  peerId,
  displayName,
  fingerprint: peerId.slice(-6),
  serverUrl,
  geo,
});
const map = (servers: TopologyServer[], peers: TopologyPeer[] = []): NetworkTopology => ({ servers, peers });
const located = (n: number) => Array.from({ length: n }, (_, i) => server(i, { lat: i, lng: i }));
const countKinds = (t: NetworkTopology) => {
  const { arcs, markers } = buildGlobeModel(t, OWN);
  return {
    markers: markers.length,
    federation: arcs.filter((a) => a.kind === "federation").length,
    peerServer: arcs.filter((a) => a.kind === "peer-server").length,
  };
};

describe("globe model", () => {
  it.each([
    [
      "no relay located",
      map([server(1, null), server(2, null)], [peer(OWN, "wss://r1.test", null)]),
      { markers: 0, federation: 0, peerServer: 0 },
    ],
    ["one relay", map(located(1)), { markers: 1, federation: 0, peerServer: 0 }],
    ["three relays", map(located(3)), { markers: 3, federation: 3, peerServer: 0 }],
    ["four relays", map(located(4)), { markers: 4, federation: 6, peerServer: 0 }],
    [
      "a located and an unlocated relay",
      map([server(0, { lat: 1, lng: 2 }), server(1, null)]),
      { markers: 1, federation: 0, peerServer: 0 },
    ],
    [
      "peers on a located and on an unlocated relay",
      map(
        [server(0, { lat: 10, lng: 10 }), server(1, null)],
        [peer(BO, "wss://r0.test", { lat: 11, lng: 11 }), peer(CY, "wss://r1.test", { lat: 12, lng: 12 })],
      ),
      { markers: 3, federation: 0, peerServer: 1 },
    ],
    [
      "a peer on a relay missing from the map",
      map(located(2), [peer(BO, "wss://elsewhere.test", { lat: 5, lng: 5 })]),
      { markers: 3, federation: 1, peerServer: 0 },
    ],
    [
      "a relay listed twice",
      map([...located(2), server(1, { lat: 1, lng: 1 })]),
      { markers: 2, federation: 1, peerServer: 0 },
    ],
  ])("%s", (_, topology, expected) => {
    expect(countKinds(topology)).toEqual(expected);
  });

  it("draws relays and peers with their labels, ids and lines", () => {
    const model = buildGlobeModel(
      map(
        [
          { url: "ws://127.0.0.1:7700", peerCount: 1, geo: { lat: 52.5, lng: 13.4 }, version: "0.4.4" },
          { url: "wss://b.test", peerCount: 2, geo: { lat: 48.9, lng: 2.3 } },
        ],
        [
          peer(OWN, "ws://127.0.0.1:7700", { lat: 52, lng: 13 }, "Ada"),
          peer(BO, "wss://b.test", { lat: 48, lng: 2 }, "Bo"),
        ],
      ),
      OWN,
    );
    const { dlat, dlng } = spreadOffsets(OWN);
    expect(model.markers).toEqual([
      {
        lat: 52.5,
        lng: 13.4,
        label: "127.0.0.1:7700 (1 peer)",
        kind: "server",
        id: "srv-ws://127.0.0.1:7700",
        targetId: "ws://127.0.0.1:7700",
      },
      {
        lat: 48.9,
        lng: 2.3,
        label: "b.test (2 peers)",
        kind: "server",
        id: "srv-wss://b.test",
        targetId: "wss://b.test",
      },
      {
        lat: 52 + dlat,
        lng: 13 + dlng,
        label: `Ada (${OWN.slice(-6)})`,
        kind: "local-peer",
        id: `peer-${OWN}`,
        targetId: OWN,
      },
      expect.objectContaining({ label: `Bo (${BO.slice(-6)})`, kind: "remote-peer", id: `peer-${BO}`, targetId: BO }),
    ]);
    expect(model.localGeo).toEqual({ lat: 52 + dlat, lng: 13 + dlng });
    expect(model.arcs).toEqual([
      { startLat: 52 + dlat, startLng: 13 + dlng, endLat: 52.5, endLng: 13.4, kind: "peer-server" },
      expect.objectContaining({ endLat: 48.9, endLng: 2.3, kind: "peer-server" }),
      { startLat: 52.5, startLng: 13.4, endLat: 48.9, endLng: 2.3, kind: "federation" },
    ]);
  });

  it.each([
    ["has no location but its relay has", map(located(2), [peer(OWN, "wss://r1.test", null)]), { lat: 1, lng: 1 }],
    ["and its relay have no location", map([server(0, null)], [peer(OWN, "wss://r0.test", null)]), null],
    ["is not on the map", map(located(2), [peer(BO, "wss://r1.test", null)]), null],
  ])("the own peer %s: the camera's target", (_, topology, expected) => {
    expect(buildGlobeModel(topology, OWN).localGeo).toEqual(expected);
  });

  it("spreads a PeerId by its own hash, within a quarter degree, the same on every client", () => {
    const abc = spreadOffsets("abc");
    expect(abc.dlat).toBeCloseTo(-0.0578, 4);
    expect(abc.dlng).toBeCloseTo(-0.0147, 4);
    expect(spreadOffsets("abc")).toEqual(abc);
    // A 64-character id overflows 32 bits many times over.
    const { dlat, dlng } = spreadOffsets("3f".repeat(32));
    expect(Math.abs(dlat)).toBeLessThanOrEqual(0.25);
    expect(Math.abs(dlng)).toBeLessThanOrEqual(0.25);

    const here = { lat: 40, lng: -3 };
    const { markers } = buildGlobeModel(
      map(located(1), [peer(BO, "wss://r0.test", here), peer(CY, "wss://r0.test", here)]),
      OWN,
    );
    const remote = markers.filter((m) => m.kind === "remote-peer");
    const [b, c] = [at(remote, 0), at(remote, 1)];
    expect([b.lat, b.lng]).not.toEqual([c.lat, c.lng]);
    for (const m of [b, c]) {
      expect(Math.abs(m.lat - here.lat)).toBeLessThanOrEqual(0.25);
      expect(Math.abs(m.lng - here.lng)).toBeLessThanOrEqual(0.25);
    }
  });

  it.each([
    ["not a number", { lat: Number.NaN, lng: 0 }],
    ["infinite", { lat: 0, lng: Number.POSITIVE_INFINITY }],
    ["latitude past a pole", { lat: 91, lng: 0 }],
    ["longitude past the date line", { lat: 0, lng: -180.5 }],
    ["a text", { lat: "10", lng: 0 } as unknown as GeoPoint],
  ])("treats a position that is %s as no location", (_, geo) => {
    expect(usableGeo(geo)).toBeNull();
    const model = buildGlobeModel(
      map([server(0, geo), ...located(2).slice(1)], [peer(OWN, "wss://r0.test", geo), peer(BO, "wss://r1.test", geo)]),
      OWN,
    );
    expect(model.markers.map((m) => m.id)).toEqual(["srv-wss://r1.test"]);
    expect(model.arcs).toEqual([]);
    expect(model.localGeo).toBeNull();
  });

  it("caps the lines between relays and still gives every relay one", () => {
    expect(federationPairs(25)).toHaveLength(300);
    expect(federationPairs(26)).toHaveLength(MAX_FEDERATION_ARCS);
    const pairs = federationPairs(5000);
    expect(pairs).toHaveLength(MAX_FEDERATION_ARCS);
    expect(pairs.slice(0, 3)).toEqual([
      [0, 1],
      [1, 2],
      [2, 3],
    ]);
    const few = federationPairs(40);
    const linked = new Set(few.flat());
    expect(linked.size).toBe(40);
    expect(new Set(few.map(([a, b]) => `${a}-${b}`)).size).toBe(few.length);

    const { arcs } = buildGlobeModel(
      map(located(5000).map((s, i) => ({ ...s, geo: { lat: (i % 180) - 89, lng: (i % 360) - 179 } }))),
      OWN,
    );
    expect(arcs).toHaveLength(MAX_FEDERATION_ARCS);
  });
});

describe("flight to the own position", () => {
  const to = { lat: 50, lng: 10, altitude: 0.8 };

  it("eases out and ends exactly on the target", () => {
    const from = { lat: 0, lng: 0, altitude: 0.9 };
    expect(flightView(from, to, 0)).toEqual(from);
    const half = flightView(from, to, 650);
    // 1 - (1 - 0.5)^3 = 0.875 of the way after half the time.
    expect(half.lat).toBeCloseTo(43.75);
    expect(half.lng).toBeCloseTo(8.75);
    expect(half.altitude).toBeCloseTo(0.8125);
    expect(flightView(from, to, 1300)).toEqual(to);
    expect(flightView(from, to, 5000)).toEqual(to);
  });

  it.each([
    [20, 350],
    [-170, 180],
    [10, 0],
  ])("turns east from longitude %d by %d degrees", (fromLng, east) => {
    const view = flightView({ lat: 0, lng: fromLng, altitude: 0.9 }, to, 1299.999);
    expect(view.lng - fromLng).toBeCloseTo(east, 1);
  });

  it("starts from 0, 0 at altitude 0.9 when the camera has no view yet", () => {
    expect(currentView(undefined)).toEqual({ lat: 0, lng: 0, altitude: 0.9 });
    expect(currentView({ lat: 5, lng: Number.NaN })).toEqual({ lat: 5, lng: 0, altitude: 0.9 });
  });
});
