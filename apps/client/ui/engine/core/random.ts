/** Fills the array with cryptographically strong random bytes. */
export type RandomBytes = (bytes: Uint8Array) => void;

export const cryptoRandomBytes: RandomBytes = (bytes) => {
  globalThis.crypto.getRandomValues(bytes);
};

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const MAX_ULID_TIME = 2 ** 48 - 1;

/**
 * A new ULID: 10 characters of millisecond time and 16 random characters, in
 * upper-case Crockford base 32. Each random character comes from its own
 * random byte (the low 5 bits of a uniform byte are uniform). Not monotonic:
 * ids of the same millisecond sort in random order.
 */
export function newUlid(now: number = Date.now(), randomBytes: RandomBytes = cryptoRandomBytes): string {
  const time = ulidTimePrefix(now);
  const bytes = new Uint8Array(16);
  randomBytes(bytes);
  let rand = "";
  for (const b of bytes) rand += CROCKFORD[b & 31];
  return time + rand;
}

/**
 * The 10-character time part of a ULID made at `now`. As a text it sorts
 * before every ULID of that millisecond and after every earlier one.
 */
export function ulidTimePrefix(now: number): string {
  if (!Number.isInteger(now) || now < 0 || now > MAX_ULID_TIME) {
    throw new RangeError(`ULID time out of range: ${now}`);
  }
  let time = "";
  let t = now;
  for (let i = 0; i < 10; i++) {
    time = CROCKFORD[t % 32] + time;
    t = Math.floor(t / 32);
  }
  return time;
}

const ULID_PATTERN = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/;

/**
 * Whether `x` is a ULID in canonical form: 26 upper-case Crockford base-32
 * characters whose first is 0 to 7 (the time fits 48 bits). Ids of this form
 * compare the same as text in the engine and in SQLite.
 */
export function isUlid(x: unknown): x is string {
  return typeof x === "string" && ULID_PATTERN.test(x);
}

/** A random UUID (version 4), lower case with hyphens. */
export function uuidV4(randomBytes: RandomBytes = cryptoRandomBytes): string {
  const b = new Uint8Array(16);
  randomBytes(b);
  b[6] = ((b[6] ?? 0) & 0x0f) | 0x40;
  b[8] = ((b[8] ?? 0) & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
