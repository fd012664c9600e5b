import type { SearchAnswer, SearchRequest } from "../../workers/message-search";
import { plural } from "../plural";

/** From this many messages on, search runs in the background worker. */
export const WORKER_SEARCH_THRESHOLD = 500;

export interface SearchItem {
  id: string;
  body: string;
}

/** The direct rule: the lower-cased body contains the lower-cased query as typed, spaces and all. */
export function matchesUntrimmed(body: string, query: string): boolean {
  return body.toLowerCase().includes(query.toLowerCase());
}

/** The part of a worker the search needs; a Worker fits. */
export interface WorkerLike {
  postMessage(request: SearchRequest): void;
  terminate(): void;
  onmessage: ((event: { data: SearchAnswer }) => void) | null;
}

/**
 * Asks the worker and keeps only the answer to the latest request; answers
 * to older queries arriving late are dropped. The worker is made on first
 * need and ended by `dispose`.
 */
export class BackgroundSearch {
  private worker: WorkerLike | null = null;
  private seq = 0;
  private answered: { seq: number; ids: ReadonlySet<string> } | null = null;

  constructor(
    private readonly makeWorker: () => WorkerLike | null,
    private readonly onAnswer: () => void,
  ) {}

  /** Sends a new request; returns false when no worker can be had. */
  ask(query: string, items: readonly SearchItem[]): boolean {
    if (!this.worker) {
      this.worker = this.makeWorker();
      if (!this.worker) return false;
      this.worker.onmessage = (event) => {
        if (event.data.seq !== this.seq) return;
        this.answered = { seq: event.data.seq, ids: new Set(event.data.ids) };
        this.onAnswer();
      };
    }
    this.seq += 1;
    this.worker.postMessage({
      seq: this.seq,
      query: query.trim().toLowerCase(),
      items: items.map(({ id, body }) => ({ id, body })),
    });
    return true;
  }

  /** The matching ids of the latest request, or null while it is unanswered. */
  latest(): ReadonlySet<string> | null {
    return this.answered && this.answered.seq === this.seq ? this.answered.ids : null;
  }

  dispose(): void {
    this.worker?.terminate();
    this.worker = null;
  }
}

/**
 * The messages a query shows: all for an empty query; the worker's answer
 * when there is one for this query; otherwise the direct rule.
 */
export function filterMessages<T extends SearchItem>(
  items: readonly T[],
  query: string,
  answer: ReadonlySet<string> | null,
): readonly T[] {
  if (query === "") return items;
  if (answer) return items.filter((m) => answer.has(m.id));
  return items.filter((m) => matchesUntrimmed(m.body, query));
}

export function resultCountText(count: number): string {
  return plural(count, "result");
}

/** Stepping through results with wrap-around. */
export function stepResult(index: number, count: number, delta: 1 | -1): number {
  if (count === 0) return 0;
  return (index + delta + count) % count;
}
