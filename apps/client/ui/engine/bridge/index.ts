import { CoreCommand, type CommandBridge } from "../core/bridge";
import { commandErrorOf, TarnwickError } from "../core/errors";

/** Subprotocols the host's bridge expects: its own name and the launch token. */
export const BRIDGE_PROTOCOL = "tarnwick-bridge";
const TOKEN_PREFIX = "token.";
const TOKEN_STORAGE_KEY = "tarnwick:bridge-session";

/** Raised when the page runs without the host, or the host went away. */
export class BridgeUnavailableError extends TarnwickError {
  constructor(
    readonly command: string,
    options?: { cause?: unknown },
  ) {
    super("BRIDGE_UNAVAILABLE", `command ${command} failed: the command bridge is not available`, options);
  }
}

/** A bridge for pages opened without the host: every call fails at once. */
export class UnavailableBridge implements CommandBridge {
  call(command: string): Promise<unknown> {
    return Promise.reject(new BridgeUnavailableError(command));
  }
}

type WebSocketLike = Pick<WebSocket, "send" | "close" | "readyState"> & {
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
};
export type WebSocketFactory = (url: string, protocols: string[]) => WebSocketLike;

/**
 * Core commands sent and not yet answered, at most. The host's request
 * runner refuses a request that finds 4096 waiting ("too many requests
 * waiting"), and its reply queue closes the connection past as many, so a
 * flood of store writes (a peer's queue arriving, thousands of marks) must
 * wait here instead: later calls are sent, in order, as replies come in.
 * Half the host's bound leaves room for a second connection (a reloaded
 * page whose old one is still open), while the host holds as much as it
 * can: what is still waiting here when the window closes is not written.
 */
export const MAX_IN_FLIGHT = 2048;

/**
 * Core commands that skip the wait as plugin calls do: a link's proof and the
 * relay's login have deadlines, and waiting behind a flood of store writes
 * (a peer's queue arriving) made a busy client miss them. They are few at a
 * time (one per link being proven), so the host's queue keeps its room.
 */
const URGENT_COMMANDS: ReadonlySet<string> = new Set([
  CoreCommand.SignLinkProof,
  CoreCommand.VerifyLinkProof,
  CoreCommand.SignRelayChallenge,
]);

interface Pending {
  command: string;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  /** Whether it counts against `MAX_IN_FLIGHT`: core commands do, plugin calls do not. */
  limited: boolean;
}

/**
 * The command bridge over the host's loopback WebSocket. Many calls may be
 * in flight; each settles when its own reply arrives, in whatever order the
 * host completes them. A call rejects with a `CommandError` whose message is
 * the core's error text, unchanged, named after the kind the reply carries
 * beside it (`commandErrorOf`: a `WrongCredentialsError` for "wrong_credentials").
 *
 * At most `maxInFlight` core commands are on the wire at once; the rest wait
 * in call order. Shell plugin calls ("plugin:...") skip the wait: the host
 * runs them on a queue of their own, and some wait on a person (a file
 * dialog), which must not hold back the store.
 */
export class WebSocketBridge implements CommandBridge {
  private socket: WebSocketLike | null = null;
  private opened: Promise<WebSocketLike> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  /** Core commands on the wire. */
  private sent = 0;
  /** Core commands waiting for room, oldest first from `head`. */
  private waiting: { id: number; text: string }[] = [];
  private head = 0;
  private readonly lostListeners = new Set<() => void>();

  constructor(
    private readonly url: string,
    private readonly token: string,
    private readonly createSocket: WebSocketFactory = (u, p) => new WebSocket(u, p),
    private readonly maxInFlight = MAX_IN_FLIGHT,
  ) {}

