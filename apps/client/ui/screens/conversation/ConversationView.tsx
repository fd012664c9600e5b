import { Ban, Lock, PanelLeftOpen, Search, Trash, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { idleScheduler, realTimers } from "../../engine/core/timers";
import { MessageType, type ChatMessage, type DeliveryStatus } from "../../engine/messaging/conversation-cache";
import type { MailboxModule } from "../../engine/mailbox/mailbox";
import { Identicon } from "../identicon";
import { plural } from "../plural";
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
import { DeletedRow, MessageRow, type RowActions, type RowMessage } from "./MessageRow";
import { useWindowAttention } from "./use-attention";
import type { TimelineEvent } from "../../engine/trust/trust";
import { isEvent, withEvents } from "../trust/trust-rules";
import { CallEntryRow, isCallEntry, withCallEntries } from "../calls/CallEntries";
import { useCalls } from "../calls/calls-context";
import {
  BlockedBar,
  KeyBadge,
  RequestBar,
  SameNameWarning,
  SendAnywayDialog,
  TimelineEventRow,
} from "../trust/TrustViews";
import { ConfirmDialog, type ConfirmRequest } from "../ui/confirm-dialog";
import { NARROW_QUERY } from "../layout/layout-rules";
import { useMediaQuery } from "../use-media-query";
import { isSearchKey, useArrivalAnnouncement, useComposerFocusOnOpen } from "./arrivals";
import { DELETED_TYPE, withTraces } from "./deleted-traces";
import { HeaderActions } from "./HeaderMenu";
import { deleteRequest } from "./delete-request";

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
  /** "Same name as your contact …" when someone else the user knows has this peer's name. */
  nameWarning?: string | null;
  /** Opens the safety-number dialog. */
  onOpenSafetyNumber?: () => void;
}

/** "Sent to mailbox" for a message the peer has not confirmed that waits in its mailbox. */
function rowStatus(status: DeliveryStatus | null, id: string, mailbox: MailboxModule | undefined): RowStatus | null {
  if ((status === "queued" || status === "sent") && mailbox?.isDeposited(id)) return "mailbox";
  return status;
}

