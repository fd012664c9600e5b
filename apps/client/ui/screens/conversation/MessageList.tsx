import { ArrowDown, ChevronDown, ChevronUp, Search, X } from "lucide-react";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";
import type { ChatMessage } from "../../engine/messaging/conversation-cache";
import { Button } from "../ui/button";
import type { DisplayDecryption } from "./display-decryption";
import {
  BackgroundSearch,
  filterMessages,
  resultCountText,
  stepResult,
  WORKER_SEARCH_THRESHOLD,
  type WorkerLike,
} from "./search";
import { dayLabel, sameLocalDay } from "./time-labels";
import {
  FOLLOW_END,
  FOLLOW_FREE,
  followAfterPlacing,
  followAfterScroll,
  followOnNewMessage,
  followTop,
  isOwnScroll,
  nearEnd,
  openingFollow,
  type Follow,
} from "./scroll-rules";
import { OVERSCAN_ROWS, rowWindow, sameWindow, type ScrollMetrics } from "./windowing";
import { onListKeyDown, rowOf, syncTabStops } from "./roving-focus";

/** A message as the list shows it: its searchable body (empty while encrypted or while there is no query) and its record. */
export interface Shown {
  id: string;
  body: string;
  m: ChatMessage;
}

function makeSearchWorker(): WorkerLike | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("../../workers/search-worker.ts", import.meta.url), {
      type: "module",
    }) as unknown as WorkerLike;
  } catch {
    return null;
  }
}

/**
 * The messages a conversation shows for a search query: all of them when the
 * query is empty; past the worker threshold the match runs in the background
 * search worker and stale answers are ignored.
 */
export function useMessageSearch(
  list: readonly ChatMessage[],
  decryption: DisplayDecryption,
  decVersion: number,
  query: string,
): readonly Shown[] {
  const [answerVersion, setAnswerVersion] = useState(0);
  const search = useMemo(() => new BackgroundSearch(makeSearchWorker, () => setAnswerVersion((v) => v + 1)), []);
  useEffect(() => () => search.dispose(), [search]);
  // Without a query no body is read, so a body decrypted while scrolling
  // does not rebuild the whole list: only a search reads them all.
  const searching = query !== "";
  const all: Shown[] = useMemo(
    () => list.map((m) => ({ id: m.id, body: searching ? (decryption.bodyOf(m) ?? "") : "", m })),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- decVersion: bodies decrypted since the last render, while searching
    [list, decryption, searching, searching ? decVersion : 0],
  );
  useEffect(() => {
    if (query !== "" && all.length >= WORKER_SEARCH_THRESHOLD) search.ask(query, all);
  }, [query, all, search]);
  return useMemo(
    () => filterMessages(all, query, query !== "" && all.length >= WORKER_SEARCH_THRESHOLD ? search.latest() : null),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- answerVersion: a worker answer arrived
    [all, query, search, answerVersion],
  );
}

export interface SearchState {
  open: boolean;
  query: string;
  /** The current result among the matches. */
  index: number;
}

export const CLOSED_SEARCH: SearchState = { open: false, query: "", index: 0 };

/** The header button that opens and closes the search row. */
export function SearchToggle({ state, onChange }: { state: SearchState; onChange: (next: SearchState) => void }) {
  return (
    <Button
      variant={state.open ? "secondary" : "ghost"}
      size="icon"
      className="size-8"
      aria-label="Search messages"
      title="Search messages"
      aria-pressed={state.open}
      onClick={() => onChange(state.open ? CLOSED_SEARCH : { ...CLOSED_SEARCH, open: true })}
    >
      <Search aria-hidden />
    </Button>
  );
}

