// The frame older versions opened a link with. A link now opens with the
// proof (link-proof.ts), which the session handles before any dispatch; a
// "key-exchange" is still admitted and counted, but nothing handles it.
import { defineFrame, hex64, text } from "../messaging/frames";

export const keyExchangeFrame = defineFrame({
  type: "key-exchange",
  fields: { x25519PublicKey: hex64(), signature: text({ min: 1 }) },
  rate: "key-exchange",
  rejectText: "rejected invalid key-exchange from",
  awaited: true,
});
