// One definition per peer frame type: its fields with their limits, and how
// the dispatch treats it. The dispatch admits, the feature handles and every
// sender encodes from the same definition, so a limit has one home.
import type { HandlerContext } from "./handler-context";
import { PROTOCOL_VERSION, type PeerMessage } from "./envelope";
import { isTextWithin } from "../core/utf8";

/** What a field accepts, in a form a generator of test frames can read. */
export type FieldShape =
  | { kind: "text"; min: number; max: number; maxBytes?: number }
  | { kind: "hex"; length: number; lowercase: boolean }
  | { kind: "int"; min: number; max: number }
  | { kind: "number"; min: number; above: boolean }
  | { kind: "bool" }
  | { kind: "oneOf"; values: readonly string[] }
  | { kind: "list"; item: Field<unknown>; min: number; max: number }
  | { kind: "record"; fields: Fields }
  | { kind: "json" };

export interface Field<T> {
  readonly shape: FieldShape;
  readonly optional: boolean;
  /** Why `x` is not a value of the field, or null when it is. */
  refusal(x: unknown): string | null;
  /** Carries the field's type; never set. */
  readonly _type?: T;
}

export type Fields = Readonly<Record<string, Field<unknown>>>;

/** Whether `x` is a value of `f` (for a reader that names each refusal itself). */
export function isField<T>(f: Field<T>, x: unknown): x is T {
  return f.refusal(x) === null;
}

type ValueOf<F> = F extends Field<infer T> ? T : never;
type OptionalKeys<F extends Fields> = { [K in keyof F]: F[K] extends { optional: true } ? K : never }[keyof F];
type RequiredKeys<F extends Fields> = Exclude<keyof F, OptionalKeys<F>>;

/** The values of `F`: optional fields may be missing. */
export type Infer<F extends Fields> = { [K in RequiredKeys<F>]: ValueOf<F[K]> } & {
  [K in OptionalKeys<F>]?: ValueOf<F[K]>;
};

function field<T>(shape: FieldShape, refusal: (x: unknown) => string | null): Field<T> {
  return { shape, optional: false, refusal };
}

/** A text of `min` to `max` UTF-16 units and, when given, at most `maxBytes` UTF-8 bytes. */
export function text(opts: { min?: number; max?: number; maxBytes?: number } = {}): Field<string> {
  const min = opts.min ?? 0;
  const max = opts.max ?? Infinity;
  const { maxBytes } = opts;
  const shape: FieldShape = { kind: "text", min, max, ...(maxBytes === undefined ? {} : { maxBytes }) };
  return field(shape, (x) => {
    if (typeof x !== "string") return "not a text";
    if (x.length < min || x.length > max) return `not ${min} to ${max} characters long`;
    if (maxBytes !== undefined && !isTextWithin(x, maxBytes, min)) return `longer than ${maxBytes} bytes`;
    return null;
  });
}

/** `length` hex digits, of either case unless `lowercase`. */
export function hex(length: number, opts: { lowercase?: boolean } = {}): Field<string> {
  const lowercase = opts.lowercase ?? false;
  const digits = new RegExp(`^[0-9a-f${lowercase ? "" : "A-F"}]{${length}}$`);
  return field({ kind: "hex", length, lowercase }, (x) =>
    typeof x === "string" && digits.test(x) ? null : `not ${length} hex digits`,
  );
}

/** 64 hex digits, either case (a public key or a peer id). */
export function hex64(): Field<string> {
  return hex(64);
}

/** A whole number from `min` to `max`. */
export function int(opts: { min?: number; max?: number } = {}): Field<number> {
  const min = opts.min ?? -Infinity;
  const max = opts.max ?? Infinity;
  return field({ kind: "int", min, max }, (x) =>
    typeof x === "number" && Number.isInteger(x) && x >= min && x <= max
      ? null
      : `not a whole number in ${min}..${max}`,
  );
}

/** A finite number of at least `min`, or above `above`. */
export function num(opts: { min: number } | { above: number }): Field<number> {
  const above = "above" in opts;
  const min = "above" in opts ? opts.above : opts.min;
  return field({ kind: "number", min, above }, (x) =>
    typeof x === "number" && Number.isFinite(x) && (above ? x > min : x >= min)
      ? null
      : `not a number ${above ? "above" : "from"} ${min}`,
  );
}

export function bool(): Field<boolean> {
  return field({ kind: "bool" }, (x) => (typeof x === "boolean" ? null : "not true or false"));
}

export function oneOf<const V extends readonly string[]>(...values: V): Field<V[number]> {
  return field({ kind: "oneOf", values }, (x) =>
    typeof x === "string" && values.includes(x) ? null : `not one of ${values.join(", ")}`,
  );
}

export function list<T>(item: Field<T>, opts: { min?: number; max: number }): Field<T[]> {
  const min = opts.min ?? 0;
  const { max } = opts;
  return field({ kind: "list", item, min, max }, (x) => {
    if (!Array.isArray(x)) return "not a list";
    if (x.length < min || x.length > max) return `not ${min} to ${max} items`;
    for (let i = 0; i < x.length; i++) {
      const why = item.refusal(x[i]);
      if (why !== null) return `[${i}] ${why}`;
    }
    return null;
  });
}

