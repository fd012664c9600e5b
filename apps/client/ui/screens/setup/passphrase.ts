import { wordlist } from "@scure/bip39/wordlists/english.js";

/**
 * Six words from the BIP-39 English list (2048 words, none a prefix-twin of
 * another in its first four letters): 66 bits, far beyond what anyone can
 * guess offline even at Argon2id's cost, and still easy to type.
 */
export const PASSPHRASE_WORDS = 6;

/** The source of randomness: the browser's CSPRNG, never Math.random. */
export type RandomFill = (array: Uint16Array) => Uint16Array;
const cryptoFill: RandomFill = (array) => crypto.getRandomValues(array);

export function suggestPassphrase(fill: RandomFill = cryptoFill): string {
  // 2048 is 2^11: the low 11 bits of a uniform 16-bit value pick a word
  // without bias.
  const picks = fill(new Uint16Array(PASSPHRASE_WORDS));
  return Array.from(picks, (n) => wordlist[n & 0x7ff]).join(" ");
}

export const PASSPHRASE_WORD_LIST: readonly string[] = wordlist;