  async call(command: string, args?: object): Promise<unknown> {
    let socket: WebSocketLike;
    try {
      socket = await this.connect();
    } catch (cause) {
      throw new BridgeUnavailableError(command, { cause });
    }
    const id = this.nextId++;
    const limited = !command.startsWith("plugin:") && !URGENT_COMMANDS.has(command);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { command, resolve, reject, limited });
      const text = JSON.stringify({ id, command, args: args ?? {} });
      if (!limited) {
        socket.send(text);
      } else if (this.sent < this.maxInFlight && this.head === this.waiting.length) {
        this.sent += 1;
        socket.send(text);
      } else {
        this.waiting.push({ id, text });
      }
    });
  }

  /** Core commands waiting for room to be sent. */
  get queued(): number {
    return this.waiting.length - this.head;
  }

  onConnectionLost(listener: () => void): () => void {
    this.lostListeners.add(listener);
    return () => this.lostListeners.delete(listener);
  }

  /** Closes the connection; calls still in flight fail. */
  close(): void {
    const socket = this.socket;
    // Forgotten first, so that its own close event is not taken for a lost core.
    this.dropConnection(new Error("bridge closed"));
    socket?.close();
  }

  private connect(): Promise<WebSocketLike> {
    if (this.opened) return this.opened;
    this.opened = new Promise<WebSocketLike>((resolve, reject) => {
      const socket = this.createSocket(this.url, [BRIDGE_PROTOCOL, TOKEN_PREFIX + this.token]);
      this.socket = socket;
      let isOpen = false;
      socket.onopen = () => {
        isOpen = true;
        resolve(socket);
      };
      socket.onmessage = (event) => this.onReply(event.data);
      socket.onerror = () => {
        if (!isOpen) reject(new Error("cannot reach the host"));
      };
      socket.onclose = () => {
        if (!isOpen) reject(new Error("the host refused the connection"));
        if (this.socket !== socket) return;
        this.dropConnection(new Error("connection to the host closed"));
        // An open connection that closes means the core has stopped: what the
        // window still shows can no longer be stored or answered for.
        if (isOpen) for (const listener of [...this.lostListeners]) listener();
      };
    });
    // A failed attempt is forgotten so that the next call tries again.
    this.opened.catch(() => {
      this.opened = null;
      this.socket = null;
    });
    return this.opened;
  }

  private onReply(data: unknown): void {
    if (typeof data !== "string") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch {
      return;
    }
    // A reply that is not an object (JSON null among them) answers no call.
    if (typeof parsed !== "object" || parsed === null) return;
    const reply = parsed as { id?: unknown; result?: unknown; error?: unknown; code?: unknown };
    if (typeof reply.id !== "number") return;
    const call = this.pending.get(reply.id);
    if (!call) return;
    this.pending.delete(reply.id);
    if (call.limited) {
      this.sent -= 1;
      this.sendWaiting();
    }
    if (typeof reply.error === "string") call.reject(commandErrorOf(call.command, reply.error, reply.code));
    else call.resolve(reply.result ?? null);
  }

  private sendWaiting(): void {
    const socket = this.socket;
    while (socket && this.sent < this.maxInFlight && this.head < this.waiting.length) {
      const next = this.waiting[this.head++];
      if (!next) break;
      this.sent += 1;
      socket.send(next.text);
    }
    // The sent part of the list goes once it is the larger part.
    if (this.head > 1024 && this.head * 2 > this.waiting.length) {
      this.waiting = this.waiting.slice(this.head);
      this.head = 0;
    }
  }

  private dropConnection(cause: Error): void {
    this.socket = null;
    this.opened = null;
    this.sent = 0;
    this.waiting = [];
    this.head = 0;
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(new BridgeUnavailableError(call.command, { cause }));
  }
}

interface LocationLike {
  hash: string;
  host: string;
  protocol: string;
  pathname: string;
  search: string;
}

interface BridgeSession {
  token: string;
  bridge: string;
}

/**
 * Reads the launch token from the URL fragment the host opened the window
 * with, keeps it for reloads of this window, and takes it out of the visible
 * address.
 *
 * The bridge is this page's own origin. Only the development server, whose
 * page is served from another origin than the host, may name the host's
 * bridge in the fragment (`allowNamedBridge`): in a release build a local page
 * that found the port could otherwise open the real UI against a bridge of its
 * own and collect what the user types into it.
 */
export function readBridgeSession(
  location: LocationLike,
  storage: Pick<Storage, "getItem" | "setItem"> | null,
  replaceUrl?: (url: string) => void,
  allowNamedBridge = false,
): BridgeSession | null {
  const ownBridge = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/bridge`;
  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  const token = params.get("token");
  if (token && /^[0-9a-f]{64}$/.test(token)) {
    const named = params.get("bridge");
    const session = { token, bridge: allowNamedBridge && named ? named : ownBridge };
    storage?.setItem(TOKEN_STORAGE_KEY, JSON.stringify(session));
    replaceUrl?.(location.pathname + location.search);
    return session;
  }
  try {
    const stored = JSON.parse(storage?.getItem(TOKEN_STORAGE_KEY) ?? "null") as BridgeSession | null;
    if (stored && typeof stored.token === "string" && typeof stored.bridge === "string") {
      return { token: stored.token, bridge: allowNamedBridge ? stored.bridge : ownBridge };
    }
  } catch {
    // An unreadable stored session is the same as none.
  }
  return null;
}

/** The bridge for this page: the host's, or one that always fails. */
export function createBridgeFromLocation(): CommandBridge {
  const session = readBridgeSession(
    window.location,
    window.sessionStorage,
    (url) => window.history.replaceState(window.history.state, "", url),
    import.meta.env.DEV,
  );
  return session ? new WebSocketBridge(session.bridge, session.token) : new UnavailableBridge();
}

/** The host's own settings for the page (`plugin:app.config`). */
export interface HostConfig {
  productName: string;
  version: string;
  defaultRelay: string;
  /** Where the page looks up its location by IP; empty: no lookup. */
  ipGeoEndpoint?: string;
}

export async function readHostConfig(bridge: CommandBridge): Promise<HostConfig | null> {
  try {
    return (await bridge.call("plugin:app.config")) as HostConfig;
  } catch {
    return null;
  }
}
