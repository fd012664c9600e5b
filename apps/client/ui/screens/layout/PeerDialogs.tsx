import { Check, Copy, ShieldCheck, X } from "lucide-react";
import { Dialog } from "radix-ui";
import { useEffect, useState, type ReactNode } from "react";
import { computeSafetyNumber } from "../../engine/messaging/key-pinning";
import type { PeerPresence } from "../../engine/messaging/typing-presence";
import { useBridge } from "../bridge-context";
import { groupedFingerprint } from "../fingerprint";
import { Identicon } from "../identicon";
import { usePlatform } from "../platform-context";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";

const COPIED_MS = 2000;

interface FrameProps {
  title: string;
  closeLabel: string;
  onClose: () => void;
  /** Where the focus goes back when the dialog closes (its opener). */
  returnFocusTo?: HTMLElement | null;
  children: ReactNode;
}

function DialogFrame({ title, closeLabel, onClose, returnFocusTo, children }: FrameProps) {
  // Escape closes the dialog (Radix); the focus goes back to the opener,
  // which Radix cannot know without a trigger of its own.
  return (
    <Dialog.Root open onOpenChange={(open) => (open ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 backdrop-blur-[2px]" />
        <Dialog.Content
          aria-describedby={undefined}
          onCloseAutoFocus={(event) => {
            if (!returnFocusTo?.isConnected) return;
            event.preventDefault();
            returnFocusTo.focus();
          }}
          className="fixed top-1/2 left-1/2 z-50 grid w-[min(92vw,28rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-2xl border border-border bg-card p-6 text-card-foreground shadow-2xl outline-none"
        >
          <div className="flex items-center justify-between">
            <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
            <Dialog.Close asChild>
              <Button variant="ghost" size="icon" className="size-8" aria-label={closeLabel} title={closeLabel}>
                <X aria-hidden />
              </Button>
            </Dialog.Close>
          </div>
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

const PRESENCE_TONE: Record<PeerPresence, string> = {
  online: "bg-success",
  away: "bg-warning",
  offline: "bg-muted-foreground/60",
};

function formatSeconds(seconds: unknown): string | null {
  return typeof seconds === "number" && Number.isFinite(seconds) ? new Date(seconds * 1000).toLocaleDateString() : null;
}

export interface PeerInfoProps {
  peerId: string;
  name: string;
  presence: PeerPresence;
  /** The contact line; empty until contacts exist. */
  contact?: ReactNode;
  returnFocusTo?: HTMLElement | null;
  onClose: () => void;
  onVerify: () => void;
  /** The user compared the safety number for the key the peer uses now. */
  verified?: boolean;
}

export function PeerInfoDialog({
  peerId,
  name,
  presence,
  contact,
  returnFocusTo,
  onClose,
  onVerify,
  verified = false,
}: PeerInfoProps) {
  const bridge = useBridge();
  const { clipboard } = usePlatform();
  const [seen, setSeen] = useState<{ first: string; last: string } | null>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    let gone = false;
    bridge.call("db_get_known_key", { peerId }).then(
      (row) => {
        const r = row as { firstSeen?: unknown; lastSeen?: unknown } | null;
        const first = formatSeconds(r?.firstSeen);
        const last = formatSeconds(r?.lastSeen);
        if (!gone && first && last) setSeen({ first, last });
      },
      () => {}, // no first/last-seen line then
    );
    return () => {
      gone = true;
    };
  }, [bridge, peerId]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  return (
    <DialogFrame title="Peer Info" closeLabel="Close peer info" onClose={onClose} returnFocusTo={returnFocusTo}>
      <div className="flex items-center gap-4">
        <span className="relative">
          <Identicon publicKey={peerId} size={64} />
          <span
            aria-hidden
            className={cn(
              "absolute right-0 bottom-0 size-3.5 rounded-full border-2 border-card",
              PRESENCE_TONE[presence],
            )}
          />
        </span>
        <div className="min-w-0">
          <p className="truncate font-semibold">
            <bdi>{name}</bdi>
          </p>
          <p className="text-sm text-muted-foreground">{presence}</p>
          <p className="font-mono text-xs text-muted-foreground" aria-label="Fingerprint">
            {groupedFingerprint(peerId)}
          </p>
          <p className={cn("text-xs", verified ? "text-primary" : "text-muted-foreground")}>
            {verified ? "Verified" : "Not verified"}
          </p>
        </div>
      </div>
      <div>
        <div className="flex items-center justify-between">
          <h3 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">Public Key</h3>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label="Copy public key"
            title="Copy public key"
            onClick={() => {
              clipboard.writeText(peerId).then(
                () => setCopied(true),
                () => {},
              );
            }}
          >
            {copied ? <Check aria-hidden /> : <Copy aria-hidden />}
          </Button>
        </div>
        <p className="font-mono text-xs break-all">{peerId}</p>
      </div>
      {seen ? (
        <p className="text-xs text-muted-foreground">
          First seen {seen.first} · Last seen {seen.last}
        </p>
      ) : null}
      {contact ? <div className="text-sm">{contact}</div> : null}
      <Button variant="outline" onClick={onVerify}>
        <ShieldCheck aria-hidden />
        Verify Safety Number
      </Button>
    </DialogFrame>
  );
}

/** Both sides of a conversation see the same number; reading it aloud proves the keys. */
export function SafetyNumberDialog({
  localPeerId,
  peerId,
  name,
  returnFocusTo,
  onClose,
  children,
}: {
  localPeerId: string;
  peerId: string;
  name: string;
  returnFocusTo?: HTMLElement | null;
  onClose: () => void;
  /** Below the number: marking it verified. */
  children?: ReactNode;
}) {
  // Twelve groups of five digits: three columns make the four rows.
  const groups = computeSafetyNumber(localPeerId, peerId).split(" ");
  return (
    <DialogFrame title="Safety Number" closeLabel="Close safety number" onClose={onClose} returnFocusTo={returnFocusTo}>
      <p className="text-sm text-muted-foreground">
        Compare this number with{" "}
        <bdi>
          <strong className="font-semibold text-foreground">{name}</strong>
        </bdi>{" "}
        using a separate channel (in person, phone, etc). If the numbers match, the connection is secure.
      </p>
      <div className="flex items-start justify-center gap-10">
        {[
          { key: localPeerId, caption: "you" },
          { key: peerId, caption: name },
        ].map((side, i) => (
          <figure key={i} className="flex w-24 flex-col items-center gap-1.5">
            <Identicon publicKey={side.key} size={32} />
            <figcaption className="max-w-full truncate text-xs text-muted-foreground">{side.caption}</figcaption>
          </figure>
        ))}
      </div>
      <div
        data-testid="safety-number"
        className="mx-auto grid grid-cols-3 gap-x-5 gap-y-1.5 rounded-xl bg-muted/50 px-6 py-4 text-center font-mono text-lg tracking-wider"
      >
        {groups.map((group, i) => (
          <span key={i}>{group}</span>
        ))}
      </div>
      <p className="text-center text-xs text-muted-foreground">
        Both peers see the same number for the same conversation.
      </p>
      {children}
    </DialogFrame>
  );
}
