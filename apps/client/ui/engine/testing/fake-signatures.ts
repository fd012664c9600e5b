/**
 * A stand-in for the core's identity signatures in tests: 128 hex digits that
 * depend on the signer and on every digit of the message, so a signature
 * verifies only for the same signer and message.
 */
export function fakeSignature(peerId: string, messageHex: string): string {
  let out = "";
  for (let round = 0; out.length < 128; round++) {
    let h = 0x811c9dc5 ^ round;
    for (const c of peerId + messageHex.toLowerCase()) h = Math.imul(h ^ c.charCodeAt(0), 0x01000193) >>> 0;
    out += h.toString(16).padStart(8, "0");
  }
  return out.slice(0, 128);
}

/** `sign_device_proof` by `peerId` and `verify_device_proof`, as the core answers them. */
export function deviceProofCommands(peerId: string): Record<string, (args?: object) => unknown> {
  const arg = (args: object | undefined, key: string) => (args as Record<string, unknown> | undefined)?.[key];
  return {
    sign_device_proof: (args) => fakeSignature(peerId, String(arg(args, "messageHex"))),
    verify_device_proof: (args) =>
      fakeSignature(String(arg(args, "peerId")), String(arg(args, "messageHex"))) === arg(args, "signatureHex"),
  };
}

/**
 * `sign_group_message`, `verify_group_message`, `sign_group_state` and
 * `verify_group_state` by `peerId`: each kind signs under its own tag, so one
 * kind's signature never verifies as another's.
 */
export function groupSignatureCommands(peerId: string): Record<string, (args?: object) => unknown> {
  const arg = (args: object | undefined, key: string) => String((args as Record<string, unknown> | undefined)?.[key]);
  const kinds = { group_message: "67726f75706d7367", group_state: "67726f7570737461" };
  const out: Record<string, (args?: object) => unknown> = {};
  for (const [kind, tag] of Object.entries(kinds)) {
    out[`sign_${kind}`] = (args) => fakeSignature(peerId, tag + arg(args, "messageHex"));
    out[`verify_${kind}`] = (args) =>
      fakeSignature(arg(args, "peerId"), tag + arg(args, "messageHex")) === arg(args, "signatureHex").toLowerCase();
  }
  return out;
}

/** `sign_link_proof` by `peerId` and `verify_link_proof`, as the core answers them (their own domain). */
export function linkProofCommands(peerId: string): Record<string, (args?: object) => unknown> {
  const arg = (args: object | undefined, key: string) => (args as Record<string, unknown> | undefined)?.[key];
  return {
    sign_link_proof: (args) => fakeSignature(`link:${peerId}`, String(arg(args, "messageHex"))),
    verify_link_proof: (args) =>
      fakeSignature(`link:${String(arg(args, "peerId"))}`, String(arg(args, "messageHex"))) ===
      arg(args, "signatureHex"),
  };
}
