import type { ChatMessage } from "../../engine/messaging/conversation-cache";
import type { IdleScheduler } from "../../engine/core/timers";

export interface BodyCache {
  getDecryptedBody(message: ChatMessage): string | undefined;
  putDecryptedBody(message: ChatMessage, text: string): void;
}

/**
 * Decryptions kept in flight at once. Each is a round trip to the core, so
 * one at a time leaves the rows of a new screen waiting on the round trips
 * (about 150 ms for a screenful while scrolling); a few at once keep the
 * core busy instead, and still leave room for every other command.
 */
export const DECRYPTIONS_IN_FLIGHT = 8;

/**
 * Decrypts, from idle moments on, the messages the view asks for (those on
 * screen and a margin), keeping the results in the cache's decrypted bodies.
 * A message that cannot be decrypted is not tried again until the peer keys
 * change. A long conversation thus costs only what is looked at, and a key
 * change re-decrypts only what is still asked for.
 */
export class DisplayDecryption {
  private wanted: readonly ChatMessage[] = [];
  private readonly failed = new Set<string>();
  private readonly inFlight = new Set<string>();
  private keyVersion = -1;
  private cancel: (() => void) | null = null;
  private running = false;
  private disposed = false;

  constructor(
    private readonly bodies: BodyCache,
    private readonly decrypt: (message: ChatMessage) => Promise<string | null>,
    private readonly idle: IdleScheduler,
    /** Called after each batch of newly decrypted bodies. */
    private readonly onDecrypted: () => void,
    private readonly onError: (error: unknown) => void = () => {},
  ) {}

  /** The body to show: plain text, the decrypted text, or undefined while it is not known. */
  bodyOf(message: ChatMessage): string | undefined {
    if (!message.encrypted) return message.body;
    return this.bodies.getDecryptedBody(message);
  }

  /** True once a decryption of the message failed (or found no key) under the current keys. */
  isUndecryptable(message: ChatMessage): boolean {
    return this.failed.has(message.id);
  }

  /** Replaces the set of messages to decrypt; a new key version retries failed ones. */
  want(messages: readonly ChatMessage[], keyVersion: number): void {
    if (keyVersion !== this.keyVersion) {
      this.keyVersion = keyVersion;
      this.failed.clear();
    }
    this.wanted = messages;
    this.schedule();
  }

  dispose(): void {
    this.disposed = true;
    this.cancel?.();
    this.cancel = null;
  }

  private pending(): ChatMessage | undefined {
    return this.wanted.find(
      (m) =>
        m.encrypted &&
        !this.failed.has(m.id) &&
        !this.inFlight.has(m.id) &&
        this.bodies.getDecryptedBody(m) === undefined,
    );
  }

  private schedule(): void {
    if (this.disposed || this.running || this.cancel || !this.pending()) return;
    this.cancel = this.idle(() => {
      this.cancel = null;
      void this.run();
    });
  }

  private async run(): Promise<void> {
    this.running = true;
    let decrypted = 0;
    // Each lane takes the next message nobody has taken; together they keep
    // up to DECRYPTIONS_IN_FLIGHT calls open.
    const lane = async () => {
      for (let m = this.pending(); m && !this.disposed; m = this.pending()) {
        const version = this.keyVersion;
        this.inFlight.add(m.id);
        try {
          const text = await this.decrypt(m);
          if (this.disposed) return;
          if (text === null) this.failed.add(m.id);
          else {
            this.bodies.putDecryptedBody(m, text);
            decrypted += 1;
            // Let the page paint between steps of a long batch.
            if (decrypted % 20 === 0) this.onDecrypted();
          }
        } catch (error) {
          if (version === this.keyVersion) this.failed.add(m.id);
          this.onError(error);
        } finally {
          this.inFlight.delete(m.id);
        }
      }
    };
    try {
      await Promise.all(Array.from({ length: DECRYPTIONS_IN_FLIGHT }, lane));
    } finally {
      this.running = false;
    }
    if (this.disposed) return;
    if (decrypted % 20 !== 0) this.onDecrypted();
    this.schedule();
  }
}
