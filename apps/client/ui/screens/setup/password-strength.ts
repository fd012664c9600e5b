/**
 * How long a password holds out against someone guessing it offline.
 *
 * The identity is derived from the username and password alone, and its
 * public key is announced to every relay and peer. Anyone can therefore test
 * guesses on their own hardware, as fast as they can run Argon2id, without
 * ever talking to this program; no lockout or rate limit can exist. The only
 * defence is a password whose guessing takes too long.
 *
 * The threshold: one Argon2id derivation with our parameters (19 MiB, two
 * passes) is bound by memory bandwidth, about 10,000 a second on one
 * high-end GPU. We assume a determined attacker with ten of them, 100,000
 * guesses a second, and ask that the zxcvbn estimate of guesses needed
 * (which models dictionaries, names, keyboard patterns, dates and
 * substitutions) lasts a century at that speed: about 3.2e14 guesses. That
 * is well above zxcvbn's own top score (4, from 1e10 guesses), which at this
 * speed would fall in about a day.
 */
import type { ZxcvbnResult } from "@zxcvbn-ts/core";

export const ATTACKER_GUESSES_PER_SECOND = 100_000;
const YEAR_SECONDS = 365.25 * 24 * 3600;
export const STRONG_ENOUGH_SECONDS = 100 * YEAR_SECONDS;
/** log10 of the guesses the threshold needs: log10(100 years × 1e5/s) ≈ 14.5. */
export const STRONG_GUESSES_LOG10 = Math.log10(STRONG_ENOUGH_SECONDS * ATTACKER_GUESSES_PER_SECOND);

export interface Strength {
  strong: boolean;
  /** Estimated seconds to find the password at ATTACKER_GUESSES_PER_SECOND. */
  seconds: number;
  /** zxcvbn's explanation of what makes it guessable, when it has one. */
  warning: string | null;
  suggestions: readonly string[];
}

export type StrengthEstimator = (password: string, userInputs: readonly string[]) => Strength;

/** Words that make any password here easier to guess, besides what the person typed. */
const APP_WORDS = ["tarnwick", "tarnwick identity", "peer to peer"];

export function strengthOf(result: Pick<ZxcvbnResult, "guessesLog10" | "feedback">): Strength {
  const seconds = 10 ** result.guessesLog10 / ATTACKER_GUESSES_PER_SECOND;
  return {
    strong: result.guessesLog10 >= STRONG_GUESSES_LOG10,
    seconds,
    warning: result.feedback.warning || null,
    suggestions: result.feedback.suggestions,
  };
}

let loading: Promise<StrengthEstimator> | null = null;

/**
 * The estimator, loaded on first use: its dictionaries are large, and only
 * setup and rotation need them.
 */
export function loadStrengthEstimator(): Promise<StrengthEstimator> {
  loading ??= (async () => {
    const [{ ZxcvbnFactory }, common, en] = await Promise.all([
      import("@zxcvbn-ts/core"),
      import("@zxcvbn-ts/language-common"),
      import("@zxcvbn-ts/language-en"),
    ]);
    const zxcvbn = new ZxcvbnFactory({
      dictionary: { ...common.dictionary, ...en.dictionary },
      graphs: common.adjacencyGraphs,
      translations: en.translations,
    });
    return (password, userInputs) =>
      strengthOf(zxcvbn.check(password, [...APP_WORDS, ...userInputs.filter((w) => w.trim() !== "")]));
  })();
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

/** "less than a second", "3 days", "4 months", "centuries". */
export function guessTimeText(seconds: number): string {
  const units: [number, string][] = [
    [YEAR_SECONDS, "year"],
    [YEAR_SECONDS / 12, "month"],
    [24 * 3600, "day"],
    [3600, "hour"],
    [60, "minute"],
    [1, "second"],
  ];
  if (seconds >= STRONG_ENOUGH_SECONDS) return "centuries";
  if (seconds < 1) return "less than a second";
  for (const [size, name] of units) {
    if (seconds >= size) {
      const n = Math.floor(seconds / size);
      return `${n} ${name}${n === 1 ? "" : "s"}`;
    }
  }
  return "less than a second";
}

/** Why a password is refused, with the time it would take to find it. */
export function weakPasswordText(strength: Strength, subject = "Password"): string {
  const why = strength.warning ? ` ${strength.warning}` : "";
  return `${subject} is too easy to guess: someone testing guesses offline could find it in ${guessTimeText(strength.seconds)}.${why} Use a longer passphrase (Suggest a passphrase gives one).`;
}

/** The line under a password field once it has been estimated. */
export function strengthLine(strength: Strength): string {
  return strength.strong
    ? "Strong: guessing it would take centuries."
    : `Too easy to guess: it could be found in ${guessTimeText(strength.seconds)}.`;
}
