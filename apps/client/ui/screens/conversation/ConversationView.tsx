import { ArrowDown, ChevronDown, ChevronUp, Lock, PanelLeftOpen, Search, Trash, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { idleScheduler, realTimers } from "../../engine/core/timers";
import { MessageType, type ChatMessage } from "../../engine/messaging/conversation-cache";
import { Identicon } from "../identicon";
import { useChanges, useMessaging, type Messaging } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { Composer, type ComposerHandle } from "./Composer";
import { TypingNotifier, type DraftStore } from "./composer-rules";
import { clip, REPLY_PREVIEW_LIMIT } from "./delivery";
import { DisplayDecryption } from "./display-decryption";
import { parseFileOffer } from "./file-card";
import { Attachments, FileListTail, FileOfferCard, useFiles } from "./FileCards";
import { MessageRow, type RowActions, type RowMessage } from "./MessageRow";
import { BackgroundSearch, filterMessages, resultCountText, stepResult, WORKER_SEARCH_THRESHOLD, type WorkerLike } from "./search";
import { dayLabel, sameLocalDay } from "./time-labels";
import { useWindowAttention } from "./use-attention";
import { OVERSCAN_ROWS, rowWindow, sameWindow, type ScrollMetrics } from "./windowing";

/** Less than this between the visible bottom and the end counts as at the bottom. */
const NEAR_BOTTOM_PX = 80;
/** After opening a conversation every growth of the list keeps it at the end this long. */
const PIN_MS = 500;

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
  onOpenSidebar(): void;
  onOpenPeerInfo(): void;
  onClose?(): void;
  /** Room in the header for the call and contact controls. */
  headerActions?: ReactNode;
  /** Below the header: the call error, the incoming-call banner and the call panel. */
  callArea?: ReactNode;
}

/** The direct conversation with one peer. */
export function ConversationView(props: ConversationViewProps) {
  const messaging = useMessaging();
  if (!messaging) {
    return <p className="p-6 text-sm text-muted-foreground">Starting…</p>;
  }
  return <DirectConversation {...props} messaging={messaging} />;
}

function makeSearchWorker(): WorkerLike | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("../../workers/search-worker.ts", import.meta.url), { type: "module" }) as unknown as WorkerLike;
  } catch {
    return null;
  }
}

interface Shown {
  id: string;
  body: string;
  m: ChatMessage;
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
  const attentive = useWindowAttention();
  const files = useFiles();

  const list = local ? cache.conversationMessages(local, peerId) : [];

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
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [resultIndex, setResultIndex] = useState(0);
  const [confirmClear, setConfirmClear] = useState(false);
  const composer = useRef<ComposerHandle>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  useEffect(() => setConfirmClear(false), [peerId]);

  // ---- search --------------------------------------------------------------------
  const [answerVersion, setAnswerVersion] = useState(0);
  const search = useMemo(() => new BackgroundSearch(makeSearchWorker, () => setAnswerVersion((v) => v + 1)), []);
  useEffect(() => () => search.dispose(), [search]);

  const all: Shown[] = useMemo(
    () => list.map((m) => ({ id: m.id, body: decryption.bodyOf(m) ?? "", m })),
    // decVersion: bodies decrypted since the last render.
    [list, decryption, decVersion],
  );
  useEffect(() => {
    if (query !== "" && all.length >= WORKER_SEARCH_THRESHOLD) search.ask(query, all);
  }, [query, all, search]);
  const shown = useMemo(
    () => filterMessages(all, query, query !== "" && all.length >= WORKER_SEARCH_THRESHOLD ? search.latest() : null),
    // answerVersion: a worker answer arrived.
    [all, query, search, answerVersion],
  );
  useEffect(() => setResultIndex(0), [query]);

  // ---- windowing and scrolling ---------------------------------------------------
  const scroller = useRef<HTMLDivElement>(null);
  const [metrics, setMetrics] = useState<ScrollMetrics>({ scrollTop: 0, scrollHeight: 0, viewHeight: 0 });
  const win = rowWindow(shown.length, metrics);
  const atBottom = useRef(true);
  const pinnedUntil = useRef(0);
  const frame = useRef(0);
  const [showJump, setShowJump] = useState(false);

