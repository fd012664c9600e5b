import { memo } from "react";

/** The 8 bytes drawn from the first 16 hex characters of a key; a byte without its pair is left out. */
function leadingBytes(publicKey: string): number[] {
  const bytes: number[] = [];
  for (let i = 0; i + 2 <= Math.min(16, publicKey.length); i += 2) {
    const byte = Number.parseInt(publicKey.slice(i, i + 2), 16);
    bytes.push(Number.isNaN(byte) ? 0 : byte);
  }
  return bytes;
}

export interface IdenticonPattern {
  color: string;
  /** cells[row][column], 5 × 5, columns 3 and 4 mirroring 1 and 0. */
  cells: boolean[][];
}

export function identiconPattern(publicKey: string): IdenticonPattern {
  const b = leadingBytes(publicKey);
  const at = (i: number) => b[i] ?? 0;
  const hue = (at(0) + at(1) * 256) % 360;
  const saturation = 50 + (at(2) % 30);
  const lightness = 55 + (at(3) % 15);
  const cells: boolean[][] = [];
  for (let r = 0; r < 5; r++) {
    const bit = (c: number) => {
      const k = 3 * r + c;
      return ((at(4 + Math.floor(k / 8)) >> (k % 8)) & 1) === 1;
    };
    const [outer, inner, middle] = [bit(0), bit(1), bit(2)];
    cells.push([outer, inner, middle, inner, outer]);
  }
  return { color: `hsl(${hue}, ${saturation}%, ${lightness}%)`, cells };
}

/** The set cells as one path of squares: a long list draws many avatars, so one element each. */
function cellsPath(cells: boolean[][], cell: number): string {
  let d = "";
  cells.forEach((row, r) =>
    row.forEach((on, c) => {
      if (on) d += `M${c * cell} ${r * cell}h${cell}v${cell}h${-cell}z`;
    }),
  );
  return d;
}

/**
 * The avatar drawn for a peer from its public key. `decorative` where the
 * name is written beside it (a message row, a list option): there the label
 * would only be read out before the name, again and again.
 */
export const Identicon = memo(function Identicon({
  publicKey,
  size,
  decorative = false,
}: {
  publicKey: string;
  size: number;
  decorative?: boolean;
}) {
  const { color, cells } = identiconPattern(publicKey);
  const d = cellsPath(cells, size / 5);
  return (
    <svg
      {...(decorative ? { "aria-hidden": true } : { role: "img", "aria-label": `Avatar for ${publicKey.slice(-6)}` })}
      width={size}
      height={size}
      viewBox={`0 0 ${size} ${size}`}
      className="shrink-0"
    >
      <rect width={size} height={size} rx={size * 0.2} fill="#1a1a2e" />
      {d ? <path d={d} fill={color} /> : null}
    </svg>
  );
});
