import { Lock, PanelLeftOpen, Trash, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { idleScheduler, realTimers } from "../../engine/core/timers";
import { MessageType, type ChatMessage, type DeliveryStatus } from "../../engine/messaging/conversation-cache";
import type { MailboxModule } from "../../engine/mailbox/mailbox";
import { Identicon } from "../identicon";
import { useChanges, useMessaging, type Messaging } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { Composer, type ComposerHandle } from "./Composer";
import { TypingNotifier, type DraftStore } from "./composer-rules";
import { clip, REPLY_PREVIEW_LIMIT, type RowStatus } from "./delivery";
import { DisplayDecryption } from "./display-decryption";
import { parseFileOffer } from "./file-card";
import { Attachments, FileListTail, FileOfferCard, useFiles } from "./FileCards";
import { CLOSED_SEARCH, MessageList, SearchBar, SearchToggle, useMessageSearch, type SearchState } from "./MessageList";
import { MessageRow, type RowActions, type RowMessage } from "./MessageRow";
import { useWindowAttention } from "./use-attention";

export interface ConversationViewProps {
  peerId: string;
  peerName: string;
  /** The own identity, once the session has it. */
  identity: IdentityInfo | null;
  linkOpen: boolean;
  /** Changes whenever usable peer keys change (undecryptable messages are tried again). */
  peerKeyVersion: number;
  drafts: DraftStore;
  sidebarOpen: boolean;
  onOpenSidebar: () => void;
  onOpenPeerInfo: () => void;
  onClose?: () => void;
  /** Room in the header for the call and contact controls. */
  headerActions?: ReactNode;
  /** Below the header: the call error, the incoming-call banner and the call panel. */
  callArea?: ReactNode;
}

/** "Sent to mailbox" for a message the peer has not confirmed that waits in its mailbox. */
function rowStatus(status: DeliveryStatus | null, id: string, mailbox: MailboxModule | undefined): RowStatus | null {
  if ((status === "queued" || status === "sent") && mailbox?.isDeposited(id)) return "mailbox";
  return status;
}

/** The list before an identity is known: the same one every render. */
const NO_MESSAGES: readonly ChatMessage[] = [];

/** The direct conversation with one peer. */
export function ConversationView(props: ConversationViewProps) {
  const messaging = useMessaging();
  if (!messaging) {
    return <p className="p-6 text-sm text-muted-foreground">Starting…</p>;
  }
  return <DirectConversation {...props} messaging={messaging} />;
}

function DirectConversation({
  peerId,
  peerName,
  drafts,
  sidebarOpen,
  onOpenSidebar,
  onOpenPeerInfo,
  onClose,
  headerActions,
  callArea,
  identity,
  linkOpen,
  peerKeyVersion: keyVersion,
  messaging,
}: ConversationViewProps & { messaging: Messaging }) {
  const { cache, chat, keys } = messaging;
  const { loggers } = usePlatform();
  const local = identity?.public_key ?? "";
  const ownName = identity?.display_name || "you";
  useChanges(cache.messageChanges);
  useChanges(cache.reactionChanges);
  useChanges(chat.changes);
  useChanges(keys.changes);
  useChanges(messaging.mailbox?.changes);
  const attentive = useWindowAttention();
  const files = useFiles();

  const list = local ? cache.conversationMessages(local, peerId) : NO_MESSAGES;

  // ---- display decryption: what is on screen and a margin -------------------
  const [decVersion, setDecVersion] = useState(0);
  const decryption = useMemo(
    () =>
      new DisplayDecryption(
        cache,
        (m) => messaging.decrypt(m, local),
        idleScheduler(),
        () => setDecVersion((v) => v + 1),
        (error) => loggers.get("crypto").warn("failed to decrypt message", error),
      ),
    [cache, messaging, local, loggers],
  );
  useEffect(() => () => decryption.dispose(), [decryption]);

  // ---- view state --------------------------------------------------------------
  const [replyTo, setReplyTo] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [picker, setPicker] = useState<string | null>(null);
  const [search, setSearch] = useState<SearchState>(CLOSED_SEARCH);
  const query = search.query;
  const [confirmClear, setConfirmClear] = useState(false);
  const composer = useRef<ComposerHandle>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  // eslint-disable-next-line react-hooks/set-state-in-effect -- the view stays mounted from one conversation to the next, and the next one starts without the question
  useEffect(() => setConfirmClear(false), [peerId]);

  const shown = useMessageSearch(list, decryption, decVersion, query);
  const results = query === "" ? 0 : shown.length;

  const markRead = useCallback(() => {
    if (!attentive) return;
    cache.clearUnread(peerId);
    chat.sendReadReceipts(peerId);
  }, [attentive, cache, chat, peerId]);

  const byId = useMemo(() => new Map(list.map((m) => [m.id, m])), [list]);

  // ---- actions -----------------------------------------------------------------------
  const isOwn = useCallback(
    (m: ChatMessage) => m.senderPeerId === local && (peerId !== local || cache.isSent(m.id)),
    [local, peerId, cache],
  );
  const nameOf = useCallback(
    (m: ChatMessage) => (isOwn(m) ? ownName : m.senderName || cache.displayLabel(m.senderPeerId)),
    [isOwn, ownName, cache],
  );

  const actions: RowActions = useMemo(
    () => ({
      react: (id, emoji) => {
        chat.sendReaction(peerId, id, emoji);
        setPicker(null);
      },
      reply: (id) => {
        setReplyTo(id);
        composer.current?.focus();
      },
      startEdit: (id) => setEditing(id),
      saveEdit: (id, text) => {
        setEditing(null);
        chat.sendEditMessage(peerId, id, text).catch((e: unknown) => loggers.get("app").warn("edit failed", e));
      },
      cancelEdit: () => setEditing(null),
      remove: (id) => chat.sendDeleteMessage(peerId, id),
      retry: (id) => chat.retryMessage(peerId, id),
      togglePicker: (id) => setPicker((open) => (open === id ? null : id)),
    }),
    [chat, peerId, loggers],
  );

  const typing = useMemo(
    () => new TypingNotifier((t) => chat.sendTypingIndicator(peerId, t), realTimers),
    [chat, peerId],
  );
  useEffect(() => () => typing.dispose(), [typing]);

  const send = (text: string) => {
    typing.stop();
    chat
      .sendChatMessage(peerId, text, replyTo ?? undefined)
      .catch((e: unknown) => loggers.get("app").warn("send failed", e));
    setReplyTo(null);
  };
  const editLast = () => {
    for (let i = list.length - 1; i >= 0; i--) {
      const m = list[i];
      if (m && isOwn(m) && m.messageType !== MessageType.FileOffer) {
        setEditing(m.id);
        document.getElementById(`msg-${m.id}`)?.scrollIntoView?.({ block: "nearest" });
        return;
      }
    }
  };
  const escape = () => {
    if (editing) {
      setEditing(null);
      return true;
    }
    if (replyTo) {
      setReplyTo(null);
      return true;
    }
    return false;
  };

  const replied = replyTo ? byId.get(replyTo) : undefined;
  const warning = keys.keyWarnings.get(peerId);
  const encrypted = keys.getPeerX25519Key(peerId) !== undefined;
  const version = keys.peerVersions.get(peerId);
  const typingNow = chat.typingPeerIds.has(peerId);

  const rowOf = (m: ChatMessage, body: string | undefined): RowMessage => {
    const own = isOwn(m);
    const quotedMessage = m.replyTo ? byId.get(m.replyTo) : undefined;
    const reactions = cache.reactionsFor(m.id);
    return {
      id: m.id,
      senderPeerId: m.senderPeerId,
      name: nameOf(m),
      own,
      timestamp: m.timestamp,
      body,
      edited: m.edited === true,
      editedAt: m.editedAt,
      status: local ? rowStatus(cache.deliveryStatusOf(m, local), m.id, messaging.mailbox) : null,
      quote: quotedMessage ? { name: nameOf(quotedMessage), body: decryption.bodyOf(quotedMessage) ?? "…" } : undefined,
      reactions: reactions
        ? [...reactions].map(([emoji, peers]) => ({ emoji, count: peers.length, mine: peers.includes(local) }))
        : [],
      canEdit: own && m.messageType !== MessageType.FileOffer,
    };
  };

  const offerIds = useMemo(() => {
    const ids = new Set<string>();
    for (const m of list) if (m.messageType === MessageType.FileOffer) ids.add(parseFileOffer(m.body)?.fileId ?? "");
    return ids;
  }, [list]);

  const renderRow = (m: ChatMessage): ReactNode => {
    if (m.messageType === MessageType.FileOffer) {
      const offer = parseFileOffer(m.body);
      if (!offer) {
        loggers.get("app").warn("failed to parse file-offer body");
        return null;
      }
      return (
        <FileOfferCard
          key={m.id}
          messageId={m.id}
          offer={offer}
          own={isOwn(m)}
          senderName={nameOf(m)}
          timestamp={m.timestamp}
          peerId={peerId}
          files={files}
        />
      );
    }
    return (
      <MessageRow
        key={m.id}
        m={rowOf(m, decryption.bodyOf(m) ?? (decryption.isUndecryptable(m) ? m.body : undefined))}
        editing={editing === m.id}
        pickerOpen={picker === m.id}
        query={query}
        actions={actions}
      />
    );
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex h-14 shrink-0 items-center gap-2 border-b border-border px-4">
        {!sidebarOpen ? (
          <Button
            variant="ghost"
            size="icon"
            className="size-8"
            aria-label="Open sidebar"
            title="Open sidebar"
            onClick={onOpenSidebar}
          >
            <PanelLeftOpen aria-hidden />
          </Button>
        ) : null}
        <button
          type="button"
          aria-label={`View peer info for ${peerName}`}
          title={`View peer info for ${peerName}`}
          onClick={onOpenPeerInfo}
          className="relative rounded-md outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
        >
          <Identicon publicKey={peerId} size={24} />
          <span
            aria-hidden
            className={cn(
              "absolute -right-0.5 -bottom-0.5 size-2.5 rounded-full border-2 border-background",
              linkOpen ? "bg-success" : "bg-warning",
            )}
          />
        </button>
        <h2 className="min-w-0 truncate font-semibold">
          <bdi>{peerName}</bdi>
        </h2>
        {encrypted ? (
          <span
            className="inline-flex items-center gap-1 rounded-full bg-success/15 px-2 py-0.5 text-xs text-success"
            title={
              "End-to-end encrypted\nX25519 key exchange · ChaCha20-Poly1305 AEAD\nOnly you and this peer can read these messages."
            }
          >
            <Lock aria-hidden className="size-3" />
            encrypted
          </span>
        ) : null}
        {version ? <span className="text-xs text-muted-foreground">v{version}</span> : null}
        {!linkOpen ? (
          <span className="rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground">offline</span>
        ) : null}
        <div className="ml-auto flex items-center gap-1">
          {linkOpen ? headerActions : null}
          <SearchToggle state={search} onChange={setSearch} />
          {confirmClear ? (
            <span className="flex items-center gap-1 text-xs">
              delete?
              <Button
                size="sm"
                variant="danger"
                onClick={() => {
                  cache.clearConversation(local, peerId);
                  setConfirmClear(false);
                }}
              >
                yes
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setConfirmClear(false)}>
                no
              </Button>
            </span>
          ) : (
            <Button
              variant="ghost"
              size="icon"
              className="size-8"
              aria-label="Clear chat"
              title="Clear chat"
              onClick={() => setConfirmClear(true)}
            >
              <Trash aria-hidden />
            </Button>
          )}
          {onClose ? (
            <Button
              variant="ghost"
              size="icon"
              className="size-8"
              aria-label="Close conversation"
              title="Close conversation"
              onClick={onClose}
            >
              <X aria-hidden />
            </Button>
          ) : null}
        </div>
      </header>
      {search.open ? <SearchBar state={search} results={results} onChange={setSearch} inputRef={searchBox} /> : null}
      {warning ? (
        <div
          role="alert"
          className="flex shrink-0 items-center gap-2 border-b border-warning/40 bg-warning/15 px-4 py-2 text-sm"
        >
          <span className="min-w-0 flex-1">{`${peerName}'s encryption key has changed`}</span>
          <Button size="sm" variant="outline" onClick={onOpenPeerInfo}>
            verify
          </Button>
          <Button size="sm" onClick={() => void keys.dismissKeyWarning(peerId)}>
            acknowledge
          </Button>
        </div>
      ) : null}
      {callArea}
      <MessageList
        conversationKey={peerId}
        list={list}
        shown={shown}
        query={query}
        resultIndex={search.index}
        decryption={decryption}
        keyVersion={keyVersion}
        local={local}
        unread={cache.unreadCounts().get(peerId) ?? 0}
        markRead={markRead}
        renderRow={renderRow}
        empty={
          files?.dirOffers.some((d) => d.fromPeerId === peerId) ? null : (
            <p className="p-6 text-center text-sm text-muted-foreground">No messages yet. Say something.</p>
          )
        }
        tail={<FileListTail peerId={peerId} peerName={peerName} files={files} offerIds={offerIds} />}
      />
      <p aria-live="polite" className="h-5 shrink-0 px-4 text-xs text-muted-foreground italic">
        {typingNow ? `${peerName} is typing...` : ""}
      </p>
      <Attachments peerId={peerId} files={files} linkOpen={linkOpen} />
      <Composer
        ref={composer}
        draftKey={peerId}
        drafts={drafts}
        placeholder={`Message ${peerName}...`}
        reply={
          replied
            ? {
                name: isOwn(replied) ? "yourself" : replied.senderName || cache.displayLabel(replied.senderPeerId),
                preview: clip(decryption.bodyOf(replied) ?? "", REPLY_PREVIEW_LIMIT),
              }
            : null
        }
        onCancelReply={() => setReplyTo(null)}
        onSend={send}
        onTextChange={(text) => typing.changed(text)}
        onEditLast={editLast}
        onEscape={escape}
      />
    </div>
  );
}