  const count = useRef(shown.length);
  count.current = shown.length;
  // The row height is estimated from the list's height once per message
  // count. Drawn rows are rarely exactly the estimate, so the list's height
  // moves a little with every new window; fed back in, that would move the
  // window by many rows at a time deep in a long list, and the view would
  // jump and draw every row anew on each frame.
  const heightBasis = useRef({ count: -1, scrollHeight: 0 });
  // A scroll that keeps the same rows drawn does not draw the view again.
  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (heightBasis.current.count !== count.current || heightBasis.current.scrollHeight === 0) {
      heightBasis.current = { count: count.current, scrollHeight: el.scrollHeight };
    }
    const next = { scrollTop: el.scrollTop, scrollHeight: heightBasis.current.scrollHeight, viewHeight: el.clientHeight };
    setMetrics((prev) => (sameWindow(rowWindow(count.current, prev), rowWindow(count.current, next)) ? prev : next));
  }, []);
  const toEnd = useCallback(
    (smooth = false) => {
      const el = scroller.current;
      if (!el) return;
      if (smooth && typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
      else el.scrollTop = el.scrollHeight;
      measure();
    },
    [measure],
  );

  const markRead = useCallback(() => {
    if (!attentive) return;
    cache.clearUnread(peerId);
    chat.sendReadReceipts(peerId);
  }, [attentive, cache, chat, peerId]);

  // Read receipts only while the user can see the window: on opening, and
  // again whenever the window is shown and focused.
  useEffect(() => {
    if (atBottom.current) markRead();
  }, [markRead]);

  useLayoutEffect(() => {
    atBottom.current = true;
    setShowJump(false);
    pinnedUntil.current = Date.now() + PIN_MS;
    toEnd();
    const t = setTimeout(() => toEnd(), 0);
    let raf2 = 0;
    const raf1 = requestAnimationFrame(() => {
      raf2 = requestAnimationFrame(() => toEnd());
    });
    return () => {
      clearTimeout(t);
      cancelAnimationFrame(raf1);
      cancelAnimationFrame(raf2);
    };
  }, [peerId, toEnd]);

  const lastCount = useRef(shown.length);
  useLayoutEffect(() => {
    const grew = shown.length > lastCount.current;
    lastCount.current = shown.length;
    if (!grew) return;
    if (Date.now() < pinnedUntil.current) {
      toEnd();
      return;
    }
    const newest = shown[shown.length - 1]?.m;
    if (atBottom.current || newest?.senderPeerId === local) {
      const raf = requestAnimationFrame(() => {
        toEnd(true);
        setShowJump(false);
        markRead();
      });
      return () => cancelAnimationFrame(raf);
    }
  }, [shown, local, toEnd, markRead]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
    atBottom.current = near;
    setShowJump(!near);
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      measure();
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // A list that gets shorter (reply bar, a taller composer, a smaller
  // window) stays at the end when it was there.
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (atBottom.current) el.scrollTop = el.scrollHeight;
      measure();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);

  const jumpToEnd = () => {
    toEnd(true);
    atBottom.current = true;
    setShowJump(false);
    markRead();
  };

  // Decrypt the drawn rows and a margin; every message while searching.
  const byId = useMemo(() => new Map(list.map((m) => [m.id, m])), [list]);
  useEffect(() => {
    if (query !== "") {
      decryption.want(list, keyVersion);
      return;
    }
    const from = Math.max(0, win.start - OVERSCAN_ROWS);
    const to = Math.min(shown.length, win.end + OVERSCAN_ROWS);
    const wanted: ChatMessage[] = [];
    for (let i = from; i < to; i++) {
      const m = shown[i].m;
      wanted.push(m);
      const quoted = m.replyTo ? byId.get(m.replyTo) : undefined;
      if (quoted) wanted.push(quoted);
    }
    decryption.want(wanted, keyVersion);
  }, [decryption, list, shown, win.start, win.end, query, keyVersion, byId]);

  // ---- search navigation -----------------------------------------------------------
  const results = query === "" ? 0 : shown.length;
  const current = results > 0 ? shown[Math.min(resultIndex, results - 1)] : undefined;
  useEffect(() => {
    if (!current) return;
    const el = scroller.current;
    const index = shown.indexOf(current);
    const row = () => document.getElementById(`msg-${current.id}`);
    if (!row() && el && win.padTop + win.padBottom > 0) {
      el.scrollTop = (win.padTop / Math.max(1, win.start || 1)) * index - el.clientHeight / 2;
      measure();
    }
    const raf = requestAnimationFrame(() => row()?.scrollIntoView?.({ behavior: "smooth", block: "center" }));
    return () => cancelAnimationFrame(raf);
    // Only a new current result moves the view.
  }, [current?.id]);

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

  const typing = useMemo(() => new TypingNotifier((t) => chat.sendTypingIndicator(peerId, t), realTimers), [chat, peerId]);
  useEffect(() => () => typing.dispose(), [typing]);

  const send = (text: string) => {
    typing.stop();
    chat.sendChatMessage(peerId, text, replyTo ?? undefined).catch((e: unknown) => loggers.get("app").warn("send failed", e));
    setReplyTo(null);
  };
  const editLast = () => {
    for (let i = list.length - 1; i >= 0; i--) {
      const m = list[i];
      if (isOwn(m) && m.messageType !== MessageType.FileOffer) {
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
  const closeSearch = () => {
    setQuery("");
    setSearchOpen(false);
  };

  const replied = replyTo ? byId.get(replyTo) : undefined;
  const warning = keys.keyWarnings.get(peerId);
  const encrypted = keys.getPeerX25519Key(peerId) !== undefined;
  const version = keys.peerVersions.get(peerId);
  const typingNow = chat.typingPeerIds.has(peerId);
  const now = Date.now();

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
      status: local ? cache.deliveryStatusOf(m, local) : null,
      quote: quotedMessage
        ? { name: nameOf(quotedMessage), body: decryption.bodyOf(quotedMessage) ?? "…" }
        : undefined,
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

  const rows: ReactNode[] = [];
  for (let i = win.start; i < win.end; i++) {
    const { m } = shown[i];
    if (i === 0 || !sameLocalDay(shown[i - 1].m.timestamp, m.timestamp)) {
      rows.push(
        <div key={`day-${m.id}`} role="separator" className="my-2 flex items-center gap-3 px-3 text-xs text-muted-foreground">
          <span className="h-px flex-1 bg-border" />
          {dayLabel(m.timestamp, now)}
          <span className="h-px flex-1 bg-border" />
        </div>,
      );
    }
    if (m.messageType === MessageType.FileOffer) {
      const offer = parseFileOffer(m.body);
      if (!offer) {
        loggers.get("app").warn("failed to parse file-offer body");
        continue;
      }
      rows.push(
        <FileOfferCard
          key={m.id}
          messageId={m.id}
          offer={offer}
          own={isOwn(m)}
          senderName={nameOf(m)}
          timestamp={m.timestamp}
          peerId={peerId}
          files={files}
        />,
      );
      continue;
    }
    rows.push(
      <MessageRow
        key={m.id}
        m={rowOf(m, decryption.bodyOf(m) ?? (decryption.isUndecryptable(m) ? m.body : undefined))}
        editing={editing === m.id}
        pickerOpen={picker === m.id}
        query={query}
        actions={actions}
      />,
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex h-14 shrink-0 items-center gap-2 border-b border-border px-4">
        {!sidebarOpen ? (
          <Button variant="ghost" size="icon" className="size-8" aria-label="Open sidebar" title="Open sidebar" onClick={onOpenSidebar}>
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
            className={cn("absolute -right-0.5 -bottom-0.5 size-2.5 rounded-full border-2 border-background", linkOpen ? "bg-success" : "bg-warning")}
          />
        </button>
        <h2 className="min-w-0 truncate font-semibold">{peerName}</h2>
        {encrypted ? (
          <span
            className="inline-flex items-center gap-1 rounded-full bg-success/15 px-2 py-0.5 text-xs text-success"
            title={"End-to-end encrypted\nX25519 key exchange · ChaCha20-Poly1305 AEAD\nOnly you and this peer can read these messages."}
          >
            <Lock aria-hidden className="size-3" />
            encrypted
          </span>
        ) : null}
        {version ? <span className="text-xs text-muted-foreground">v{version}</span> : null}
        {!linkOpen ? <span className="rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground">offline</span> : null}
        <div className="ml-auto flex items-center gap-1">
          {linkOpen ? headerActions : null}
          <Button
            variant={searchOpen ? "secondary" : "ghost"}
            size="icon"
            className="size-8"
            aria-label="Search messages"
            title="Search messages"
            aria-pressed={searchOpen}
            onClick={() => (searchOpen ? closeSearch() : setSearchOpen(true))}
          >
            <Search aria-hidden />
          </Button>
          {confirmClear ? (
            <span className="flex items-center gap-1 text-xs">
              delete?
              <Button size="sm" variant="danger" onClick={() => { cache.clearConversation(local, peerId); setConfirmClear(false); }}>
                yes
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setConfirmClear(false)}>
                no
              </Button>
            </span>
          ) : (
            <Button variant="ghost" size="icon" className="size-8" aria-label="Clear chat" title="Clear chat" onClick={() => setConfirmClear(true)}>
              <Trash aria-hidden />
            </Button>
          )}
          {onClose ? (
            <Button variant="ghost" size="icon" className="size-8" aria-label="Close conversation" title="Close conversation" onClick={onClose}>
              <X aria-hidden />
            </Button>
          ) : null}
        </div>
      </header>
      {searchOpen ? (
        <div className="flex shrink-0 items-center gap-2 border-b border-border px-4 py-2">
          <input
            ref={searchBox}
            autoFocus
            aria-label="Search messages"
            placeholder="Search messages..."
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                closeSearch();
              } else if (e.key === "Enter" && results > 0) {
                setResultIndex((i) => stepResult(i, results, e.shiftKey ? -1 : 1));
              }
            }}
            className="h-8 flex-1 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
          />
          {query !== "" ? (
            <span role="status" className="text-xs text-muted-foreground">
              {resultCountText(results)}
              {results > 0 ? ` ${Math.min(resultIndex, results - 1) + 1}/${results}` : ""}
            </span>
          ) : null}
          {results > 0 ? (
            <>
              <Button variant="ghost" size="icon" className="size-7" aria-label="Previous result" title="Previous result" onClick={() => setResultIndex((i) => stepResult(i, results, -1))}>
                <ChevronUp aria-hidden />
              </Button>
              <Button variant="ghost" size="icon" className="size-7" aria-label="Next result" title="Next result" onClick={() => setResultIndex((i) => stepResult(i, results, 1))}>
                <ChevronDown aria-hidden />
              </Button>
            </>
          ) : null}
          <Button variant="ghost" size="icon" className="size-7" aria-label="Close search" title="Close search" onClick={closeSearch}>
            <X aria-hidden />
          </Button>
        </div>
      ) : null}
      {warning ? (
        <div role="alert" className="flex shrink-0 items-center gap-2 border-b border-warning/40 bg-warning/15 px-4 py-2 text-sm">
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
      <div className="relative min-h-0 flex-1">
        <div ref={scroller} onScroll={onScroll} data-testid="message-list" className="h-full overflow-y-auto py-2" role="log" aria-label="Messages">
          {shown.length === 0 && query === "" && !files?.dirOffers.some((d) => d.fromPeerId === peerId) ? (
            <p className="p-6 text-center text-sm text-muted-foreground">No messages yet. Say something.</p>
          ) : null}
          {win.padTop > 0 ? <div aria-hidden style={{ height: win.padTop }} /> : null}
          {rows}
          {win.padBottom > 0 ? <div aria-hidden style={{ height: win.padBottom }} /> : null}
          {query === "" ? <FileListTail peerId={peerId} peerName={peerName} files={files} offerIds={offerIds} /> : null}
        </div>
        {showJump ? (
          <Button
            variant="outline"
            size="icon"
            className="absolute right-4 bottom-3 rounded-full bg-background shadow-md"
            aria-label="Scroll to bottom"
            title="Scroll to bottom"
            onClick={jumpToEnd}
          >
            <ArrowDown aria-hidden />
          </Button>
        ) : null}
      </div>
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
