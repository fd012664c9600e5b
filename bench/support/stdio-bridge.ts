// The built program's stdio bridge (`tarnwick --stdio`) as a command bridge,
// for benchmarks that reach the real core the way the window does.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import type { CommandBridge } from "../../apps/client/ui/engine/core/bridge";

interface Pending {
  resolve: (line: string) => void;
  reject: (error: Error) => void;
}

/** `tarnwick --stdio` as a command bridge: many requests in flight, replies in order. */
export class StdioBridge implements CommandBridge {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<number, Pending>();
  private nextId = 1;
  private chunks: Buffer[] = [];
  private readonly exited: Promise<number | null>;

  constructor(binary: string, dataDir: string) {
    this.child = spawn(binary, ["--stdio"], { env: { ...process.env, TARNWICK_DATA_DIR: dataDir } });
    this.child.stderr.resume();
    this.child.stdout.on("data", (chunk: Buffer) => this.receive(chunk));
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.child.on("exit", () => {
      for (const p of this.pending.values()) p.reject(new Error("bridge exited"));
      this.pending.clear();
    });
  }

  /** Sends a request and resolves with its reply line, unparsed. */
  callRaw(command: string, args: object = {}): Promise<string> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, command, args })}\n`);
    });
  }

  async call(command: string, args: object = {}): Promise<unknown> {
    const reply = JSON.parse(await this.callRaw(command, args)) as { result?: unknown; error?: string };
    if (reply.error !== undefined) throw new Error(reply.error);
    return reply.result;
  }

  async close(): Promise<void> {
    this.child.stdin.end();
    await this.exited;
  }

  private receive(chunk: Buffer): void {
    let from = 0;
    for (let nl = chunk.indexOf(10); nl >= 0; nl = chunk.indexOf(10, from)) {
      this.chunks.push(chunk.subarray(from, nl));
      const line = Buffer.concat(this.chunks).toString("utf8");
      this.chunks = [];
      from = nl + 1;
      // Replies come in request order; the id sits at the start of the line.
      const match = /^\{"id":(\d+)/.exec(line);
      const id = match ? Number(match[1]) : this.pending.keys().next().value;
      const waiter = id === undefined ? undefined : this.pending.get(id);
      if (waiter && id !== undefined) {
        this.pending.delete(id);
        waiter.resolve(line);
      }
    }
    if (from < chunk.length) this.chunks.push(chunk.subarray(from));
  }
}
