// How the benchmarks that drive real clients from Node report: each case
// prints its figures or one line saying why it could not be measured, the
// benchmark goes on with its next case, and its last line says what was not
// measured. The process then exits non-zero, so that bench/run.sh, which goes
// on with the next benchmark either way, can say so at its end.

/** The first line of what went wrong, short enough for one report line. */
export function reason(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  const line = text.split("\n").find((l) => l.trim() !== "") ?? text;
  return line.length > 300 ? `${line.slice(0, 300)}…` : line;
}

/**
 * `work`, or a rejection naming `what` once `ms` have passed without it. A
 * rejection of `work` after that is not left unhandled.
 */
export function within<T>(what: string, work: Promise<T>, ms: number): Promise<T> {
  work.catch(() => {});
  let timer: NodeJS.Timeout | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms / 1000} s`)), ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

export class Cases {
  private readonly measured: string[] = [];
  private readonly missed: string[] = [];

  /** `bench` starts every line: "calls: call 3: not measured: …". */
  constructor(readonly bench: string) {
    // A step that failed after its case had given up on it ends nothing.
    process.on("unhandledRejection", (error) => this.fail("a step still running", error));
  }

  /** Runs one case: its value, or undefined with the reason printed. */
  async run<T>(name: string, work: () => Promise<T>): Promise<T | undefined> {
    try {
      const value = await work();
      this.measured.push(name);
      return value;
    } catch (error) {
      this.fail(name, error);
      return undefined;
    }
  }

  fail(name: string, error: unknown): void {
    console.log(`${this.bench}: ${name}: not measured: ${reason(error)}`);
    this.missed.push(name);
    process.exitCode = 1;
  }

  /** The closing line. */
  finish(): void {
    if (this.missed.length === 0) {
      console.log(`${this.bench}: every case measured (${this.measured.length})`);
    } else {
      console.log(`${this.bench}: ${this.missed.length} not measured (${this.missed.join("; ")}), ${this.measured.length} measured`);
      process.exitCode = 1;
    }
  }
}
