import { describe, expect, it } from "vitest";
import { CommandError } from "../core/errors";
import { COMPACT_MESSAGE_COLUMNS, messageRowsOf } from "./message-rows";
import { at } from "../testing/at";

const A = "a".repeat(64);
const B = "b".repeat(64);
const ID1 = "01HZX00000000000000000000A";
const ID2 = "01HZX00000000000000000000B";

const record1 = {
  id: ID1,
  senderPeerId: A,
  senderName: "Ann",
  recipientPeerId: B,
  body: "3f3f",
  timestamp: 1_700_000_000_123,
  encrypted: true,
  messageType: "text",
  replyTo: "",
  edited: false,
  editedAt: 0,
  deliveryStatus: 2,
};
const record2 = {
  ...record1,
  id: ID2,
  senderPeerId: B,
  senderName: "",
  recipientPeerId: A,
  body: "edited",
  encrypted: false,
  messageType: "file-offer",
  replyTo: ID1,
  edited: true,
  editedAt: 77,
  deliveryStatus: 0,
};

const compact = (
  rows: unknown[],
  strings: unknown[] = [A, "Ann", B, "text", "", "file-offer"],
  columns: unknown = [...COMPACT_MESSAGE_COLUMNS],
) => ({
  columns,
  rows,
  strings,
});
const row1 = [ID1, 0, 1, 2, "3f3f", 1_700_000_000_123, 1, 3, "", 0, 0, 2];
const row2 = [ID2, 2, 4, 0, "edited", 1_700_000_000_123, 0, 5, ID1, 1, 77, 0];

describe("messageRowsOf", () => {
  it("gives the records of the compact form with the keys and key order of the record form", () => {
    const rows = messageRowsOf("db_get_all_messages", compact([row1, row2]));
    expect(rows).toEqual([record1, record2]);
    expect(rows.map((r) => Object.keys(r as object))).toEqual([Object.keys(record1), Object.keys(record1)]);
    // The coded texts are the table's own strings, shared between rows.
    const first = at(rows, 0) as typeof record1;
    const second = at(rows, 1) as typeof record1;
    expect(first.senderPeerId).toBe(second.recipientPeerId);
  });

  it("takes the record form as it is", () => {
    const list = [record1, record2];
    expect(messageRowsOf("db_get_all_messages", list)).toBe(list);
    expect(messageRowsOf("db_get_all_messages", compact([]))).toEqual([]);
  });

  it.each([
    ["a row too short", row1.slice(0, 11)],
    ["a row too long", [...row1, 0]],
    ["not an array", { ...row1 }],
    ["null", null],
    ["a sender index past the table", [ID1, 9, 1, 2, "x", 1, 0, 3, "", 0, 0, 0]],
    ["a recipient given as text", [ID1, 0, 1, B, "x", 1, 0, 3, "", 0, 0, 0]],
    ["a name index that is not whole", [ID1, 0, 1.5, 2, "x", 1, 0, 3, "", 0, 0, 0]],
    ["a negative type index", [ID1, 0, 1, 2, "x", 1, 0, -1, "", 0, 0, 0]],
  ])("turns a malformed compact row into null: %s", (_label, bad) => {
    expect(messageRowsOf("db_get_all_messages", compact([row1, bad, row2]))).toEqual([record1, null, record2]);
  });

  it.each([
    ["null", null],
    ["a number", 3],
    ["no rows", { columns: [...COMPACT_MESSAGE_COLUMNS], strings: [] }],
    ["no strings", { columns: [...COMPACT_MESSAGE_COLUMNS], rows: [] }],
    ["another column order", compact([row1], undefined, [...COMPACT_MESSAGE_COLUMNS].reverse())],
    ["a column more", compact([row1], undefined, [...COMPACT_MESSAGE_COLUMNS, "extra"])],
    ["a column less", compact([row1], undefined, COMPACT_MESSAGE_COLUMNS.slice(1))],
  ])("refuses a reply in neither form: %s", (_label, reply) => {
    expect(() => messageRowsOf("db_get_messages_since", reply)).toThrow(CommandError);
    expect(() => messageRowsOf("db_get_messages_since", reply)).toThrow("expected a list of rows");
  });
});
