import type { WebSocketConstructor } from "../transport/relay-client";
import { FakeWebSocket } from "./fake-websocket";

interface Client {
  ws: FakeWebSocket;
  peerId: string | null;
  deviceId: string;
  displayName: string;
  authenticated: boolean;
  nonce: string;
}

/**
 * An in-memory relay for session tests: accepts every connection, challenges
 * each "register", lists and announces peers once the answer arrives (any
 * "sig:<nonce>" counts as valid), forwards signals and announces departures.
 *
 * Devices of one identity behave as on the real relay: a connection sees a
 * `PeerId` while another connection of it exists (its own identity included,
 * listed once), gets "devices" (the other device ids of its identity) before
 * its peer list and on every change, and a signal goes to every connection of
 * the target but the sender; between devices of one identity it carries
 * `fromDeviceId` and honours `targetDeviceId`.
 */
export class FakeRelay {
  readonly clients: Client[] = [];
  readonly frames: Array<{ from: string | null; frame: Record<string, unknown> }> = [];
  private nonces = 0;
  /** When false, new connections stay in CONNECTING. */
  accepting = true;

  readonly WebSocket: WebSocketConstructor;

  constructor() {
    const attach = (ws: FakeWebSocket) => this.attach(ws);
    this.WebSocket = class extends FakeWebSocket {
      constructor(url: string) {
        super(url);
        attach(this);
      }
    };
  }

  /** Drops every connection, as a relay restart does. */
  restart(): void {
    for (const c of this.clients.splice(0)) c.ws.drop();
  }

  online(): string[] {
    return this.live().map((c) => c.peerId!);
  }

  private live(): Client[] {
    return this.clients.filter((c) => c.authenticated);
  }

  private attach(ws: FakeWebSocket) {
    const client: Client = { ws, peerId: null, deviceId: "", displayName: "", authenticated: false, nonce: "" };
    this.clients.push(client);
    const send = ws.send.bind(ws);
    ws.send = (data: string) => {
      send(data);
      queueMicrotask(() => this.onFrame(client, JSON.parse(data) as Record<string, unknown>));
    };
    const close = ws.close.bind(ws);
    ws.close = () => {
      close();
      queueMicrotask(() => this.leave(client));
    };
    queueMicrotask(() => {
      if (this.accepting && ws.readyState === 0) ws.open();
    });
  }

  /** Whether `viewer` sees `peerId`: a connection of it other than the viewer exists. */
  private sees(viewer: Client, peerId: string, without?: Client): boolean {
    return this.live().some((c) => c !== viewer && c !== without && c.peerId === peerId);
  }

  private sendDevices(c: Client) {
    const ids = this.live()
      .filter((o) => o !== c && o.peerId === c.peerId)
      .map((o) => o.deviceId);
    c.ws.receive({ type: "devices", deviceIds: ids });
  }

  private leave(client: Client) {
    const i = this.clients.indexOf(client);
    if (i >= 0) this.clients.splice(i, 1);
    if (!client.authenticated) return;
    for (const c of this.live()) {
      if (c.ws.readyState !== 1) continue;
      if (c.peerId === client.peerId) this.sendDevices(c);
      if (!this.sees(c, client.peerId!)) c.ws.receive({ type: "peer-left", peerId: client.peerId });
    }
  }

  private summary(c: Client) {
    return { peerId: c.peerId!, fingerprint: c.peerId!.slice(-6), displayName: c.displayName };
  }

  private onFrame(client: Client, frame: Record<string, unknown>) {
    this.frames.push({ from: client.peerId, frame });
    if (client.ws.readyState !== 1) return;
    switch (frame.type) {
      case "register":
        client.peerId = frame.peerId as string;
        client.deviceId = typeof frame.deviceId === "string" ? frame.deviceId : "";
        client.displayName = frame.displayName as string;
        client.nonce = (++this.nonces).toString(16).padStart(64, "0");
        client.ws.receive({ type: "challenge", nonce: client.nonce });
        break;
      case "challenge-response": {
        if (frame.signature !== `sig:${client.nonce}` || client.authenticated) return;
        const others = this.live();
        client.authenticated = true;
        const own = others.filter((c) => c.peerId === client.peerId);
        if (own.length > 0) this.sendDevices(client);
        client.ws.receive({ type: "ice-servers", servers: [] });
        const listed = new Map<string, Client>();
        for (const c of [...own, ...others]) if (!listed.has(c.peerId!)) listed.set(c.peerId!, c);
        client.ws.receive({ type: "peer-list", peers: [...listed.values()].map((c) => this.summary(c)) });
        for (const c of others) {
          if (c.ws.readyState !== 1) continue;
          if (c.peerId === client.peerId) this.sendDevices(c);
          if (!this.sees(c, client.peerId!, client)) c.ws.receive({ type: "peer-joined", peer: this.summary(client) });
        }
        break;
      }
      case "signal": {
        if (!client.authenticated) return;
        const own = frame.targetPeerId === client.peerId;
        const target = own && typeof frame.targetDeviceId === "string" ? frame.targetDeviceId : null;
        for (const c of this.live()) {
          if (c === client || c.peerId !== frame.targetPeerId || (target !== null && c.deviceId !== target)) continue;
          c.ws.receive({
            type: "signal",
            fromPeerId: client.peerId,
            ...(own ? { fromDeviceId: client.deviceId } : {}),
            payload: frame.payload,
          });
        }
        break;
      }
    }
  }
}
