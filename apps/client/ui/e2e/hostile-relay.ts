import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { WebSocket, WebSocketServer, type RawData } from "ws";

/**
 * A relay that is not to be trusted, for the suites that check what one can
 * do to real clients. It stands between the clients and a real relay: every
 * frame passes through it, and a test may rewrite, drop or add frames in
 * either direction. The real relay keeps doing the honest work (logins, peer
 * lists, carrying signals), so the hostile one only has to do the attack.
 *
 * It also serves an empty page on its own origin, for the test's own WebRTC
 * endpoints (`hostile-endpoint.ts`): the relay can run endpoints of its own.
 */

export interface RelayFrame {
  type: string;
  [field: string]: unknown;
}

export interface HostileClient {
  /** The identity and device the client registered with; null before its "register". */
  readonly peerId: string | null;
  readonly deviceId: string | null;
  /** Frames the client sent, in order, as the relay would have seen them. */
  readonly sent: RelayFrame[];
  /** Sends a frame to the client as if the real relay had sent it. */
  toClient(frame: RelayFrame): void;
  /** Sends a frame to the real relay as if the client had sent it. */
  toRelay(frame: RelayFrame): void;
}

/**
 * Looks at one frame on its way. Returns the frames to pass on in its place
 * (an empty list drops it), or undefined to pass it on unchanged.
 */
export type FrameHook = (client: HostileClient, frame: RelayFrame) => RelayFrame[] | undefined;

export interface HostileRelay {
  /** What the clients connect to (`--relay`). */
  url: string;
  /** The origin of the relay's own page, for its endpoints. */
  origin: string;
  clients: HostileClient[];
  /** Frames from a client on their way to the real relay. */
  onClientFrame: FrameHook | null;
  /** Frames from the real relay on their way to a client. */
  onRelayFrame: FrameHook | null;
  /** The connected client of that identity (and device), once it has registered. */
  client(peerId: string, deviceId?: string): HostileClient | undefined;
  close(): Promise<void>;
}

/** The text of a WebSocket message, whichever form `ws` hands it in. */
function textOf(data: RawData): string {
  if (Array.isArray(data)) return Buffer.concat(data).toString();
  return Buffer.isBuffer(data) ? data.toString() : Buffer.from(new Uint8Array(data)).toString();
}

function parse(data: RawData): RelayFrame | null {
  try {
    const frame: unknown = JSON.parse(textOf(data));
    return typeof frame === "object" && frame !== null && typeof (frame as RelayFrame).type === "string"
      ? (frame as RelayFrame)
      : null;
  } catch {
    return null;
  }
}

export async function startHostileRelay(upstreamUrl: string): Promise<HostileRelay> {
  const server: Server = createServer((_req, res) => {
    res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>endpoint</title>");
  });
  const wss = new WebSocketServer({ server });
  const sockets = new Set<WebSocket>();
  await new Promise<void>((listening) => server.listen(0, "127.0.0.1", listening));
  const port = (server.address() as AddressInfo).port;

  const relay: HostileRelay = {
    url: `ws://127.0.0.1:${port}`,
    origin: `http://127.0.0.1:${port}`,
    clients: [],
    onClientFrame: null,
    onRelayFrame: null,
    client: (peerId, deviceId) =>
      relay.clients.find((c) => c.peerId === peerId && (deviceId === undefined || c.deviceId === deviceId)),
    async close() {
      for (const socket of sockets) socket.terminate();
      await new Promise<void>((closed) => wss.close(() => closed()));
      await new Promise<void>((closed) => server.close(() => closed()));
    },
  };

  wss.on("connection", (downstream) => {
    const upstream = new WebSocket(upstreamUrl);
    sockets.add(downstream);
    sockets.add(upstream);
    // What the client sends before the real relay answers waits for it.
    const early: string[] = [];
    const client = {
      peerId: null as string | null,
      deviceId: null as string | null,
      sent: [] as RelayFrame[],
      toClient(frame: RelayFrame) {
        if (downstream.readyState === WebSocket.OPEN) downstream.send(JSON.stringify(frame));
      },
      toRelay(frame: RelayFrame) {
        const text = JSON.stringify(frame);
        if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
        else early.push(text);
      },
    };
    relay.clients.push(client);
    upstream.on("open", () => {
      for (const text of early.splice(0)) upstream.send(text);
    });
    downstream.on("message", (data) => {
      const frame = parse(data);
      if (!frame) {
        // Not a frame: the real relay answers it as it answers any such text.
        if (upstream.readyState === WebSocket.OPEN) upstream.send(textOf(data));
        return;
      }
      if (frame.type === "register") {
        client.peerId = typeof frame.peerId === "string" ? frame.peerId : null;
        client.deviceId = typeof frame.deviceId === "string" ? frame.deviceId : null;
      }
      client.sent.push(frame);
      const out = relay.onClientFrame?.(client, frame) ?? [frame];
      for (const f of out) client.toRelay(f);
    });
    upstream.on("message", (data) => {
      const frame = parse(data);
      if (!frame) return;
      const out = relay.onRelayFrame?.(client, frame) ?? [frame];
      for (const f of out) client.toClient(f);
    });
    const end = () => {
      sockets.delete(downstream);
      sockets.delete(upstream);
      downstream.close();
      upstream.close();
      relay.clients = relay.clients.filter((c) => c !== client);
    };
    downstream.on("close", end);
    upstream.on("close", end);
    downstream.on("error", end);
    upstream.on("error", end);
  });
  return relay;
}
