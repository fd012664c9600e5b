import { SendHorizontal, X } from "lucide-react";
import {
  forwardRef,
  useEffect,
  useId,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
} from "react";
import { Button } from "../ui/button";
import { COMPOSER_MAX_HEIGHT, composerKeyAction, lengthCounter, sendableText, type DraftStore } from "./composer-rules";

export interface ComposerHandle {
  focus(): void;
}

export interface ComposerProps {
  /** The conversation whose draft the box holds. */
  draftKey: string;
  drafts: DraftStore;
  placeholder: string;
  reply: { name: string; preview: string } | null;
  onCancelReply: () => void;
  onSend: (text: string) => void;
  /** Every change of the text (typing indicator). */
  onTextChange?: (text: string) => void;
  /** Up arrow in an empty box. */
  onEditLast: () => void;
  /** Escape: cancels the reply or the edit; returns whether there was one. */
  onEscape: () => boolean;
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const { draftKey, drafts, placeholder, reply, onCancelReply, onSend, onTextChange, onEditLast, onEscape } = props;
  const [text, setText] = useState(() => drafts.get(draftKey));
  const box = useRef<HTMLTextAreaElement>(null);
  const counterId = useId();
  const counter = lengthCounter(text);
  useImperativeHandle(ref, () => ({ focus: () => box.current?.focus() }), []);

  // A switch of conversation brings that conversation's draft.
  useEffect(() => {
    setText(drafts.get(draftKey));
  }, [draftKey, drafts]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(COMPOSER_MAX_HEIGHT, el.scrollHeight)}px`;
  }, [text]);

  const change = (value: string) => {
    setText(value);
    drafts.set(draftKey, value);
    onTextChange?.(value);
  };

  const send = () => {
    const out = sendableText(text);
    if (out === null) return;
    onSend(out);
    setText("");
    drafts.set(draftKey, "");
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const action = composerKeyAction(
      {
        key: e.key,
        shiftKey: e.shiftKey,
        altKey: e.altKey,
        ctrlKey: e.ctrlKey,
        metaKey: e.metaKey,
        isComposing: e.nativeEvent.isComposing,
      },
      text,
    );
    if (action === "send") {
      e.preventDefault();
      send();
    } else if (action === "edit-last") {
      e.preventDefault();
      onEditLast();
    } else if (action === "cancel") {
      if (onEscape()) e.preventDefault();
    }
  };

  return (
    <div className="border-t border-border bg-background px-4 py-3">
      {reply ? (
        <div className="mb-2 flex items-center gap-2 rounded-md bg-muted/60 px-3 py-1.5 text-xs">
          <span className="min-w-0 flex-1 truncate">
            <span className="text-muted-foreground">Replying to </span>
            <span className="font-medium">{reply.name}</span>: {reply.preview}
          </span>
          <Button
            variant="ghost"
            size="icon"
            className="size-6 [&_svg]:size-3.5"
            aria-label="Cancel reply"
            title="Cancel reply"
            onClick={onCancelReply}
          >
            <X aria-hidden />
          </Button>
        </div>
      ) : null}
      <div className="flex items-end gap-2">
        <textarea
          ref={box}
          data-composer=""
          aria-label="Message"
          dir="auto"
          rows={1}
          placeholder={placeholder}
          value={text}
          aria-invalid={counter?.over ? true : undefined}
          aria-describedby={counter ? counterId : undefined}
          onChange={(e) => change(e.target.value)}
          onKeyDown={onKeyDown}
          className="max-h-[150px] min-h-10 flex-1 resize-none rounded-lg border border-input bg-background px-3 py-2 text-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/60"
        />
        <Button onClick={send} aria-label="send" title="Send (Enter)" disabled={counter?.over === true}>
          <SendHorizontal aria-hidden />
          send
        </Button>
      </div>
      {counter ? (
        <p
          id={counterId}
          data-testid="composer-counter"
          aria-live="polite"
          className={`mt-1 text-right text-xs ${counter.over ? "font-medium text-danger" : "text-muted-foreground"}`}
        >
          {counter.text}
        </p>
      ) : null}
    </div>
  );
});
