import type { CommandBridge } from "../core/bridge";

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridgeOptions {
  /** Answers a command without a handler; without it such a command rejects, as the core's does. */
  otherwise?: FakeHandler;
}

/**
 * A command bridge answering from a table: a handler's return value resolves
 * the call, a thrown value rejects it, and a value that is no function is the
 * answer itself. Unknown commands reject like the core, unless `otherwise`
 * answers them. Every call is recorded with a copy of its arguments.
 */
export class FakeBridge implements CommandBridge {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  /** Each command's `FakeHandler`, or the value it answers; tests may replace entries. */
  readonly handlers: Record<string, unknown>;
  private readonly otherwise: FakeHandler | undefined;

  constructor(handlers: Record<string, unknown> = {}, { otherwise }: FakeBridgeOptions = {}) {
    this.handlers = handlers;
    this.otherwise = otherwise;
  }

  on(command: string, handler: unknown): this {
    this.handlers[command] = handler;
    return this;
  }

  call(command: string, args: object = {}): Promise<unknown> {
    const record = { ...(args as Record<string, unknown>) };
    this.calls.push({ command, args: record });
    return new Promise((resolve) => {
      if (!Object.hasOwn(this.handlers, command)) {
        if (!this.otherwise) throw new Error(`unknown command ${command}`);
        return resolve(this.otherwise(record));
      }
      const handler = this.handlers[command];
      resolve(typeof handler === "function" ? (handler as FakeHandler)(record) : handler);
    });
  }

  /** The commands called, in order. */
  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  /** The arguments of the latest call of `command`. */
  argsOf(command: string): Record<string, unknown> | undefined {
    return [...this.calls].reverse().find((c) => c.command === command)?.args;
  }

  /** The arguments of every call of `command`, in order. */
  allArgsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

/** A promise with its settle functions exposed, for holding a command open. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
