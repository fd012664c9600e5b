import { describe, expect, it } from "vitest";
import { identiconPattern } from "./identicon";

describe("identiconPattern", () => {
  it("derives the colour from the first four bytes", () => {
    // b0=0x10, b1=0x01 → 272 mod 360; b2=0x1f (31) → 50+1; b3=0x10 (16) → 55+1
    expect(identiconPattern("1001" + "1f10" + "00000000").color).toBe("hsl(272, 51%, 56%)");
  });

  it("sets cells from the bits of bytes 4 and 5 and mirrors the columns", () => {
    // byte 4 = 0b00000101: k=0 (r0,c0) and k=2 (r0,c2); byte 5 = 0b00000001: k=8 (r2,c2)
    const { cells } = identiconPattern("00000000" + "05" + "01" + "0000");
    expect(cells[0]).toEqual([true, false, true, false, true]);
    expect(cells[1]).toEqual([false, false, false, false, false]);
    expect(cells[2]).toEqual([false, false, true, false, false]);
  });

  it.each(["", "ab", "abcdef1", "zz"])("draws a key as short or odd as %j with missing bytes as 0", (key) => {
    const pattern = identiconPattern(key);
    expect(pattern.cells).toHaveLength(5);
    expect(pattern.cells.flat().some(Boolean)).toBe(false);
  });
});
