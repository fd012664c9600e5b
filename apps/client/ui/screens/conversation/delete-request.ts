import type { ConfirmRequest } from "../ui/confirm-dialog";

/**
 * The question before a message is deleted. One's own message can go for
 * everyone (the peer is told) or only here (this device and one's other
 * devices); someone else's only here.
 */
export function deleteRequest({
  own,
  peerName,
  forEveryone,
  forMe,
  returnFocus,
}: {
  own: boolean;
  /** The peer's or the group's name. */
  peerName: string;
  forEveryone: () => void;
  forMe: () => void;
  returnFocus?: () => void;
}): ConfirmRequest {
  return {
    title: "Delete this message?",
    description: own
      ? `"Delete for everyone" removes it here and for ${peerName}; "Delete for me" removes it only from your devices. Either leaves "This message was deleted" in its place.`
      : `It is removed only from your devices; ${peerName} keeps it. "This message was deleted" stays in its place.`,
    choices: own
      ? [
          { label: "Delete for everyone", run: forEveryone },
          { label: "Delete for me", run: forMe },
        ]
      : [{ label: "Delete for me", run: forMe }],
    returnFocus,
  };
}