/** The list before an identity is known: the same one every render. */
const NO_MESSAGES: readonly ChatMessage[] = [];
const NO_EVENTS: readonly TimelineEvent[] = [];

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
  nameWarning = null,
  onOpenSafetyNumber,
}: ConversationViewProps & { messaging: Messaging }) {
  const { cache, chat, keys, trust } = messaging;
  const { loggers } = usePlatform();
  const local = identity?.public_key ?? "";
  const ownName = identity?.display_name || "you";
  useChanges(cache.messageChanges);
  useChanges(cache.reactionChanges);
  useChanges(chat.changes);
  useChanges(keys.changes);
  useChanges(trust?.changes);
  useChanges(messaging.mailbox?.changes);
  const attentive = useWindowAttention();
  const files = useFiles();

  const messages = local ? cache.conversationMessages(local, peerId) : NO_MESSAGES;
  const events = trust?.eventsOf(peerId) ?? NO_EVENTS;
  const callEntries = useCalls()?.entriesOf(peerId);
  const list = useMemo(
    () => withCallEntries(withEvents(messages, events), callEntries ?? []),
    [messages, events, callEntries],
  );
  const request = trust?.isRequest(peerId) ?? false;
  const blocked = trust?.isBlocked(peerId) ?? false;

  // ---- display decryption: what is on screen and a margin -------------------
  const [decVersion, setDecVersion] = useState(0);
  const decryption = useMemo(
    () =>
      new DisplayDecryption(
        cache,
        (m) => (isEvent(m) || isCallEntry(m) ? Promise.resolve(m.body) : messaging.decrypt(m, local)),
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
  const [asking, setAsking] = useState<ConfirmRequest | null>(null);
  /** A text held while the user is asked whether to send it after a key change. */
  const [held, setHeld] = useState<string | null>(null);
  /** Peers whose changed key the user chose to write to anyway; asked once per change. */
  const [sendAnyway, setSendAnyway] = useState<ReadonlyMap<string, string>>(new Map());
  const composer = useRef<ComposerHandle>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  const narrow = useMediaQuery(NARROW_QUERY);
  const focusComposer = useCallback(() => composer.current?.focus(), []);

  // eslint-disable-next-line react-hooks/set-state-in-effect -- the view stays mounted from one conversation to the next, and the next one starts without the question
  useEffect(() => setAsking(null), [peerId]);
  useComposerFocusOnOpen(peerId, composer);

  const found = useMessageSearch(list, decryption, decVersion, query);
  const results = query === "" ? 0 : found.length;
  const traces = cache.deletedTraces(local, peerId);
  const shown = useMemo(() => withTraces(found, traces, query), [found, traces, query]);

  // Ctrl+F opens the search, or goes back to its box.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!isSearchKey(e)) return;
      e.preventDefault();
      if (searchBox.current) searchBox.current.focus();
      else setSearch({ ...CLOSED_SEARCH, open: true });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const changeSearch = (next: SearchState) => {
    setSearch(next);
    if (!next.open) focusComposer();
  };

  const markRead = useCallback(() => {
    if (!attentive) return;
    cache.clearUnread(peerId);
    // A stranger learns nothing from a request, not even that it was read, until it is accepted.
    if (!request) chat.sendReadReceipts(peerId);
  }, [attentive, cache, chat, peerId, request]);

  // The open conversation's peer gets a link (if it has none) and keeps it while shown.
  useEffect(() => {
    chat.conversationOpened(peerId);
    return () => chat.conversationOpened(null);
  }, [chat, peerId]);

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
        composer.current?.focus();
        chat.sendEditMessage(peerId, id, text).catch((e: unknown) => loggers.get("app").warn("edit failed", e));
      },
      cancelEdit: () => {
        setEditing(null);
        composer.current?.focus();
      },
      remove: (id) => {
        const m = cache.getMessage(id);
        if (!m) return;
        setAsking(
          deleteRequest({
            own: isOwn(m),
            peerName,
            forEveryone: () => chat.sendDeleteMessage(peerId, id),
            forMe: () => void cache.deleteMessage(id),
            returnFocus: () => composer.current?.focus(),
          }),
        );
      },
      retry: (id) => chat.retryMessage(peerId, id),
      togglePicker: (id) => setPicker((open) => (open === id ? null : id)),
    }),
    [chat, peerId, loggers, cache, isOwn, peerName],
  );

  const typing = useMemo(
    () => new TypingNotifier((t) => chat.sendTypingIndicator(peerId, t), realTimers),
    [chat, peerId],
  );
  useEffect(() => () => typing.dispose(), [typing]);

  const warning = keys.keyWarnings.get(peerId);
  const send = (text: string) => {
    if (warning && sendAnyway.get(peerId) !== warning.newKey) {
      setHeld(text);
      return;
    }
    deliver(text);
  };
  const deliver = (text: string) => {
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
  const verified = trust?.isVerified(peerId) ?? false;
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

  const spoken = useArrivalAnnouncement(
    `${local}:${peerId}`,
    list,
    decVersion,
    isOwn,
    (m) => (m.messageType === MessageType.FileOffer ? "" : decryption.bodyOf(m)),
    nameOf,
  );

  const clearChat = () =>
    setAsking({
      title: "Clear this chat?",
      description: `Every message with ${peerName} is deleted from this device and your other devices. ${peerName} keeps their copy. This cannot be undone.`,
      choices: [{ label: "Clear chat", run: () => cache.clearConversation(local, peerId) }],
      returnFocus: focusComposer,
    });

  const renderRow = (m: ChatMessage): ReactNode => {
    if (isEvent(m)) return <TimelineEventRow key={m.id} id={m.id} text={m.body} at={m.timestamp} />;
    if (isCallEntry(m)) return <CallEntryRow key={m.id} m={m} />;
    if (m.messageType === DELETED_TYPE) {
      return <DeletedRow key={m.id} id={m.id} name={nameOf(m)} timestamp={m.timestamp} />;
    }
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

  // Written before the peer's key is known (a conversation started from a link): held, and shown here.
  const waiting = chat.pendingTexts(peerId);
  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex h-14 shrink-0 items-center gap-2 border-b border-border px-2 sm:px-4">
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
          className="relative shrink-0 rounded-md outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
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
        <div className="flex min-w-16 flex-1 items-center gap-2 overflow-hidden">
          <h1 className="min-w-0 truncate font-semibold">
            <bdi>{peerName}</bdi>
          </h1>
          <span className="sr-only">{linkOpen ? "Direct link open" : "offline"}</span>
          {encrypted && !warning ? (
            <span
              className="inline-flex shrink-0 items-center gap-1 rounded-full bg-success/15 px-2 py-0.5 text-xs text-success"
              title={
                "End-to-end encrypted\nX25519 key exchange · ChaCha20-Poly1305 AEAD\nOnly you and this peer can read these messages."
              }
            >
              <Lock aria-hidden className="size-3" />
              <span className={narrow ? "sr-only" : undefined}>encrypted</span>
            </span>
          ) : null}
          <KeyBadge verified={verified} changed={warning !== undefined} />
          {nameWarning ? <SameNameWarning text={nameWarning} /> : null}
          {version && !narrow ? <span className="shrink-0 text-xs text-muted-foreground">v{version}</span> : null}
          {!linkOpen ? (
            <span aria-hidden className="shrink-0 rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground">
              offline
            </span>
          ) : null}
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {linkOpen ? headerActions : null}
          {narrow ? null : <SearchToggle state={search} onChange={changeSearch} />}
          <HeaderActions
            narrow={narrow}
            actions={[
              ...(narrow
                ? [
                    {
                      label: "Search messages",
                      icon: <Search aria-hidden />,
                      onSelect: () => setSearch({ ...CLOSED_SEARCH, open: true }),
                    },
                  ]
                : []),
              ...(trust && !blocked && peerId !== local
                ? [
                    {
                      label: `Block ${peerName}`,
                      icon: <Ban aria-hidden />,
                      onSelect: () => trust.block(peerId, peerName),
                    },
                  ]
                : []),
              { label: "Clear chat", icon: <Trash aria-hidden />, onSelect: clearChat },
              ...(onClose ? [{ label: "Close conversation", icon: <X aria-hidden />, onSelect: onClose }] : []),
            ]}
          />
        </div>
      </header>
      {search.open ? <SearchBar state={search} results={results} onChange={changeSearch} inputRef={searchBox} /> : null}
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
      {waiting.length > 0 ? (
        <div role="status" className="shrink-0 border-b border-warning/40 bg-warning/15 px-4 py-2 text-sm">
          <p>
            {`${plural(waiting.length, "message")} waiting: sent encrypted once `}
            <bdi>{peerName}</bdi>
            {" is online."}
          </p>
          <ul className="mt-1 space-y-0.5 text-muted-foreground">
            {waiting.slice(-3).map((text, i) => (
              <li key={i} dir="auto" className="truncate">
                {text}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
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
      <p aria-live="polite" className="sr-only" data-testid="arrivals">
        {spoken}
      </p>
      <ConfirmDialog request={asking} onClose={() => setAsking(null)} />
      <p aria-live="polite" className="h-5 shrink-0 px-4 text-xs text-muted-foreground italic">
        {typingNow ? `${peerName} is typing...` : ""}
      </p>
      {blocked && trust ? (
        <BlockedBar name={peerName} onUnblock={() => trust.unblock(peerId)} />
      ) : (
        <>
          {request && trust ? (
            <RequestBar
              peerId={peerId}
              name={peerName}
              warning={nameWarning}
              onAccept={(id) => trust.acceptRequest(id)}
              onDelete={(id) => trust.deleteRequest(id)}
              onBlock={(id) => {
                trust.block(id, peerName);
                trust.deleteRequest(id);
              }}
            />
          ) : null}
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
        </>
      )}
      {held !== null ? (
        <SendAnywayDialog
          name={peerName}
          onCancel={() => setHeld(null)}
          onVerify={() => {
            setHeld(null);
            (onOpenSafetyNumber ?? onOpenPeerInfo)();
          }}
          onSend={() => {
            if (warning) setSendAnyway((m) => new Map(m).set(peerId, warning.newKey));
            deliver(held);
            setHeld(null);
          }}
        />
      ) : null}
    </div>
  );
}
