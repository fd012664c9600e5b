// Apart from the cache that holds them, so that what encrypts and decrypts a message
// (cipher-context.ts) can name it without importing the cache back.
/**
 * One message record. The same shape travels inside a "chat" frame, is
 * written with `db_add_message` and comes back from the store's queries
 * (then with `deliveryStatus`). Cached records are never changed in place:
 * an edit replaces the record, so a screen can compare records by identity.
 */
export interface ChatMessage {
  readonly id: string;
  readonly senderPeerId: string;
  readonly senderName: string;
  /** The peer addressed, or the group's id for a group message. */
  readonly recipientPeerId: string;
  /** Plain text, hex ciphertext when `encrypted`, or the JSON of a file offer. */
  readonly body: string;
  /** The author's clock at creation, in milliseconds. */
  readonly timestamp: number;
  readonly encrypted: boolean;
  /** "text", or "file-offer" for the local record of a file offer. */
  readonly messageType: string;
  readonly replyTo?: string;
  readonly edited?: boolean;
  readonly editedAt?: number;
  /** Only on rows read from the store: 0 nothing, 1 sent, 2 delivered, 3 read. */
  readonly deliveryStatus?: number;
}
