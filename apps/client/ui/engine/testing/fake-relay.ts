import type { WebSocketConstructor } from "../transport/relay-client";
import { FakeWebSocket } from "./fake-websocket";

interface Client {
  ws: FakeWebSocket;
  peerId: string | null;
  displayName: string;
  authenticated: boolean;
  nonce: string;
}

/**
 * An in-memory relay for session tests: accepts every connection, challenges
 * each "register", lists and announces peers once the answer arrives (any
 * "sig:<nonce>" counts as valid), forwards signals and announces departures.
 */
export class FakeRelay {
  readonly clients: Client[] = [];
  readonly frames: Array<{ from: string | null; frame: Record<string, unknown> }> = [];
  private nonces = 0;
  /** When false, new connections stay in CONNECTING. */
  accepting = true;

  readonly WebSocket: WebSocketConstructor;

  constructor() {
    const relay = this;
    this.WebSocket = class extends FakeWebSocket {
      constructor(url: string) {
        super(url);
        relay.attach(this);
      }
    };
  }

  /** Drops every connection, as a relay restart does. */
  restart(): void {
    for (const c of this.clients.splice(0)) c.ws.drop();
  }

  online(): string[] {
    return this.clients.filter((c) => c.authenticated).map((c) => c.peerId!);
  }

  private attach(ws: FakeWebSocket) {
    const client: Client = { ws, peerId: null, displayName: "", authenticated: false, nonce: "" };
    this.clients.push(client);
    const send = ws.send.bind(ws);
    ws.send = (data: string) => {
      send(data);
      queueMicrotask(() => this.onFrame(client, JSON.parse(data)));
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

  private leave(client: Client) {
    const i = this.clients.indexOf(client);
    if (i >= 0) this.clients.splice(i, 1);
    if (client.authenticated) this.broadcast(client, { type: "peer-left", peerId: client.peerId });
  }

  private summary(c: Client) {
    return { peerId: c.peerId!, fingerprint: c.peerId!.slice(-6), displayName: c.displayName };
  }

  private broadcast(except: Client, frame: object) {
    for (const c of this.clients) if (c !== except && c.authenticated && c.ws.readyState === 1) c.ws.receive(frame);
  }

  private onFrame(client: Client, frame: Record<string, unknown>) {
    this.frames.push({ from: client.peerId, frame });
    if (client.ws.readyState !== 1) return;
    switch (frame.type) {
      case "register":
        client.peerId = frame.peerId as string;
        client.displayName = frame.displayName as string;
        client.nonce = (++this.nonces).toString(16).padStart(64, "0");
        client.ws.receive({ type: "challenge", nonce: client.nonce });
        break;
      case "challenge-response":
        if (frame.signature !== `sig:${client.nonce}` || client.authenticated) return;
        client.authenticated = true;
        client.ws.receive({ type: "ice-servers", servers: [] });
        client.ws.receive({
          type: "peer-list",
          peers: this.clients.filter((c) => c !== client && c.authenticated).map((c) => this.summary(c)),
        });
        this.broadcast(client, { type: "peer-joined", peer: this.summary(client) });
        break;
      case "signal": {
        if (!client.authenticated) return;
        const target = this.clients.find((c) => c.authenticated && c.peerId === frame.targetPeerId);
        target?.ws.receive({ type: "signal", fromPeerId: client.peerId, payload: frame.payload });
        break;
      }
    }
  }
}
