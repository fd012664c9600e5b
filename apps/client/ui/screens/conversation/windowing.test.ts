import { describe, expect, it } from "vitest";
import { rowWindow } from "./windowing";

describe("row window", () => {
  it.each([1, 200])("draws all %i rows", (count) => {
    expect(rowWindow(count, { scrollTop: 5000, scrollHeight: 10_000, viewHeight: 600 })).toEqual({
      start: 0,
      end: count,
      padTop: 0,
      padBottom: 0,
    });
  });

  it.each([
    // count, scrollTop, scrollHeight, viewHeight → start, end, row height
    [201, 0, 0, 600, 0, 45, 24], // nothing measured yet: the smallest height
    [201, 0, 201 * 50, 600, 0, 32, 50],
    [1000, 40 * 50, 1000 * 50, 600, 20, 72, 50],
    [1000, 0, 1000 * 200, 800, 0, 30, 80], // tall rows are estimated at 80 px
    [1000, 49_000 * 100, 1000 * 50, 600, 1000, 1000, 50], // scrolled past the end
  ])("%i rows at top %i of %i in %i px → rows %i to %i of %i px", (count, top, height, view, start, end, h) => {
    const w = rowWindow(count, { scrollTop: top, scrollHeight: height, viewHeight: view });
    expect([w.start, w.end]).toEqual([start, end]);
    expect(w.padTop).toBe(start * h);
    expect(w.padBottom).toBe((count - end) * h);
  });
});
