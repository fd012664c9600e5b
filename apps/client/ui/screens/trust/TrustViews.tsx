import { AlertTriangle, BadgeCheck, Ban, ShieldAlert } from "lucide-react";
import { AlertDialog } from "radix-ui";
import type { ReactNode } from "react";
import type { BlockedPeer, NewDeviceNotice, SeenDevice } from "../../engine/trust/trust";
import { groupedFingerprint } from "../fingerprint";
import { Identicon } from "../identicon";
import { Button, buttonVariants } from "../ui/button";
import { seenAt } from "./trust-rules";

function Heading({ children }: { children: ReactNode }) {
  return <h2 className="mb-1 px-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{children}</h2>;
}

/** A visible warning that a name is someone else's too. */
export function SameNameWarning({ text }: { text: string }) {
  return (
    <span role="note" className="flex items-center gap-1 text-xs text-warning">
      <AlertTriangle aria-hidden className="size-3 shrink-0" />
      {text}
    </span>
  );
}

export interface RequestEntry {
  peerId: string;
  name: string;
  warning: string | null;
}

export interface RequestActions {
  onOpen(peerId: string): void;
  onAccept(peerId: string): void;
  onDelete(peerId: string): void;
  onBlock(peerId: string): void;
}

/**
 * "Message requests": first messages from people who are not contacts and
 * were never written to. They are kept apart from the conversations until
 * the user accepts one.
 */
export function MessageRequestsSection({
  requests,
  selected,
  ...actions
}: { requests: readonly RequestEntry[]; selected: string | null } & RequestActions) {
  if (requests.length === 0) return null;
  return (
    <section aria-label="Message requests">
      <Heading>Message requests ({requests.length})</Heading>
      <ul className="space-y-1">
        {requests.map((r) => (
          <li key={r.peerId} data-request={r.peerId} className="rounded-md px-1 py-1">
            <button
              type="button"
              onClick={() => actions.onOpen(r.peerId)}
              aria-current={selected === r.peerId ? "true" : undefined}
              className="flex w-full min-w-0 items-center gap-2.5 rounded-md px-1 py-1 text-left text-sm outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/60"
              title={r.peerId}
            >
              <Identicon publicKey={r.peerId} size={24} />
              <span className="min-w-0 flex-1">
                <span className="block truncate">
                  <bdi>{r.name}</bdi>
                </span>
                <span className="block font-mono text-[0.7rem] text-muted-foreground">
                  {groupedFingerprint(r.peerId)}
                </span>
              </span>
            </button>
            {r.warning ? (
              <div className="px-1">
                <SameNameWarning text={r.warning} />
              </div>
            ) : null}
            <RequestButtons peerId={r.peerId} name={r.name} {...actions} />
          </li>
        ))}
      </ul>
    </section>
  );
}

function RequestButtons({
  peerId,
  name,
  onAccept,
  onDelete,
  onBlock,
}: Omit<RequestActions, "onOpen"> & {
  peerId: string;
  name: string;
}) {
  return (
    <div className="mt-1 flex gap-1 px-1">
      <Button size="sm" aria-label={`Accept message request from ${name}`} onClick={() => onAccept(peerId)}>
        Accept
      </Button>
      <Button
        size="sm"
        variant="outline"
        aria-label={`Delete message request from ${name}`}
        onClick={() => onDelete(peerId)}
      >
        Delete
      </Button>
      <Button size="sm" variant="danger-outline" aria-label={`Block ${name}`} onClick={() => onBlock(peerId)}>
        Block
      </Button>
    </div>
  );
}

/** Above the composer while a conversation is a request; writing back accepts it too. */
export function RequestBar({
  peerId,
  name,
  warning,
  ...actions
}: { peerId: string; name: string; warning: string | null } & Omit<RequestActions, "onOpen">) {
  return (
    <div role="region" aria-label="Message request" className="shrink-0 border-t border-border bg-card/60 px-4 py-3">
      <p className="text-sm">
        <bdi className="font-semibold">{name}</bdi> is not in your contacts and you have never written to them. Check
        who this is before you answer.
      </p>
      {warning ? <SameNameWarning text={warning} /> : null}
      <RequestButtons peerId={peerId} name={name} {...actions} />
    </div>
  );
}

