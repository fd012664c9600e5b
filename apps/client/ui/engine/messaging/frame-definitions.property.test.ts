// Property tests of the frame definitions themselves: what a definition
// encodes, it admits; a defined field given another value is refused by the
// definition as by the field, and no value makes a check throw.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { PROTOCOL_VERSION } from "./envelope";
import type { AnyFrameDefinition, Field, Fields } from "./frames";
import { PROOF_FRAMES } from "../transport/link-proof-frames";
import { PEER_FRAMES } from "./peer-frames";

/** A few more items or characters than the minimum: enough to vary, few enough to stay fast. */
const SPREAD = 12;

const HEX = [..."0123456789abcdefABCDEF"];

/** Values `f` accepts. */
function valid(f: Field<unknown>): fc.Arbitrary<unknown> {
  const accepted = (a: fc.Arbitrary<unknown>) => a.filter((x) => f.refusal(x) === null);
  const shape = f.shape;
  switch (shape.kind) {
    case "text": {
      const maxLength = Math.min(shape.max, shape.maxBytes ?? Infinity, shape.min + SPREAD);
      return accepted(
        fc.oneof(
          fc.string({ minLength: shape.min, maxLength }),
          fc.string({ unit: "grapheme", minLength: shape.min, maxLength }),
        ),
      );
    }
    case "hex":
      return fc.string({
        unit: fc.constantFrom(...(shape.lowercase ? HEX.slice(0, 16) : HEX)),
        minLength: shape.length,
        maxLength: shape.length,
      });
    case "int":
      return Number.isFinite(shape.min) && Number.isFinite(shape.max)
        ? fc.integer({ min: shape.min, max: shape.max })
        : accepted(fc.maxSafeInteger());
    case "number":
      return accepted(
        fc.double({ noNaN: true, noDefaultInfinity: true, ...(Number.isFinite(shape.min) ? { min: shape.min } : {}) }),
      );
    case "bool":
      return fc.boolean();
    case "oneOf":
      return fc.constantFrom(...shape.values);
    case "list":
      return fc.array(valid(shape.item), {
        minLength: shape.min,
        maxLength: Math.min(shape.max, shape.min + 4),
      });
    case "record":
      return validFields(shape.fields);
    case "json":
      return fc.jsonValue({ maxDepth: 2 });
  }
}

function validFields(fields: Fields): fc.Arbitrary<Record<string, unknown>> {
  const model: Record<string, fc.Arbitrary<unknown>> = {};
  for (const [name, f] of Object.entries(fields)) model[name] = valid(f);
  const requiredKeys = Object.entries(fields)
    .filter(([, f]) => !f.optional)
    .map(([name]) => name);
  return fc.record(model, { requiredKeys });
}

/** Every defined field of `fields`, nested ones included, as a path with its checker. */
function paths(fields: Fields, at: string[] = []): Array<{ path: string[]; field: Field<unknown> }> {
  return Object.entries(fields).flatMap(([name, f]) => [
    { path: [...at, name], field: f },
    ...(f.shape.kind === "record" ? paths(f.shape.fields, [...at, name]) : []),
  ]);
}

/** `frame` with the value at `path` replaced (or removed, for undefined); false when the path is gone. */
function replaced(frame: Record<string, unknown>, path: string[], value: unknown): boolean {
  let node: unknown = frame;
  for (const key of path.slice(0, -1)) {
    if (typeof node !== "object" || node === null || Array.isArray(node)) return false;
    node = (node as Record<string, unknown>)[key];
  }
  const last = path.at(-1);
  if (last === undefined || typeof node !== "object" || node === null || Array.isArray(node)) return false;
  if (value === undefined) delete (node as Record<string, unknown>)[last];
  else (node as Record<string, unknown>)[last] = value;
  return true;
}

/** A value of no particular shape, and sometimes none at all. */
const anyValue: fc.Arbitrary<unknown> = fc.oneof(
  fc.jsonValue({ maxDepth: 3 }),
  fc.constant(undefined),
  fc.string({ unit: "binary", maxLength: 80 }),
  fc.double(),
  fc.integer(),
  fc.array(fc.jsonValue({ maxDepth: 1 }), { maxLength: 6 }),
);

/** The dispatched frames, and the proof's, which the session reads before any dispatch. */
const DEFINITIONS: readonly AnyFrameDefinition[] = [...PEER_FRAMES, ...PROOF_FRAMES];
const byType = (d: AnyFrameDefinition): [string, AnyFrameDefinition] => [d.type, d];

describe("frame definitions", () => {
  it.each(DEFINITIONS.map(byType))("%s: what encode writes, check admits, with v and the type", (type, def) => {
    fc.assert(
      fc.property(validFields(def.fields), (fields) => {
        // The own fields a definition cannot state alone hold for what the sender writes.
        fc.pre(!def.refine || def.refine({ type, ...fields }));
        const text = def.encode(fields);
        const parsed = JSON.parse(text) as Record<string, unknown>;
        expect(parsed.v).toBe(PROTOCOL_VERSION);
        expect(parsed.type).toBe(type);
        const checked = def.check(parsed);
        expect(typeof checked === "string" ? checked : "admitted").toBe("admitted");
      }),
      { numRuns: 60 },
    );
  });

  it.each(DEFINITIONS.map(byType))("%s: a field given another value is refused as the field refuses it", (_t, def) => {
    const targets = paths(def.fields);
    if (targets.length === 0) return;
    fc.assert(
      fc.property(validFields(def.fields), fc.constantFrom(...targets), anyValue, (fields, { path, field }, value) => {
        const frame = JSON.parse(def.encode(fields)) as Record<string, unknown>;
        fc.pre(replaced(frame, path, value));
        const sent = JSON.parse(JSON.stringify(frame)) as unknown;
        let checked: unknown;
        expect(() => (checked = def.check(sent))).not.toThrow();
        const readBack = path.reduce<unknown>(
          (node, key) => (typeof node === "object" && node !== null ? (node as Record<string, unknown>)[key] : node),
          sent,
        );
        if (field.refusal(readBack) !== null) expect(typeof checked).toBe("string");
      }),
      { numRuns: 150 },
    );
  });

  it.each(DEFINITIONS.map(byType))("%s: check refuses what is not one of its frames, without throwing", (type, def) => {
    fc.assert(
      fc.property(fc.oneof(fc.anything(), fc.jsonValue()), (raw) => {
        let checked: unknown;
        expect(() => (checked = def.check(raw))).not.toThrow();
        if (typeof raw !== "object" || raw === null || (raw as { type?: unknown }).type !== type) {
          expect(typeof checked).toBe("string");
        }
      }),
      { numRuns: 100 },
    );
  });

  it("defines each type once", () => {
    const types = DEFINITIONS.map((d) => d.type);
    expect(new Set(types).size).toBe(types.length);
  });
});