/** An object with at least these fields; others it carries are kept, unread. */
export function record<F extends Fields>(fields: F): Field<Infer<F>> {
  return field({ kind: "record", fields }, (x) => fieldsRefusal(fields, x));
}

/** Any JSON value; what reads it checks it. */
export function json(): Field<unknown> {
  return field({ kind: "json" }, () => null);
}

export function optional<T>(f: Field<T>): Field<T> & { optional: true } {
  return { ...f, optional: true, refusal: (x) => (x === undefined ? null : f.refusal(x)) };
}

function fieldsRefusal(fields: Fields, x: unknown): string | null {
  if (typeof x !== "object" || x === null || Array.isArray(x)) return "not an object";
  const obj = x as Record<string, unknown>;
  for (const [name, f] of Object.entries(fields)) {
    const value = Object.hasOwn(obj, name) ? obj[name] : undefined;
    if (value === undefined && !f.optional) return `${name}: missing`;
    const why = f.refusal(value);
    if (why !== null) return `${name}: ${why}`;
  }
  return null;
}

/** Fields a frame carries past its defined ones. */
export type Extra = { readonly [field: string]: unknown };

/** A frame as a handler receives it: the defined fields, and whatever else the sender put in. */
export type Frame<T extends string, F extends Fields> = PeerMessage & { type: T } & Infer<F>;

export interface WindowRate {
  window?: string;
  perWindow: number;
}

export interface Budget {
  /** Frames a peer may send at once after a quiet spell. */
  burst: number;
  /** Frames per second the budget refills by. */
  perSecond: number;
}

/** The rate limiter's category of a definition's rate or budget; none when it has neither. */
export function rateCategory(def: AnyFrameDefinition): string | undefined {
  if (def.budget) return def.type;
  return def.rate ? (def.rate.window ?? def.type) : undefined;
}

/**
 * Where a frame may come from: "any" link, or only a link to another device
 * of this identity whose device proved, on that link, that it holds the
 * identity's key.
 */
export type FrameOrigin = "any" | "own-device";

export interface FrameOptions<T extends string, F extends Fields> {
  type: T;
  fields: F;
  /** A condition between fields the field checks cannot state. */
  refine?(frame: Frame<T, F>): boolean;
  /** A condition on where it came from: the sender's id, the session's state. */
  admit?(frame: Frame<T, F>, from: string, ctx: HandlerContext): boolean;
  /** Frames that arrive before this holds are dropped silently, unchecked. */
  ready?(ctx: HandlerContext): boolean;
  /**
   * At most `perWindow` frames per peer in each 1000 ms window, a window
   * shared by every type naming the same `window` (the type's own by
   * default); checked before anything else.
   */
  rate?: WindowRate;
  /**
   * For frames that persist something, or make this side do work that does:
   * a burst (a flush of what queued while the link was down), then a steady
   * rate per peer; checked before anything else (and instead of `rate`).
   */
  budget?: Budget;
  /**
   * How many records an admitted frame may make this side store; the frame
   * is charged them and its size against the sender's hourly quota.
   */
  stores?(frame: Frame<T, F>): number;
  /**
   * Frames of the type are handled one at a time per link, in order: a peer
   * cannot make this side answer many at once.
   */
  exclusive?: boolean;
  origin?: FrameOrigin;
  /** Warning for a refused frame, followed by the sender's first 8 characters; none: dropped silently. */
  rejectText?: string;
  /** The handler's promise is awaited by the dispatch. */
  awaited: boolean;
}

export interface FrameDefinition<T extends string = string, F extends Fields = Fields> extends Readonly<
  FrameOptions<T, F>
> {
  readonly origin: FrameOrigin;
  /** The frame in `raw`, or why it is refused (field checks and `refine`; not `admit`). */
  check(raw: unknown): Frame<T, F> | string;
  /**
   * The frame's JSON text, with `v` set to the protocol version. Fields past
   * the defined ones go out as given (what their reader checks itself).
   */
  encode(fields: Infer<F> & Extra): string;
}

/** Any definition, for tables and the dispatch (which only reads its rules). */
export type AnyFrameDefinition = FrameDefinition<string, Fields>;

export type FrameOf<D> = D extends FrameDefinition<infer T, infer F> ? Frame<T, F> : never;
export type FieldsOf<D> = D extends FrameDefinition<string, infer F> ? Infer<F> : never;

export function defineFrame<const T extends string, const F extends Fields>(
  options: FrameOptions<T, F>,
): FrameDefinition<T, F> {
  const { type, fields } = options;
  return {
    ...options,
    origin: options.origin ?? "any",
    check(raw) {
      if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return "not an object";
      if ((raw as { type?: unknown }).type !== type) return `not a ${type} frame`;
      const why = fieldsRefusal(fields, raw);
      if (why !== null) return why;
      const frame = raw as Frame<T, F>;
      if (options.refine && !options.refine(frame)) return "fields do not agree";
      return frame;
    },
    encode(values) {
      return JSON.stringify({ type, ...values, v: PROTOCOL_VERSION });
    },
  };
}
