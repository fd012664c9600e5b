import { Pencil, Reply, RotateCw, SmilePlus, Trash2 } from "lucide-react";
import { memo, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
import { Identicon } from "../identicon";
import { NARROW_QUERY } from "../layout/layout-rules";
import { useMediaQuery } from "../use-media-query";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { MAX_MESSAGE_LENGTH } from "./composer-rules";
import { clip, DELIVERY_MARKS, QUICK_REACTIONS, QUOTE_LIMIT, type RowStatus } from "./delivery";
import { RichText } from "./RichText";
import { fullTimeLabel, isoTime, timeLabel } from "./time-labels";
import { plural } from "../plural";
import { DELETED_TEXT } from "./deleted-traces";

export interface RowMessage {
  id: string;
  senderPeerId: string;
  /** The shown name (own display name, stored sender name or resolved member name). */
  name: string;
  own: boolean;
  timestamp: number;
  /** The body to show; undefined while it is being decrypted. */
  body: string | undefined;
  edited: boolean;
  editedAt?: number;
  status: RowStatus | null;
  quote?: { name: string; body: string };
  reactions: readonly { emoji: string; count: number; mine: boolean }[];
  canEdit: boolean;
}

export interface RowActions {
  react(id: string, emoji: string): void;
  reply(id: string): void;
  startEdit(id: string): void;
  saveEdit(id: string, text: string): void;
  cancelEdit: () => void;
  remove(id: string): void;
  retry?(id: string): void;
  togglePicker(id: string): void;
}

const iconButton = "size-7 [&_svg]:size-3.5";

/** A one-line editor that keeps line breaks (Shift+Enter) and the composer's limit. */
function EditBox({
  initial,
  onSave,
  onCancel,
}: {
  initial: string;
  onSave: (t: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const save = () => {
    const trimmed = text.trim();
    if (trimmed !== "" && trimmed.length <= MAX_MESSAGE_LENGTH) onSave(trimmed);
    else onCancel();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      save();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    }
  };
  return (
    <div className="mt-1 flex items-end gap-2">
      <textarea
        aria-label="Edit message"
        dir="auto"
        autoFocus
        rows={Math.min(6, text.split("\n").length)}
        maxLength={MAX_MESSAGE_LENGTH}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        className="min-h-8 flex-1 resize-none rounded-md border border-input bg-background px-2 py-1 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
      />
      <Button size="sm" onClick={save}>
        save
      </Button>
      <Button size="sm" variant="ghost" onClick={onCancel}>
        cancel
      </Button>
    </div>
  );
}

/** Whether two renderings of a row show the same thing (the view builds a fresh record each time). */
export function sameRowMessage(a: RowMessage, b: RowMessage): boolean {
  return (
    a.id === b.id &&
    a.senderPeerId === b.senderPeerId &&
    a.name === b.name &&
    a.own === b.own &&
    a.timestamp === b.timestamp &&
    a.body === b.body &&
    a.edited === b.edited &&
    a.editedAt === b.editedAt &&
    a.status === b.status &&
    a.canEdit === b.canEdit &&
    a.quote?.name === b.quote?.name &&
    a.quote?.body === b.quote?.body &&
    a.reactions.length === b.reactions.length &&
    a.reactions.every((r, i) => {
      const o = b.reactions[i];
      return o !== undefined && r.emoji === o.emoji && r.count === o.count && r.mine === o.mine;
    })
  );
}

interface RowProps {
  m: RowMessage;
  editing: boolean;
  pickerOpen: boolean;
  query: string;
  actions: RowActions;
}

const sameRowProps = (a: RowProps, b: RowProps) =>
  a.editing === b.editing &&
  a.pickerOpen === b.pickerOpen &&
  a.query === b.query &&
  a.actions === b.actions &&
  sameRowMessage(a.m, b.m);

export const MessageRow = memo(function MessageRow({ m, editing, pickerOpen, query, actions }: RowProps) {
  const mark = m.status ? DELIVERY_MARKS[m.status] : null;
  // A row's action buttons are drawn only while it is pointed at or holds the
  // focus (always on a narrow screen): a long list scrolls without building
  // four buttons for every row it brings into view.
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  // Choosing a reaction closes the picker under the focus: it goes back to the button that opened it.
  const reactButton = useRef<HTMLButtonElement>(null);
  const narrow = useMediaQuery(NARROW_QUERY);
  const showActions = hovered || focused || pickerOpen || editing || narrow;
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget)) setFocused(false);
  };
  return (
    <div
      id={`msg-${m.id}`}
      data-message-id={m.id}
      role="article"
      // The list gives one row the Tab stop (roving-focus.ts).
      tabIndex={-1}
      aria-label={`${m.name}, ${timeLabel(m.timestamp)}`}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onFocus={() => setFocused(true)}
      onBlur={onBlur}
      className={cn(
        "group relative rounded-md px-3 py-1.5 outline-none hover:bg-muted/40 focus-within:bg-muted/40 focus-visible:ring-2 focus-visible:ring-ring/60",
        m.status === "queued" && "opacity-50",
      )}
    >
      {m.quote ? (
        <p className="mb-0.5 ml-7 truncate border-l-2 border-border pl-2 text-xs text-muted-foreground">
          <bdi className="font-medium">{m.quote.name}</bdi>: {clip(m.quote.body, QUOTE_LIMIT)}
        </p>
      ) : null}
      <div className="flex items-center gap-2">
        <Identicon publicKey={m.senderPeerId} size={20} decorative />
        <bdi className={cn("truncate text-sm font-medium", m.own && "text-primary")}>{m.name}</bdi>
        <time className="text-xs text-muted-foreground" dateTime={isoTime(m.timestamp)}>
          {timeLabel(m.timestamp)}
        </time>
        {showActions ? (
          <div className="ml-auto flex gap-0.5">
            <Button
              ref={reactButton}
              variant="ghost"
              size="icon"
              className={iconButton}
              aria-label="React to message"
              title="React to message"
              aria-expanded={pickerOpen}
              onClick={() => actions.togglePicker(m.id)}
            >
              <SmilePlus aria-hidden />
            </Button>
            <Button
              variant="ghost"
              size="icon"
              className={iconButton}
              aria-label="Reply to message"
              title="Reply to message"
              onClick={() => actions.reply(m.id)}
            >
              <Reply aria-hidden />
            </Button>
            {m.canEdit ? (
              <Button
                variant="ghost"
                size="icon"
                className={iconButton}
                aria-label="Edit message"
                title="Edit message"
                onClick={() => actions.startEdit(m.id)}
              >
                <Pencil aria-hidden />
              </Button>
            ) : null}
            <Button
              variant="ghost"
              size="icon"
              className={iconButton}
              aria-label="Delete message"
              title="Delete message"
              onClick={() => actions.remove(m.id)}
            >
              <Trash2 aria-hidden />
            </Button>
          </div>
        ) : null}
      </div>
      <div className="pl-7">
        {editing ? (
          <EditBox initial={m.body ?? ""} onSave={(t) => actions.saveEdit(m.id, t)} onCancel={actions.cancelEdit} />
        ) : m.body === undefined ? (
          <p className="text-sm text-muted-foreground italic" data-decrypting="">
            decrypting…
          </p>
        ) : (
          <div className="flex flex-wrap items-baseline gap-x-1.5">
            <RichText body={m.body} query={query} />
            {m.edited ? (
              <span
                className="text-xs text-muted-foreground"
                title={m.editedAt ? `Edited ${fullTimeLabel(m.editedAt)}` : "Edited"}
              >
                (edited)
              </span>
            ) : null}
          </div>
        )}
        {mark ? (
          <span className="mt-0.5 flex items-center gap-1.5 text-xs">
            <span className={mark.tone} title={mark.tooltip} aria-label={mark.tooltip} role="img">
              {mark.mark}
            </span>
            <span aria-hidden className="text-muted-foreground">
              {mark.word}
            </span>
            {m.status === "failed" && actions.retry ? (
              <Button
                variant="ghost"
                size="icon"
                className={iconButton}
                aria-label="Retry sending message"
                title="Retry sending message"
                onClick={() => actions.retry?.(m.id)}
              >
                <RotateCw aria-hidden />
              </Button>
            ) : null}
          </span>
        ) : null}
        {pickerOpen ? (
          <div role="group" aria-label="Quick reactions" className="mt-1 flex gap-1">
            {QUICK_REACTIONS.map((emoji) => (
              <Button
                key={emoji}
                variant="outline"
                size="icon"
                className="size-8 text-base"
                aria-label={`React with ${emoji}`}
                onClick={() => {
                  reactButton.current?.focus();
                  actions.react(m.id, emoji);
                }}
              >
                {emoji}
              </Button>
            ))}
          </div>
        ) : null}
        {m.reactions.length > 0 ? (
          <div className="mt-1 flex flex-wrap gap-1">
            {m.reactions.map((r) => (
              <button
                key={r.emoji}
                type="button"
                aria-label={`${r.emoji} ${r.count}`}
                title={`${r.emoji} ${plural(r.count, "reaction")}${r.mine ? ", yours among them" : ""}`}
                aria-pressed={r.mine}
                onClick={() => actions.react(m.id, r.emoji)}
                className={cn(
                  "rounded-full border px-2 py-0.5 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring/60",
                  r.mine ? "border-primary/60 bg-primary/15" : "border-border bg-muted/40",
                )}
              >
                {r.emoji} {r.count}
              </button>
            ))}
          </div>
        ) : null}
      </div>
    </div>
  );
}, sameRowProps);

/** Where a deleted message stood. */
export function DeletedRow({ id, name, timestamp }: { id: string; name: string; timestamp: number }) {
  return (
    <div
      id={`msg-${id}`}
      data-message-id={id}
      data-deleted=""
      role="article"
      tabIndex={-1}
      aria-label={`${name}, ${timeLabel(timestamp)}`}
      className="rounded-md px-3 py-1.5 outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
    >
      <div className="flex items-center gap-2 text-muted-foreground">
        <Trash2 aria-hidden className="size-3.5" />
        <bdi className="truncate text-sm font-medium">{name}</bdi>
        <time className="text-xs" dateTime={isoTime(timestamp)}>
          {timeLabel(timestamp)}
        </time>
      </div>
      <p className="pl-7 text-sm text-muted-foreground italic">{DELETED_TEXT}</p>
    </div>
  );
}
