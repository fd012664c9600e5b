// One WebSocket to a relay that never logs in: mailbox frames only, each
// request answered by its reply or a "mailbox-error" with the same requestId.
import type { Logger } from "../core/logger";
import type { TimerHandle, Timers } from "../core/timers";
import type { WebSocketConstructor, WebSocketLike } from "../transport/relay-client";

/** How long a request waits for its answer before the connection is taken for dead. */
export const MAILBOX_REQUEST_TIMEOUT_MS = 20_000;

/** A refusal by the relay ("bad-token", "full", ...), or "unreachable" when there was no answer. */
export class MailboxError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(`${code}: ${message}`);
  }
}

export type MailboxReply = Record<string, unknown>;
/** Signs the relay's owner text for one operation; the owner key never leaves the core. */
export type OwnerSigner = (op: string, mailboxId: string, nonce: string, args: string) => Promise<string>;

export interface MailboxConnectionDeps {
  WebSocket: WebSocketConstructor;
  timers: Timers;
  log: Logger;
}

interface Waiting {
  resolve: (reply: MailboxReply) => void;
  reject: (error: MailboxError) => void;
  timer: TimerHandle;
}

export class MailboxConnection {
  private ws: WebSocketLike | null = null;
  private opened: Promise<void> | null = null;
  private nextId = 1;
  private readonly waiting = new Map<string, Waiting>();
  /** The nonce the next owner operation signs over: every answer to one carries the next. */
  private nonce: string | null = null;
  /** Owner operations run one at a time: each uses the nonce the previous one's answer gave. */
  private ownerChain: Promise<unknown> = Promise.resolve();
  private closedValue = false;
  onChanged: ((mailboxId: string) => void) | null = null;
  onClose: (() => void) | null = null;

  constructor(
    readonly url: string,
    private readonly deps: MailboxConnectionDeps,
  ) {}

  get closed(): boolean {
    return this.closedValue;
  }

  open(): Promise<void> {
    if (this.opened) return this.opened;
    this.opened = new Promise<void>((resolve, reject) => {
      let ws: WebSocketLike;
      try {
        ws = new this.deps.WebSocket(this.url);
      } catch (err) {
        this.closedValue = true;
        reject(new MailboxError("unreachable", String(err)));
        return;
      }
      this.ws = ws;
      ws.onopen = () => resolve();
      ws.onerror = () => reject(new MailboxError("unreachable", `no connection to ${this.url}`));
      ws.onclose = () => {
        reject(new MailboxError("unreachable", `connection to ${this.url} closed`));
        this.shut();
      };
      ws.onmessage = (ev) => this.receive(ev.data);
    });
    return this.opened;
  }

  close(): void {
    const ws = this.ws;
    this.shut();
    ws?.close();
  }

  private shut(): void {
    if (this.closedValue && this.waiting.size === 0) return;
    this.closedValue = true;
    this.ws = null;
    for (const [id, w] of this.waiting) {
      this.deps.timers.clearTimeout(w.timer);
      w.reject(new MailboxError("unreachable", "connection closed"));
      this.waiting.delete(id);
    }
    this.onClose?.();
  }

  private receive(data: unknown): void {
    let frame: unknown;
    try {
      frame = typeof data === "string" ? JSON.parse(data) : null;
    } catch {
      return;
    }
    if (typeof frame !== "object" || frame === null || Array.isArray(frame)) return;
    const f = frame as MailboxReply;
    if (f.type === "ping") {
      this.ws?.send(JSON.stringify({ type: "pong" }));
      return;
    }
    if (f.type === "mailbox-changed") {
      if (typeof f.mailboxId === "string") this.onChanged?.(f.mailboxId);
      return;
    }
    if (typeof f.nonce === "string") this.nonce = f.nonce;
    const id = typeof f.requestId === "string" ? f.requestId : null;
    const w = id === null ? undefined : this.waiting.get(id);
    if (!w || id === null) return;
    this.waiting.delete(id);
    this.deps.timers.clearTimeout(w.timer);
    if (f.type === "mailbox-error") {
      w.reject(
        new MailboxError(typeof f.code === "string" ? f.code : "error", typeof f.message === "string" ? f.message : ""),
      );
    } else {
      w.resolve(f);
    }
  }

  /** Sends one request and waits for its answer. */
  async request(frame: MailboxReply): Promise<MailboxReply> {
    await this.open();
    const ws = this.ws;
    if (!ws || this.closedValue) throw new MailboxError("unreachable", "connection closed");
    const requestId = `r${this.nextId++}`;
    return new Promise<MailboxReply>((resolve, reject) => {
      const timer = this.deps.timers.setTimeout(() => {
        this.waiting.delete(requestId);
        reject(new MailboxError("unreachable", `no answer from ${this.url}`));
        this.close();
      }, MAILBOX_REQUEST_TIMEOUT_MS);
      this.waiting.set(requestId, { resolve, reject, timer });
      ws.send(JSON.stringify({ ...frame, requestId }));
    });
  }

  /**
   * An owner operation: `fields` go out with the signature over the relay's
   * owner text of `op`, `mailboxId`, the current nonce and `args`.
   */
  owner(type: string, op: string, mailboxId: string, args: string, fields: MailboxReply, sign: OwnerSigner) {
    const run = async (): Promise<MailboxReply> => {
      if (this.nonce === null) {
        const answer = await this.request({ type: "mailbox-nonce-request" });
        if (typeof answer.nonce !== "string") throw new MailboxError("invalid", "no nonce");
      }
      const nonce = this.nonce;
      if (nonce === null) throw new MailboxError("invalid", "no nonce");
      this.nonce = null;
      const signature = await sign(op, mailboxId, nonce, args);
      return this.request({ type, mailboxId, ...fields, signature });
    };
    const result = this.ownerChain.then(run, run);
    this.ownerChain = result.catch(() => undefined);
    return result;
  }
}