/** The search row under a conversation's header: the query, the result count, stepping and closing. */
export function SearchBar({
  state,
  results,
  onChange,
  inputRef,
}: {
  state: SearchState;
  results: number;
  onChange: (next: SearchState) => void;
  inputRef?: RefObject<HTMLInputElement | null>;
}) {
  const step = (by: 1 | -1) => onChange({ ...state, index: stepResult(state.index, results, by) });
  const close = () => onChange(CLOSED_SEARCH);
  return (
    <div className="flex shrink-0 items-center gap-2 border-b border-border px-4 py-2">
      <input
        ref={inputRef}
        autoFocus
        aria-label="Search messages"
        placeholder="Search messages..."
        value={state.query}
        onChange={(e) => onChange({ open: true, query: e.target.value, index: 0 })}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            close();
          } else if (e.key === "Enter" && results > 0) {
            step(e.shiftKey ? -1 : 1);
          }
        }}
        className="h-8 flex-1 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
      />
      {state.query !== "" ? (
        <span role="status" className="text-xs text-muted-foreground">
          {resultCountText(results)}
          {results > 0 ? ` ${Math.min(state.index, results - 1) + 1}/${results}` : ""}
        </span>
      ) : null}
      {results > 0 ? (
        <>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label="Previous result"
            title="Previous result"
            onClick={() => step(-1)}
          >
            <ChevronUp aria-hidden />
          </Button>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label="Next result"
            title="Next result"
            onClick={() => step(1)}
          >
            <ChevronDown aria-hidden />
          </Button>
        </>
      ) : null}
      <Button
        variant="ghost"
        size="icon"
        className="size-7"
        aria-label="Close search"
        title="Close search"
        onClick={close}
      >
        <X aria-hidden />
      </Button>
    </div>
  );
}

export interface MessageListProps {
  /** The peer or group shown: a new one starts at the end. */
  conversationKey: string;
  /** Every message of the conversation, oldest first. */
  list: readonly ChatMessage[];
  /** What the search leaves of `list` (all of it without a query). */
  shown: readonly Shown[];
  query: string;
  /** The current search result. */
  resultIndex: number;
  decryption: DisplayDecryption;
  keyVersion: number;
  /** The own identity's id: an own new message always scrolls to it. */
  local: string;
  /** The conversation's unread count: it opens at the first of them. */
  unread: number;
  /** Called when the end of the list is in view (opening, new messages, scrolling down). */
  markRead: () => void;
  /** Draws one message. */
  renderRow: (m: ChatMessage) => ReactNode;
  /** Shown when the conversation has no message and there is no query. */
  empty?: ReactNode;
  /** After the last message (outside the windowing). */
  tail?: ReactNode;
}

/**
 * A conversation's scrolling list: only the rows in view and a margin are
 * drawn past a few hundred messages, with day separators; it opens at the
 * first unread message or else at the end and keeps that place while rows
 * are drawn, decrypted and grow (scroll-rules.ts), offers "Scroll to bottom"
 * when the user reads further up, decrypts what is drawn, and brings the
 * current search result into view.
 */