/** In place of the composer for a blocked peer. */
export function BlockedBar({ name, onUnblock }: { name: string; onUnblock: () => void }) {
  return (
    <div
      role="region"
      aria-label="Blocked"
      className="flex shrink-0 items-center gap-2 border-t border-border bg-card/60 px-4 py-3 text-sm"
    >
      <Ban aria-hidden className="size-4 text-danger" />
      <span className="min-w-0 flex-1">
        You blocked <bdi>{name}</bdi>. They cannot link to you or send you anything.
      </span>
      <Button size="sm" variant="outline" onClick={onUnblock}>
        Unblock
      </Button>
    </div>
  );
}

/** The header's word on the peer's key: verified, or changed and not yet acknowledged. */
export function KeyBadge({ verified, changed }: { verified: boolean; changed: boolean }) {
  if (changed) {
    return (
      <span className="inline-flex items-center gap-1 rounded-full bg-warning/15 px-2 py-0.5 text-xs text-warning">
        <ShieldAlert aria-hidden className="size-3" />
        safety number changed
      </span>
    );
  }
  if (verified) {
    return (
      <span className="inline-flex items-center gap-1 rounded-full bg-primary/15 px-2 py-0.5 text-xs text-primary">
        <BadgeCheck aria-hidden className="size-3" />
        verified
      </span>
    );
  }
  return null;
}

/** One event of a conversation, centred between its messages. */
export function TimelineEventRow({ id, text, at }: { id: string; text: string; at: number }) {
  return (
    <div id={`msg-${id}`} data-event className="flex justify-center px-4 py-1.5">
      <span className="rounded-full bg-muted px-3 py-1 text-center text-xs text-muted-foreground" title={seenAt(at)}>
        {text}
      </span>
    </div>
  );
}

