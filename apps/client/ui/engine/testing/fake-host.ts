import type { WebSocketFactory } from "../bridge";

/** What the host's request runner answers past its bound (host/runner.cc). */
export const HOST_QUEUE_FULL = "too many requests waiting";

interface StoredRow {
  id: string;
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  body: string;
  timestamp: number;
  encrypted: boolean;
  messageType: string;
  replyTo: string;
  edited: boolean;
  editedAt: number;
  deliveryStatus: number;
}

interface Request {
  id: number;
  command: string;
  args: Record<string, unknown>;
}

/**
 * The host's end of the command bridge, as far as a flood of store writes
 * sees it: requests wait in one queue bounded as the request runner's is
 * (past `maxQueued` waiting, a request is refused at once with the runner's
 * error), and the core answers, in arrival order, `perTick` of them every
 * `tickMs` of (fake) time. The store keeps messages with their delivery
 * marks, and reactions; `failNext` makes the next answers to a command fail,
 * as a full disk would.
 */
export class FakeHost {
  readonly rows = new Map<string, StoredRow>();
  readonly reactions = new Set<string>();
  /** Every request the core answered, by command name. */
  readonly answered: string[] = [];
  /** Requests refused because the queue was full. */
  refused = 0;
  /** The most requests that waited at once. */
  peakQueued = 0;
  private readonly failures = new Map<string, number>();
  private readonly queue: Request[] = [];
  private busy = false;
  /** Replies not yet delivered to the page. */
  private readonly outbox: object[] = [];
  private onReply: ((text: string) => void) | null = null;

  constructor(
    readonly maxQueued = 4096,
    readonly perTick = 50,
    readonly tickMs = 10,
  ) {}

  /** The bridge's socket factory: each socket opens on the next turn. */
  readonly socket: WebSocketFactory = () => {
    const socket = {
      readyState: 0,
      onopen: null as ((ev: Event) => unknown) | null,
      onmessage: null as ((ev: MessageEvent) => unknown) | null,
      onclose: null as ((ev: CloseEvent) => unknown) | null,
      onerror: null as ((ev: Event) => unknown) | null,
      send: (text: string) => this.receive(JSON.parse(text) as Request),
      close: () => {
        this.onReply = null;
        socket.onclose?.({} as CloseEvent);
      },
    };
    this.onReply = (text) => socket.onmessage?.({ data: text } as MessageEvent);
    setTimeout(() => {
      socket.readyState = 1;
      socket.onopen?.({} as Event);
    }, 0);
    return socket;
  };

  /** Stores a message as `db_add_message` would, with a delivery mark. */
  put(row: Omit<StoredRow, "replyTo" | "edited" | "editedAt" | "deliveryStatus">, deliveryStatus = 0): void {
    this.rows.set(row.id, { ...row, replyTo: "", edited: false, editedAt: 0, deliveryStatus });
  }

  failNext(command: string, times = 1): void {
    this.failures.set(command, (this.failures.get(command) ?? 0) + times);
  }

  count(command: string): number {
    return this.answered.filter((c) => c === command).length;
  }

  private receive(request: Request): void {
    if (this.queue.length >= this.maxQueued) {
      this.refused += 1;
      this.reply([{ id: request.id, error: HOST_QUEUE_FULL }]);
      return;
    }
    this.queue.push(request);
    this.peakQueued = Math.max(this.peakQueued, this.queue.length);
    this.schedule();
  }

  private schedule(): void {
    if (this.busy || this.queue.length === 0) return;
    this.busy = true;
    setTimeout(() => {
      this.busy = false;
      const replies: object[] = [];
      for (const request of this.queue.splice(0, this.perTick)) {
        this.answered.push(request.command);
        try {
          replies.push({ id: request.id, result: this.answer(request.command, request.args) });
        } catch (e) {
          replies.push({ id: request.id, error: (e as Error).message });
        }
      }
      this.reply(replies);
      this.schedule();
    }, this.tickMs);
  }

  private reply(bodies: object[]): void {
    const first = this.outbox.length === 0;
    this.outbox.push(...bodies);
    if (!first) return;
    const send = this.onReply;
    // Replies reach the page on a later turn, as WebSocket messages do.
    setTimeout(() => {
      for (const body of this.outbox.splice(0)) send?.(JSON.stringify(body));
    }, 0);
  }

  private answer(command: string, args: Record<string, unknown>): unknown {
    const failing = this.failures.get(command) ?? 0;
    if (failing > 0) {
      this.failures.set(command, failing - 1);
      throw new Error(`${command} failed: disk I/O error`);
    }
    const mark = (id: string, status: number): number => {
      const row = this.rows.get(id);
      if (!row || row.deliveryStatus >= status) return 0;
      row.deliveryStatus = status;
      return 1;
    };
    switch (command) {
      case "db_get_all_messages":
        return [...this.rows.values()].sort((a, b) => (a.id < b.id ? -1 : 1)).map((r) => ({ ...r }));
      case "db_add_message": {
        const m = args.message as Omit<StoredRow, "edited" | "editedAt" | "deliveryStatus">;
        if (this.rows.has(m.id)) return false;
        this.put(m);
        return true;
      }
      case "db_add_reaction":
        this.reactions.add(JSON.stringify([args.messageId, args.emoji, args.peerId]));
        return null;
      case "db_get_all_reactions":
        return [...this.reactions].map((r) => {
          const [messageId, emoji, peerId] = JSON.parse(r) as string[];
          return { messageId, emoji, peerId };
        });
      case "db_get_deleted_message_ids":
        return [];
      case "db_prune_deleted_ids":
        return 0;
      case "db_mark_delivered":
        mark(String(args.id), Number(args.status));
        return null;
      case "db_mark_delivered_batch":
        return (args.ids as string[]).reduce((n, id) => n + mark(id, Number(args.status)), 0);
      default:
        return null;
    }
  }
}
