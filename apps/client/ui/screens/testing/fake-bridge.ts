import type { CommandBridge } from "../../engine/core/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * A command bridge answering from a table: a handler's return value resolves
 * the call, a thrown value rejects it. Unknown commands reject like the core.
 */
export class FakeBridge implements CommandBridge {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];

  /** Each command's `Handler`, or the value it answers. */
  constructor(private readonly handlers: Record<string, unknown> = {}) {}

  on(command: string, handler: unknown): this {
    this.handlers[command] = handler;
    return this;
  }

  call(command: string, args: object = {}): Promise<unknown> {
    const record = { ...(args as Record<string, unknown>) };
    this.calls.push({ command, args: record });
    return new Promise((resolve) => {
      if (!Object.hasOwn(this.handlers, command)) throw new Error(`unknown command ${command}`);
      const handler = this.handlers[command];
      resolve(typeof handler === "function" ? (handler as Handler)(record) : handler);
    });
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  argsOf(command: string): Record<string, unknown> | undefined {
    return [...this.calls].reverse().find((c) => c.command === command)?.args;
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
