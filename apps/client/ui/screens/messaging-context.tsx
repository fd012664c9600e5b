import { createContext, useCallback, useContext, useMemo, useSyncExternalStore, type ReactNode } from "react";
import type { ContactBook } from "../engine/contacts/contact-book";
import type { GroupsModule } from "../engine/groups/groups";
import type { ChatModule } from "../engine/messaging/chat";
import type { ChatMessage, ConversationCache } from "../engine/messaging/conversation-cache";
import { MessageCommand } from "../engine/messaging/conversation-cache";
import { directDecryptArgs } from "../engine/messaging/cipher-context";
import type { KeyPinning } from "../engine/messaging/key-pinning";
import type { MailboxModule } from "../engine/mailbox/mailbox";
import type { ChangeSource, SessionModule } from "../engine/transport/session-module";
import type { SessionController } from "../engine/transport/session-controller";
import type { TrustModule } from "../engine/trust/trust";
import { useSession } from "./session-context";

/** The messaging engine as the screens see it: the cache to read, chat and key pinning to act. */
export interface Messaging {
  cache: ConversationCache;
  chat: ChatModule;
  keys: KeyPinning;
  /** Groups and contacts, when the session has them. */
  groups?: GroupsModule;
  contacts?: ContactBook;
  /** Blocks, message requests, verification, timeline events and own devices. */
  trust?: TrustModule;
  /** Offline delivery through mailboxes, when the session has it. */
  mailbox?: MailboxModule;
  /** Decrypts one direct message for display; null without the other party's key. */
  decrypt(message: ChatMessage, localPeerId: string): Promise<string | null>;
}

/** The messaging modules of a session, found by their names; null while any is missing. */
export function messagingOf(session: SessionController | null): Messaging | null {
  if (!session) return null;
  const cache = session.feature<SessionModule & { cache?: ConversationCache }>("conversations")?.cache;
  const chat = session.feature<ChatModule>("chat");
  const keys = session.feature<KeyPinning>("keyPinning");
  if (!cache || !chat || !keys) return null;
  const bridge = session.deps.bridge;
  return {
    cache,
    chat,
    keys,
    groups: session.feature<GroupsModule>("groups"),
    contacts: session.feature<ContactBook>("contacts"),
    trust: session.feature<TrustModule>("trust"),
    mailbox: session.feature<MailboxModule>("mailbox"),
    async decrypt(message, localPeerId) {
      const other = message.senderPeerId === localPeerId ? message.recipientPeerId : message.senderPeerId;
      const key = keys.getPeerX25519Key(other);
      if (!key) return null;
      const text = await bridge.call(MessageCommand.DecryptFromPeer, directDecryptArgs(message, localPeerId, key));
      if (typeof text !== "string") throw new Error("decrypt_from_peer returned no text");
      return text;
    },
  };
}

const MessagingContext = createContext<Messaging | null>(null);

/** Hands the session's messaging to the screens below; tests may pass their own. */
export function MessagingProvider({ messaging, children }: { messaging?: Messaging | null; children: ReactNode }) {
  const session = useSession();
  const found = useMemo(() => (messaging !== undefined ? messaging : messagingOf(session)), [messaging, session]);
  return <MessagingContext.Provider value={found}>{children}</MessagingContext.Provider>;
}

/** The messaging engine, or null while the session has none. */
export function useMessaging(): Messaging | null {
  return useContext(MessagingContext);
}

const never: ChangeSource = { subscribe: () => () => {}, getVersion: () => 0 };

/** Re-renders on every change of `source`; returns its version. */
export function useChanges(source: ChangeSource | null | undefined): number {
  const s = source ?? never;
  const subscribe = useCallback((onChange: () => void) => s.subscribe(onChange), [s]);
  const version = useCallback(() => s.getVersion(), [s]);
  return useSyncExternalStore(subscribe, version);
}
