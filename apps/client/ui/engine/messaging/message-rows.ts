import { CommandError } from "../core/errors";

/**
 * The columns of a message list in its compact form, in order. The core
 * answers `db_get_all_messages` and `db_get_messages_since` in this form
 * when asked with `form: "compact"` (the default, "records", is the list of records):
 *
 *   {"columns": [these names], "rows": [[one value per column], ...], "strings": [text, ...]}
 *
 * `encrypted` and `edited` are 0 or 1; `senderPeerId`, `senderName`,
 * `recipientPeerId` and `messageType` are indices into `strings`, so the
 * peer ids of a conversation travel once instead of in every row, and the
 * cached records share one string for each. For 50,000 messages that is
 * less than half the text of the record form, which the core writes and
 * the host's WebSocket carries to the page.
 */
export const COMPACT_MESSAGE_COLUMNS = [
  "id",
  "senderPeerId",
  "senderName",
  "recipientPeerId",
  "body",
  "timestamp",
  "encrypted",
  "messageType",
  "replyTo",
  "edited",
  "editedAt",
  "deliveryStatus",
] as const;

const COLUMN_COUNT = COMPACT_MESSAGE_COLUMNS.length;

function sameColumns(columns: unknown): boolean {
  if (!Array.isArray(columns) || columns.length !== COLUMN_COUNT) return false;
  for (let i = 0; i < COLUMN_COUNT; i++) if (columns[i] !== COMPACT_MESSAGE_COLUMNS[i]) return false;
  return true;
}

/**
 * The rows of a message-list reply as records with the keys and key order
 * of `ChatMessageRow`: the record form is taken as it is (a core that does
 * not know the compact flag answers that way), the compact form is turned
 * into the same records. A compact row that is not an array of twelve
 * values, or whose coded texts are not in the table, becomes null, which the
 * cache counts as a malformed row. Throws a `CommandError` when the reply is
 * neither form.
 */
export function messageRowsOf(command: string, reply: unknown): unknown[] {
  if (Array.isArray(reply)) return reply;
  const compact = reply as { columns?: unknown; rows?: unknown; strings?: unknown } | null;
  if (
    typeof compact !== "object" ||
    compact === null ||
    !sameColumns(compact.columns) ||
    !Array.isArray(compact.rows) ||
    !Array.isArray(compact.strings)
  ) {
    throw new CommandError(command, "expected a list of rows");
  }
  const strings = compact.strings as unknown[];
  const text = (index: unknown): unknown => (typeof index === "number" ? strings[index] : undefined);
  const rows = compact.rows as unknown[];
  const records = new Array<unknown>(rows.length);
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    if (!Array.isArray(row) || row.length !== COLUMN_COUNT) {
      records[i] = null;
      continue;
    }
    const r: readonly unknown[] = row;
    const senderPeerId = text(r[1]);
    const senderName = text(r[2]);
    const recipientPeerId = text(r[3]);
    const messageType = text(r[7]);
    if (
      typeof senderPeerId !== "string" ||
      typeof senderName !== "string" ||
      typeof recipientPeerId !== "string" ||
      typeof messageType !== "string"
    ) {
      records[i] = null;
      continue;
    }
    records[i] = {
      id: r[0],
      senderPeerId,
      senderName,
      recipientPeerId,
      body: r[4],
      timestamp: r[5],
      encrypted: r[6] === 1,
      messageType,
      replyTo: r[8],
      edited: r[9] === 1,
      editedAt: r[10],
      deliveryStatus: r[11],
    };
  }
  return records;
}
