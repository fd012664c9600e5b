// Where a peer's mailbox is, told over the proven link.
import { defineFrame, hex, text } from "../messaging/frames";

/** The longest mailbox info (its JSON text): a relay address, two ids and a few keys. */
export const MAX_MAILBOX_INFO_BYTES = 8192;

export const mailboxInfoFrame = defineFrame({
  type: "mailbox-info",
  // `info` is the signed text itself, so that the signature covers exactly
  // what is kept; its fields are checked when it is read.
  fields: { info: text({ min: 2, maxBytes: MAX_MAILBOX_INFO_BYTES }), signature: hex(128) },
  budget: { burst: 3, perSecond: 0.05 },
  awaited: false,
});

export const MAILBOX_FRAMES = [mailboxInfoFrame] as const;
