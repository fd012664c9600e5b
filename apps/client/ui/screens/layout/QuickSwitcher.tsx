import { Dialog } from "radix-ui";
import { useRef, useState, type KeyboardEvent } from "react";
import { Identicon } from "../identicon";
import { cn } from "../ui/cn";
import { switcherMatches, type SwitcherEntry } from "./switcher-rules";

/** Jump to any conversation by name: type, arrows to choose, Enter to open, Escape to leave. */
export function QuickSwitcher({
  entries,
  returnFocusTo,
  onPick,
  onClose,
}: {
  entries: readonly SwitcherEntry[];
  /** Where the focus goes back when the switcher is left without a pick. */
  returnFocusTo: HTMLElement | null;
  onPick: (id: string) => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  // A pick opens a conversation, which puts the focus in its composer.
  const picked = useRef(false);
  const pick = (id: string) => {
    picked.current = true;
    onPick(id);
  };
  const [active, setActive] = useState(0);
  const found = switcherMatches(entries, query);
  const current = Math.min(active, Math.max(0, found.length - 1));
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (found.length > 0) setActive((current + (e.key === "ArrowDown" ? 1 : -1) + found.length) % found.length);
    } else if (e.key === "Enter" && found[current]) {
      e.preventDefault();
      pick(found[current].id);
    }
  };
  return (
    <Dialog.Root open onOpenChange={(open) => (open ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          aria-describedby={undefined}
          onCloseAutoFocus={(event) => {
            if (picked.current) {
              event.preventDefault();
              document.querySelector<HTMLElement>("[data-composer]")?.focus();
              return;
            }
            if (!returnFocusTo?.isConnected) return;
            event.preventDefault();
            returnFocusTo.focus();
          }}
          className="fixed top-[15vh] left-1/2 z-50 w-[min(92vw,30rem)] -translate-x-1/2 rounded-2xl border border-border bg-card p-3 shadow-2xl outline-none"
        >
          <Dialog.Title className="sr-only">Switch conversation</Dialog.Title>
          <input
            autoFocus
            role="combobox"
            aria-expanded
            aria-controls="switcher-list"
            aria-activedescendant={found[current] ? `switcher-${found[current].id}` : undefined}
            aria-label="Switch conversation"
            placeholder="Jump to a peer, contact or group..."
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
            }}
            onKeyDown={onKeyDown}
            className="h-10 w-full rounded-lg border border-input bg-background px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
          />
          <ul id="switcher-list" role="listbox" aria-label="Conversations" className="mt-2 max-h-72 overflow-y-auto">
            {found.length === 0 ? <li className="px-3 py-2 text-sm text-muted-foreground">No match</li> : null}
            {found.map((e, i) => (
              <li
                key={e.id}
                id={`switcher-${e.id}`}
                role="option"
                aria-selected={i === current}
                onMouseDown={(ev) => ev.preventDefault()}
                onClick={() => pick(e.id)}
                className={cn(
                  "flex cursor-pointer items-center gap-2.5 rounded-md px-3 py-1.5 text-sm",
                  i === current && "bg-background-accent",
                )}
              >
                <Identicon publicKey={e.id} size={20} decorative />
                <bdi className="min-w-0 flex-1 truncate">{e.name}</bdi>
                <span className="text-xs text-muted-foreground">{e.kind}</span>
              </li>
            ))}
          </ul>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
