import { describe, expect, it, vi } from "vitest";
import { PASSPHRASE_WORD_LIST, PASSPHRASE_WORDS, suggestPassphrase } from "./passphrase";
import {
  ATTACKER_GUESSES_PER_SECOND,
  guessTimeText,
  loadStrengthEstimator,
  STRONG_ENOUGH_SECONDS,
  STRONG_GUESSES_LOG10,
  weakPasswordText,
} from "./password-strength";
import { setupError } from "./setup-rules";
import { rotationError } from "../settings/settings-rules";

const estimate = await loadStrengthEstimator();

describe("the strength threshold", () => {
  it("asks for a century of guessing at 100,000 Argon2id guesses a second", () => {
    expect(ATTACKER_GUESSES_PER_SECOND).toBe(100_000);
    expect(STRONG_ENOUGH_SECONDS / (365.25 * 24 * 3600)).toBe(100);
    expect(STRONG_GUESSES_LOG10).toBeCloseTo(14.5, 1);
  });

  // Each refused one also has zxcvbn score 4 or less than 4: the threshold is
  // stricter than score 4 alone, which "Tr0ub4dor&3" reaches.
  it.each([
    ["12345678", false, "less than a second"],
    ["password", false, "less than a second"],
    ["iloveyou2024", false, null],
    ["Tr0ub4dor&3", false, null],
    ["qwertyuiopasdfgh", false, null],
    ["alicealice123456", false, null],
    ["kT9#mq2!Lp0zXw", false, null],
    ["j8Fk2mQ9xL4pR7tZ", true, "centuries"],
    ["correct horse battery staple", true, "centuries"],
    ["alice keeps a long passphrase 42", true, "centuries"],
  ])("%j strong=%s", (password, strong, time) => {
    const result = estimate(password, ["alice"]);
    expect(result.strong).toBe(strong);
    if (time) expect(guessTimeText(result.seconds)).toBe(time);
    if (!strong) expect(result.seconds).toBeLessThan(STRONG_ENOUGH_SECONDS);
  });

  it("counts the username against a password built from it", () => {
    const alone = estimate("zebrafinchquartz", []).seconds;
    const withName = estimate("zebrafinchquartz", ["zebrafinchquartz"]).seconds;
    expect(withName).toBeLessThan(alone);
  });

  it.each([
    [0.2, "less than a second"],
    [1, "1 second"],
    [59, "59 seconds"],
    [60, "1 minute"],
    [7200, "2 hours"],
    [3 * 86400, "3 days"],
    [100 * 86400, "3 months"],
    [5 * 365.25 * 86400, "5 years"],
    [STRONG_ENOUGH_SECONDS, "centuries"],
  ])("%d seconds read %j", (seconds, text) => {
    expect(guessTimeText(seconds)).toBe(text);
  });
});

describe("refusal texts", () => {
  const fields = (password: string) => ({ username: "alice", displayName: "", password, confirm: password });

  it("refuses a weak password at setup with the reason and the time to guess it", () => {
    const strength = estimate("password", ["alice"]);
    expect(setupError(fields("password"), strength)).toBe(
      "Password is too easy to guess: someone testing guesses offline could find it in less than a second. This is a heavily used password. Use a longer passphrase (Suggest a passphrase gives one).",
    );
    expect(weakPasswordText(estimate("Tr0ub4dor&3", []))).toMatch(
      /^Password is too easy to guess: someone testing guesses offline could find it in \d+ (day|month|hour)s?\./,
    );
  });

  it("checks strength last, once both fields agree, and passes a strong password", () => {
    const weak = estimate("12345678", ["alice"]);
    expect(setupError({ ...fields("12345678"), confirm: "other" }, weak)).toBe("Passwords do not match");
    expect(setupError(fields("12345678"), weak)).toMatch(/^Password is too easy to guess/);
    const strong = "correct horse battery staple";
    expect(setupError(fields(strong), estimate(strong, ["alice"]))).toBeNull();
  });

  it("refuses a weak new password at rotation", () => {
    const f = { currentPassword: "old", newUsername: "alice2", newPassword: "password1", confirm: "password1" };
    expect(rotationError(f, estimate("password1", ["alice2"]))).toMatch(
      /^New password is too easy to guess: someone testing guesses offline could find it in less than a second\./,
    );
  });
});

describe("suggestPassphrase", () => {
  it("gives six words of the list, from the CSPRNG and never Math.random", () => {
    const csprng = vi.spyOn(crypto, "getRandomValues");
    const math = vi.spyOn(Math, "random");
    const phrase = suggestPassphrase();
    const words = phrase.split(" ");
    expect(words).toHaveLength(PASSPHRASE_WORDS);
    for (const w of words) expect(PASSPHRASE_WORD_LIST).toContain(w);
    expect(csprng).toHaveBeenCalled();
    expect(math).not.toHaveBeenCalled();
    csprng.mockRestore();
    math.mockRestore();
    expect(estimate(phrase, []).strong).toBe(true);
  });

  it("maps each 16-bit draw to a word by its low 11 bits, so every word is equally likely", () => {
    expect(PASSPHRASE_WORD_LIST).toHaveLength(2048);
    const fill = (a: Uint16Array) => a.map((_, i) => [0, 2047, 2048, 0xffff, 5, 2048 + 5][i] ?? 0);
    expect(suggestPassphrase(fill).split(" ")).toEqual([0, 2047, 0, 2047, 5, 5].map((i) => PASSPHRASE_WORD_LIST[i]));
  });

  it("differs between calls", () => {
    const seen = new Set(Array.from({ length: 20 }, () => suggestPassphrase()));
    expect(seen.size).toBe(20);
  });
});