export function MessageList({
  conversationKey,
  list,
  shown,
  query,
  resultIndex,
  decryption,
  keyVersion,
  local,
  unread,
  markRead,
  renderRow,
  empty,
  tail,
}: MessageListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [metrics, setMetrics] = useState<ScrollMetrics>({ scrollTop: 0, scrollHeight: 0, viewHeight: 0 });
  const win = rowWindow(shown.length, metrics);
  const follow = useRef<Follow>(FOLLOW_END);
  // The conversation whose opening place has been chosen; until its messages
  // are loaded there is nothing to choose from.
  const openedFor = useRef<string | null>(null);
  const atEnd = useRef(false);
  // Where the list last put the view itself, to tell its own scroll events from the reader's.
  const lastSet = useRef<number | null>(null);
  // The view's scrollTop as last seen, to tell scrolling up from down.
  const lastTop = useRef(0);
  const frame = useRef(0);
  const [showJump, setShowJump] = useState(false);

  const count = useRef(shown.length);
  // eslint-disable-next-line react-hooks/refs -- the latest count, for the scroll handlers that run between renders
  count.current = shown.length;
  const ids = useRef(shown);
  // eslint-disable-next-line react-hooks/refs -- the latest rows, for the scroll handlers that run between renders
  ids.current = shown;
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
    const next = {
      scrollTop: el.scrollTop,
      scrollHeight: heightBasis.current.scrollHeight,
      viewHeight: el.clientHeight,
    };
    setMetrics((prev) => (sameWindow(rowWindow(count.current, prev), rowWindow(count.current, next)) ? prev : next));
  }, []);

  // Whether the end is in view; reaching it marks the conversation read.
  const noteEnd = useCallback(() => {
    const el = scroller.current;
    if (!el || openedFor.current === null) return;
    const near = nearEnd({ scrollTop: el.scrollTop, scrollHeight: el.scrollHeight, viewHeight: el.clientHeight });
    const reached = near && !atEnd.current;
    atEnd.current = near;
    setShowJump(!near);
    if (reached) markRead();
  }, [markRead]);

  // The anchored row's top within the content; a row outside the drawn
  // window is placed by the estimated row height, and found once drawn.
  const anchorTop = useCallback((el: HTMLDivElement, id: string): number | null => {
    const row = document.getElementById(`msg-${id}`);
    if (row && el.contains(row)) {
      return row.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
    }
    const index = ids.current.findIndex((s) => s.id === id);
    if (index < 0) return null;
    const h = rowWindow(count.current, {
      scrollTop: 0,
      scrollHeight: heightBasis.current.scrollHeight || el.scrollHeight,
      viewHeight: el.clientHeight,
    });
    const perRow = h.padBottom > 0 ? h.padBottom / (count.current - h.end) : 0;
    return perRow > 0 ? index * perRow : null;
  }, []);

  // Puts the view where `follow` says, after every change of size or rows.
  const keepPlace = useCallback(() => {
    const el = scroller.current;
    if (!el || openedFor.current === null) return;
    const f = follow.current;
    const top = followTop(
      f,
      { scrollHeight: el.scrollHeight, viewHeight: el.clientHeight },
      f.kind === "anchor" ? anchorTop(el, f.id) : null,
    );
    if (top !== null && Math.abs(el.scrollTop - top) > 0.5) {
      el.scrollTop = top;
      lastSet.current = el.scrollTop;
    }
    lastTop.current = el.scrollTop;
    follow.current = followAfterPlacing(f, {
      scrollTop: el.scrollTop,
      scrollHeight: el.scrollHeight,
      viewHeight: el.clientHeight,
    });
    measure();
    noteEnd();
  }, [anchorTop, measure, noteEnd]);

  // Read marks only go out while the end is in view: on opening, and again
  // whenever the conversation's reader changes (the window regains focus).
  useEffect(() => {
    if (atEnd.current) markRead();
  }, [markRead]);

  useLayoutEffect(() => {
    openedFor.current = null;
    atEnd.current = false;
    lastSet.current = null;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- another conversation opens without the jump button, before it is painted
    setShowJump(false);
  }, [conversationKey]);

  // The opening place is chosen once the conversation has messages, from
  // the unread count of that moment.
  const emptyReadFor = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (openedFor.current === conversationKey) return;
    if (list.length === 0) {
      // Nothing to read: whatever the count says is read.
      if (emptyReadFor.current !== conversationKey) markRead();
      emptyReadFor.current = conversationKey;
      return;
    }
    openedFor.current = conversationKey;
    follow.current = openingFollow(list, local, unread);
    keepPlace();
  });

  const lastCount = useRef(shown.length);
  useLayoutEffect(() => {
    const grew = shown.length > lastCount.current;
    lastCount.current = shown.length;
    if (grew && openedFor.current !== null) {
      follow.current = followOnNewMessage(follow.current, shown[shown.length - 1]?.m.senderPeerId === local);
    }
    const wasAtEnd = atEnd.current;
    keepPlace();
    // A message that arrives in view is read (reaching the end marks it in keepPlace).
    if (grew && wasAtEnd && atEnd.current) markRead();
  }, [shown, local, keepPlace, markRead]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    follow.current = followAfterScroll(
      follow.current,
      { scrollTop: el.scrollTop, scrollHeight: el.scrollHeight, viewHeight: el.clientHeight },
      isOwnScroll(el.scrollTop, lastSet.current),
      lastTop.current,
    );
    lastSet.current = null;
    lastTop.current = el.scrollTop;
    noteEnd();
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      measure();
      // A newly drawn window can bring the anchored row into the page.
      if (follow.current.kind !== "free") keepPlace();
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Rows that grow as they are decrypted or their pictures load, and a list
  // that gets shorter (reply bar, a taller composer, a smaller window),
  // keep the place.
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => keepPlace());
    observer.observe(el);
    if (content.current) observer.observe(content.current);
    return () => observer.disconnect();
  }, [keepPlace]);

  // One Tab stop for the whole list (roving-focus.ts), kept as rows come and go.
  const activeRow = useRef<string | null>(null);
  useEffect(() => {
    const el = content.current;
    if (!el) return;
    syncTabStops(el, activeRow.current);
    if (typeof MutationObserver === "undefined") return;
    const observer = new MutationObserver(() => syncTabStops(el, activeRow.current));
    observer.observe(el, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, []);
  const onFocusRow = (target: EventTarget) => {
    const row = rowOf(target);
    const id = row?.dataset.messageId;
    if (!id || id === activeRow.current || !content.current) return;
    activeRow.current = id;
    syncTabStops(content.current, id);
  };

  const jumpToEnd = () => {
    follow.current = FOLLOW_END;
    keepPlace();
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
    for (const { m } of shown.slice(from, to)) {
      wanted.push(m);
      const quoted = m.replyTo ? byId.get(m.replyTo) : undefined;
      if (quoted) wanted.push(quoted);
    }
    decryption.want(wanted, keyVersion);
  }, [decryption, list, shown, win.start, win.end, query, keyVersion, byId]);

  // Without a query again, the list shows the newest messages.
  const searched = useRef(false);
  useLayoutEffect(() => {
    if (query !== "") searched.current = true;
    else if (searched.current) {
      searched.current = false;
      follow.current = FOLLOW_END;
      keepPlace();
    }
  }, [query, keepPlace]);

  // The current search result is brought into view.
  const results = query === "" ? 0 : shown.length;
  const current = results > 0 ? shown[Math.min(resultIndex, results - 1)] : undefined;
  useEffect(() => {
    if (!current) return;
    // The result holds the view until the reader scrolls or the search ends.
    follow.current = FOLLOW_FREE;
    const el = scroller.current;
    const index = shown.indexOf(current);
    const row = () => document.getElementById(`msg-${current.id}`);
    if (!row() && el && win.padTop + win.padBottom > 0) {
      el.scrollTop = (win.padTop / Math.max(1, win.start || 1)) * index - el.clientHeight / 2;
      measure();
    }
    const raf = requestAnimationFrame(() => row()?.scrollIntoView?.({ behavior: "smooth", block: "center" }));
    return () => cancelAnimationFrame(raf);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new current result moves the view
  }, [current?.id]);

  // eslint-disable-next-line react-hooks/purity -- the rows' times are shown as of this render
  const now = Date.now();
  const rows: ReactNode[] = [];
  for (let i = win.start; i < win.end; i++) {
    const m = shown[i]?.m;
    if (!m) break;
    const before = shown[i - 1]?.m;
    if (!before || !sameLocalDay(before.timestamp, m.timestamp)) {
      rows.push(
        <div
          key={`day-${m.id}`}
          role="separator"
          className="my-2 flex items-center gap-3 px-3 text-xs text-muted-foreground"
        >
          <span className="h-px flex-1 bg-border" />
          {dayLabel(m.timestamp, now)}
          <span className="h-px flex-1 bg-border" />
        </div>,
      );
    }
    rows.push(renderRow(m));
  }

  return (
    <div className="relative min-h-0 flex-1">
      <div
        ref={scroller}
        onScroll={onScroll}
        data-testid="message-list"
        // The list keeps its own place (scroll-rules.ts); the browser's
        // scroll anchoring would move it as rows above grow.
        className="h-full overflow-y-auto [overflow-anchor:none]"
        role="log"
        // New messages are announced by the view once their text is known,
        // not as the list draws them (still encrypted).
        aria-live="off"
        aria-label="Messages"
        onFocus={(e) => onFocusRow(e.target)}
        onKeyDown={(e) => content.current && onListKeyDown(e, content.current)}
      >
        <div ref={content} className="py-2">
          {shown.length === 0 && query === "" ? empty : null}
          {win.padTop > 0 ? <div aria-hidden style={{ height: win.padTop }} /> : null}
          {rows}
          {win.padBottom > 0 ? <div aria-hidden style={{ height: win.padBottom }} /> : null}
          {query === "" ? tail : null}
        </div>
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
  );
}
