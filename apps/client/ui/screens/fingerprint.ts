/** Hex digits of a public key shown to tell identities apart. */
export const FINGERPRINT_DIGITS = 16;

/**
 * The key's last 16 hex digits in groups of four ("9f2c 0b7e 41aa d3e8").
 * Six digits, as shown before, can be matched by grinding keys in seconds;
 * sixteen take 2^64 tries.
 */
export function groupedFingerprint(publicKey: string): string {
  const tail = publicKey.slice(-FINGERPRINT_DIGITS).toLowerCase();
  return tail.replace(/(.{4})(?=.)/g, "$1 ");
}
