import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { contrast, oklchToSrgb, over, themeTokens, type Rgb } from "./contrast";

const css = readFileSync(new URL("../assets/styles.css", import.meta.url), "utf8");

/** A colour the markup draws: a token, or a token at an opacity over another (`bg-success/15`). */
type Paint = string | { token: string; alpha: number; over: string };

/**
 * The pairs the screens draw, with the ratio each needs: 4.5 for text, 3
 * for large text, control outlines and marks that carry meaning (presence
 * dots, the focus ring).
 */
const PAIRS: readonly [what: string, fg: Paint, bg: Paint, min: number][] = [
  ["text", "foreground", "background", 4.5],
  ["text on a card", "card-foreground", "card", 4.5],
  ["text on the selected row", "foreground", "background-accent", 4.5],
  ["muted text", "muted-foreground", "background", 4.5],
  ["muted text on a card", "muted-foreground", "card", 4.5],
  ["muted text on muted", "muted-foreground", "muted", 4.5],
  ["primary button", "primary-foreground", "primary", 4.5],
  ["secondary button", "secondary-foreground", "secondary", 4.5],
  ["danger button", "danger-foreground", "danger", 4.5],
  ["call Accept and round call buttons", "success-foreground", "success", 4.5],
  ["own name", "primary", "background", 4.5],
  ["danger text", "danger", "background", 4.5],
  ["danger text on a card", "danger", "card", 4.5],
  ["error line", "danger", "danger-muted", 4.5],
  ["success text", "success", "background", 4.5],
  ["the encrypted badge", "success", { token: "success", alpha: 0.15, over: "background" }, 4.5],
  ["warning hint", "warning", "background", 4.5],
  ["warning hint on a card", "warning", "card", 4.5],
  ["key-change banner", "foreground", { token: "warning", alpha: 0.15, over: "background" }, 4.5],
  ["ringing banner", "foreground", { token: "success", alpha: 0.15, over: "background" }, 4.5],
  ["text field outline", "input", "background", 3],
  ["text field outline on a card", "input", "card", 3],
  ["focus ring", "ring", "background", 3],
  ["danger outline button", "danger", "background", 3],
  ["presence: online", "success", "background", 3],
  ["presence: away", "warning", "background", 3],
];

describe.each([
  ["light", ":root"],
  ["dark", ".dark"],
])("%s theme contrast", (_theme, selector) => {
  const tokens = themeTokens(css, selector);
  const color = (name: string): Rgb => {
    const value = tokens.get(name);
    if (!value) throw new Error(`${selector} has no --${name}`);
    return oklchToSrgb(value);
  };
  const paint = (p: Paint): Rgb => (typeof p === "string" ? color(p) : over(color(p.token), p.alpha, color(p.over)));

  it.each(PAIRS)("%s reaches its ratio", (_what, fg, bg, min) => {
    expect(contrast(paint(fg), paint(bg))).toBeGreaterThanOrEqual(min);
  });
});

describe("contrast", () => {
  it.each([
    ["oklch(1 0 0)", "oklch(0 0 0)", 21],
    ["oklch(0.5 0 0)", "oklch(0.5 0 0)", 1],
    // #767676 on white is the well-known 4.54:1.
    ["oklch(0.5657 0 0)", "oklch(1 0 0)", 4.54],
  ])("%s on %s is %d:1", (a, b, ratio) => {
    expect(contrast(oklchToSrgb(a), oklchToSrgb(b))).toBeCloseTo(ratio, 1);
  });
});