/** Asks before the first message after a changed key goes out. */
export function SendAnywayDialog({
  name,
  onSend,
  onVerify,
  onCancel,
}: {
  name: string;
  onSend: () => void;
  onVerify: () => void;
  onCancel: () => void;
}) {
  return (
    <AlertDialog.Root open onOpenChange={(open) => (open ? undefined : onCancel())}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/50 backdrop-blur-[2px]" />
        <AlertDialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-[min(92vw,26rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-2xl border border-border bg-card p-6 text-card-foreground shadow-2xl outline-none">
          <AlertDialog.Title className="text-base font-semibold">Send anyway?</AlertDialog.Title>
          <AlertDialog.Description className="text-sm text-muted-foreground">
            Your safety number with <bdi>{name}</bdi> changed. They may have reinstalled or set up a new identity, or
            someone may be posing as them. Compare the safety number before sending anything sensitive.
          </AlertDialog.Description>
          <div className="flex flex-wrap justify-end gap-2">
            <AlertDialog.Cancel className={buttonVariants({ variant: "ghost", size: "md" })}>Cancel</AlertDialog.Cancel>
            <Button variant="outline" onClick={onVerify}>
              Verify safety number
            </Button>
            <AlertDialog.Action className={buttonVariants({ variant: "primary", size: "md" })} onClick={onSend}>
              Send anyway
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

/** The safety-number dialog's verification line. */
export function VerifyControls({
  verified,
  onMark,
  onClear,
}: {
  verified: boolean;
  onMark: () => void;
  onClear: () => void;
}) {
  return verified ? (
    <div className="flex items-center justify-between gap-2 text-sm">
      <span className="inline-flex items-center gap-1 text-primary">
        <BadgeCheck aria-hidden className="size-4" />
        Verified
      </span>
      <Button size="sm" variant="ghost" onClick={onClear}>
        Clear verification
      </Button>
    </div>
  ) : (
    <Button onClick={onMark}>
      <BadgeCheck aria-hidden />
      Mark as verified
    </Button>
  );
}

/**
 * "A new device signed in with your identity": whoever knows the username
 * and password is this identity, so a device the user did not set up means
 * the credentials are known to someone else.
 */
export function NewDeviceBanner({
  notice,
  onMine,
  onNotMine,
}: {
  notice: NewDeviceNotice;
  onMine: () => void;
  onNotMine: () => void;
}) {
  return (
    <div
      role="alert"
      className="flex flex-wrap items-center gap-2 border-b border-danger/40 bg-danger/10 px-4 py-2 text-sm"
    >
      <ShieldAlert aria-hidden className="size-4 text-danger" />
      <span className="min-w-0 flex-1">
        A new device signed in with your identity at {seenAt(notice.at)} (device{" "}
        <span className="font-mono">{notice.deviceId.slice(0, 8)}</span>).{" "}
        {notice.proven
          ? "It proved it holds your identity's key."
          : "So far only the relay says so; it has not proven your identity's key to this device yet."}
      </span>
      <Button size="sm" variant="ghost" onClick={onMine}>
        This was me
      </Button>
      <Button size="sm" variant="danger" onClick={onNotMine}>
        This wasn&apos;t me
      </Button>
    </div>
  );
}

/** What "This wasn't me" means, before it leads to the rotation. */
export function NotMeExplanation({ onRotate, onClose }: { onRotate: () => void; onClose: () => void }) {
  return (
    <AlertDialog.Root open onOpenChange={(open) => (open ? undefined : onClose())}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/50 backdrop-blur-[2px]" />
        <AlertDialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-[min(92vw,28rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-2xl border border-border bg-card p-6 text-card-foreground shadow-2xl outline-none">
          <AlertDialog.Title className="text-base font-semibold">Someone else has your credentials</AlertDialog.Title>
          <AlertDialog.Description className="text-sm text-muted-foreground">
            Your identity is made from your username and password, so whoever typed them on that device is you: they
            read what your devices sync and can write in your name. Nothing can sign them out. The only remedy is to
            rotate your identity to a new username and a strong new password: that makes a new key, your contacts see a
            changed safety number and should verify it with you again, and the old credentials lead to an identity you
            no longer use.
          </AlertDialog.Description>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel className={buttonVariants({ variant: "ghost", size: "md" })}>
              Not now
            </AlertDialog.Cancel>
            <AlertDialog.Action className={buttonVariants({ variant: "danger", size: "md" })} onClick={onRotate}>
              Rotate identity
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

/** Settings: the peers the user blocked, each with "Unblock". */
export function BlockedPeersList({
  blocked,
  onUnblock,
}: {
  blocked: readonly BlockedPeer[];
  onUnblock: (peerId: string) => void;
}) {
  if (blocked.length === 0) return <p className="text-sm text-muted-foreground">No one is blocked.</p>;
  return (
    <ul className="space-y-1">
      {blocked.map((b) => (
        <li key={b.peerId} className="flex items-center gap-2 text-sm" title={b.peerId}>
          <Identicon publicKey={b.peerId} size={20} />
          <span className="min-w-0 flex-1 truncate">
            <bdi>{b.name || `Unknown (${b.peerId.slice(-6)})`}</bdi>{" "}
            <span className="font-mono text-xs text-muted-foreground">{groupedFingerprint(b.peerId)}</span>
          </span>
          <Button
            size="sm"
            variant="outline"
            aria-label={`Unblock ${b.name || b.peerId.slice(-6)}`}
            onClick={() => onUnblock(b.peerId)}
          >
            Unblock
          </Button>
        </li>
      ))}
    </ul>
  );
}

/** Settings: the identity's other devices this one has seen. */
export function SeenDevicesList({ devices, thisDevice }: { devices: readonly SeenDevice[]; thisDevice?: string }) {
  return (
    <ul className="space-y-1 text-sm">
      {thisDevice ? (
        <li>
          This device <span className="font-mono text-xs text-muted-foreground">{thisDevice.slice(0, 8)}</span>
        </li>
      ) : null}
      {devices.map((d) => (
        <li key={d.deviceId} data-device={d.deviceId}>
          Device <span className="font-mono text-xs">{d.deviceId.slice(0, 8)}</span>
          <span className="block text-xs text-muted-foreground">
            First seen {seenAt(d.firstSeen)} · Last seen {seenAt(d.lastSeen)}
            {d.proven ? "" : " · not proven yet (only the relay listed it)"}
          </span>
        </li>
      ))}
      {devices.length === 0 ? <li className="text-muted-foreground">No other device seen yet.</li> : null}
    </ul>
  );
}
