// The messaging modules of a session in one list: it names every feature that handles a
// conversation, so it lives above them (only index.ts and tests import compose/).
import { ContactBook } from "../contacts/contact-book";
import { GroupStore } from "../groups/group-store";
import { GroupsModule } from "../groups/groups";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { newUlid } from "../core/random";
import { SyncModule } from "../sync/sync-module";
import { ChatModule } from "../messaging/chat";
import type { IdleScheduler } from "../core/timers";
import { ConversationCache } from "../messaging/conversation-cache";
import { DuplicateGuard } from "../messaging/duplicate-guard";
import { KeyPinning } from "../messaging/key-pinning";
import type { ActivitySource } from "../messaging/typing-presence";
import { quietFor, type MessageAlerts } from "../alerts/alerts";
import { TrustModule } from "../trust/trust";
import { MailboxModule } from "../mailbox/mailbox";

/**
 * The session's message store in memory: loaded from the store at start-up
 * (before the identity, so the first peer list already finds its history),
 * disposed at teardown. Screens read `cache`.
 */
export class ConversationsModule implements SessionModule {
  readonly name = "conversations";

  constructor(readonly cache: ConversationCache) {}

  get changes() {
    return this.cache.messageChanges;
  }

  register(r: ModuleRegistry): void {
    r.onLoad("conversations", () => this.cache.loadAll());
    // Peers with a conversation in the store get a link while online, the most recent first.
    r.linkCandidates("conversations", () => {
      const local = r.context.identity()?.public_key;
      return local ? this.cache.partnersByRecency(local) : [];
    });
    r.onTeardown(() => this.cache.dispose());
  }
}

export interface MessagingOptions {
  /** Where user activity is watched for presence; none under Node. */
  page?: ActivitySource | null;
  /** The cache's idle-time scheduler; the page's idle callback by default. */
  idle?: IdleScheduler;
  /** Desktop notifications and sound for new messages; none by default. */
  alerts?: MessageAlerts;
}

/**
 * What a session needs to converse: the conversation cache, key pinning,
 * chat, groups, contacts and sync (history and replication), wired to each
 * other. Key pinning comes before
 * chat so that the key exchange handler exists before any chat frame can be
 * handled; the group store exists before the cache, which files group
 * messages under the groups it knows.
 */
export function messagingModules(context: SessionContext, options: MessagingOptions = {}): SessionModule[] {
  const store = new GroupStore({
    bridge: context.bridge,
    loggers: context.loggers,
    newId: () => newUlid(context.timers.now(), context.randomBytes),
  });
  const cache = new ConversationCache({
    bridge: context.bridge,
    loggers: context.loggers,
    metrics: context.metrics,
    timers: context.timers,
    randomBytes: context.randomBytes,
    isKnownGroup: (id) => store.isGroup(id),
    idle: options.idle,
  });
  const keys = new KeyPinning({ rememberDisplayName: (peerId, name) => cache.rememberDisplayName(peerId, name) });
  const mailbox = new MailboxModule();
  const groups = new GroupsModule({ store, cache, keys, offline: mailbox });
  const chat = new ChatModule({
    offline: mailbox,
    cache,
    keys,
    guard: new DuplicateGuard(() => context.timers.now()),
    groupMembers: (id) => groups.membersOf(id),
    page: options.page ?? null,
    // A message request raises no alert: it waits under "Message requests".
    alerts: options.alerts && quietFor(options.alerts, (conversation) => trust.isRequest(conversation)),
    decryptGroup: (message) => groups.decryptGroupMessage(message),
    verifyGroupMessage: (m) => groups.verifyMessage(m),
    listHeld: (peerId) => sync.history.sendSyncRequest(peerId),
    wrote: (peerId) => trust.acceptRequest(peerId),
  });
  const sync = new SyncModule({
    cache,
    groupIds: () => store.listGroups().map((g) => g.id),
    groupMembers: (id) => groups.membersOf(id),
    keys,
    verifyGroupMessage: (m) => groups.verifyMessage(m),
    receipts: {
      heldBy: (peerId, ids) => chat.markHeldBy(peerId, ids),
      received: (peerId, ids) => chat.confirmReceived(peerId, ids),
    },
  });
  const contacts = new ContactBook(mailbox);
  const trust = new TrustModule({ keys, cache, contacts, isGroup: (id) => store.isGroup(id), groups });
  // A blocked peer may no longer fill the mailbox: its deposit token is withdrawn.
  trust.onBlockedChange((peerId, blocked) => {
    if (blocked) void mailbox.withdrawToken(peerId).catch(() => {});
  });
  return [new ConversationsModule(cache), keys, chat, groups, contacts, trust, sync, mailbox];
}
