import { describe, expect, it, vi } from "vitest";
import { answerSearch, type SearchAnswer, type SearchRequest } from "../../workers/message-search";
import { BackgroundSearch, filterMessages, resultCountText, stepResult, type WorkerLike } from "./search";
import { at } from "../../engine/testing/at";

const items = (bodies: string[]) => bodies.map((body, i) => ({ id: `m${i}`, body }));

class FakeWorker implements WorkerLike {
  readonly requests: SearchRequest[] = [];
  terminated = false;
  onmessage: ((event: { data: SearchAnswer }) => void) | null = null;
  postMessage(request: SearchRequest) {
    this.requests.push(structuredClone(request));
  }
  terminate() {
    this.terminated = true;
  }
  answer(i: number) {
    this.onmessage?.({ data: answerSearch(at(this.requests, i)) });
  }
}

describe("direct search", () => {
  const ten = items(["a cat", "cat", "Cats", " cat ", "x", "x", "x", "x", "x", "x"]);

  it.each([
    ["", 10],
    ["CAT", 4],
    [" cat ", 1], // untrimmed: only the body holding the spaces
    ["dog", 0],
  ])("%j shows %i", (query, n) => {
    expect(filterMessages(ten, query, null)).toHaveLength(n);
  });
});

describe("background search", () => {
  it("answers trimmed and lower-cased; a blank query matches nothing", () => {
    expect(answerSearch({ seq: 1, query: "cat", items: items(["Cat", "dog"]) })).toEqual({ seq: 1, ids: ["m0"] });
    expect(answerSearch({ seq: 2, query: "  ", items: items([" ", "  x"]) }).ids).toEqual([]);
  });

  it("uses only the answer to the latest request; until then the direct rule", () => {
    const worker = new FakeWorker();
    const onAnswer = vi.fn();
    const search = new BackgroundSearch(() => worker, onAnswer);
    const many = items(Array.from({ length: 600 }, (_, i) => (i % 100 === 0 ? `the cat${i}` : `n${i}`)));

    search.ask(" ca", many);
    search.ask(" cat ", many);
    expect(worker.requests.map((r) => [r.seq, r.query])).toEqual([
      [1, "ca"],
      [2, "cat"],
    ]);
    // Before any answer the untrimmed rule holds: " cat " is in no body.
    expect(filterMessages(many, " cat ", search.latest())).toHaveLength(0);

    worker.answer(1);
    expect(search.latest()?.size).toBe(6);
    expect(filterMessages(many, " cat ", search.latest())).toHaveLength(6);
    // The late answer to the first query changes nothing.
    worker.answer(0);
    expect(onAnswer).toHaveBeenCalledTimes(1);
    expect(search.latest()?.size).toBe(6);

    search.dispose();
    expect(worker.terminated).toBe(true);
  });

  it("falls back to the direct rule without a worker", () => {
    const search = new BackgroundSearch(
      () => null,
      () => {},
    );
    expect(search.ask("x", [])).toBe(false);
    expect(search.latest()).toBeNull();
  });
});

describe("result bar", () => {
  it.each([
    [0, "0 results"],
    [1, "1 result"],
    [2, "2 results"],
  ])("%i → %j", (n, text) => expect(resultCountText(n)).toBe(text));

  it.each([
    [0, 3, 1, 1],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [0, 0, 1, 0],
  ] as const)("from %i of %i by %i → %i", (i, n, d, out) => expect(stepResult(i, n, d)).toBe(out));
});
