import { Bell, Database, EyeOff, Server } from "lucide-react";
import { useState } from "react";
import type { ServerDirectory } from "../../engine/transport/server-directory";
import { useBridge } from "../bridge-context";
import { useMessaging } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { useSession } from "../session-context";
import { Button } from "../ui/button";
import { ConfirmDialog, type ConfirmRequest } from "../ui/confirm-dialog";
import { Section } from "./Section";
import {
  flagEnabled,
  NOTIFICATIONS_KEY,
  READ_RECEIPTS_KEY,
  setFlag,
  SOUNDS_KEY,
  TYPING_INDICATORS_KEY,
} from "./settings-rules";

export function DiscoveryNodesSection() {
  const session = useSession();
  const directory: ServerDirectory | undefined = session?.deps.directory;
  const [, setVersion] = useState(0);
  if (!directory) return null;
  const servers = directory.listServers();
  const suggested = directory.listSuggestedServers();
  const preferred = directory.getPreferredServer();
  const refresh = () => setVersion((v) => v + 1);
  return (
    <Section title="Discovery Nodes" icon={<Server aria-hidden className="size-4 text-muted-foreground" />}>
      <ul className="space-y-1 font-mono text-xs">
        {servers.map((url) => (
          <li key={url} className="break-all">
            {url}
            {url === preferred ? <span className="ml-1 font-sans text-muted-foreground">(preferred)</span> : null}
          </li>
        ))}
      </ul>
      <div className="mt-3 flex flex-wrap gap-2">
        {servers.length > 1 ? (
          <Button variant="outline" size="sm" onClick={() => (directory.clearKnownServers(), refresh())}>
            Reset to primary
          </Button>
        ) : null}
        {preferred ? (
          <Button variant="outline" size="sm" onClick={() => (directory.clearPreferredServer(), refresh())}>
            Clear preference
          </Button>
        ) : null}
      </div>
      {suggested.length > 0 ? (
        <div className="mt-4">
          <h4 className="text-sm font-medium">Suggested by peers</h4>
          <p className="mt-1 text-xs text-muted-foreground">
            Peers told this device about these relays. They are not used unless you add them.
          </p>
          <ul className="mt-2 space-y-1">
            {suggested.map((url) => (
              <li key={url} className="flex flex-wrap items-center gap-2">
                <span className="break-all font-mono text-xs">{url}</span>
                <Button
                  variant="outline"
                  size="sm"
                  aria-label={`Add ${url}`}
                  onClick={() => (directory.acceptSuggestedServer(url), refresh())}
                >
                  Add
                </Button>
                <Button
                  variant="ghost"
                  size="sm"
                  aria-label={`Dismiss ${url}`}
                  onClick={() => (directory.dismissSuggestedServer(url), refresh())}
                >
                  Dismiss
                </Button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </Section>
  );
}

/** A device whose main pointer is a finger (labels and sections differ there). */
export function isTouchDevice(): boolean {
  return (
    typeof window !== "undefined" &&
    typeof window.matchMedia === "function" &&
    window.matchMedia("(pointer: coarse)").matches
  );
}

export function NotificationsSection() {
  const { prefs } = usePlatform();
  const [notify, setNotify] = useState(() => flagEnabled(prefs, NOTIFICATIONS_KEY));
  const [sounds, setSounds] = useState(() => flagEnabled(prefs, SOUNDS_KEY));
  return (
    <Section title="Notifications" icon={<Bell aria-hidden className="size-4 text-muted-foreground" />}>
      <div className="grid gap-2 text-sm">
        <label className="flex items-center gap-2">
          <input
            type="checkbox"
            checked={notify}
            onChange={(e) => (setFlag(prefs, NOTIFICATIONS_KEY, e.target.checked), setNotify(e.target.checked))}
          />
          {isTouchDevice() ? "Notifications" : "Desktop notifications"}
        </label>
        <label className="flex items-center gap-2">
          <input
            type="checkbox"
            checked={sounds}
            onChange={(e) => (setFlag(prefs, SOUNDS_KEY, e.target.checked), setSounds(e.target.checked))}
          />
          Notification sounds
        </label>
      </div>
    </Section>
  );
}

/** One switch of the preference `flag`, on unless stored "false". */
function FlagSwitch({ flag, label }: { flag: string; label: string }) {
  const { prefs } = usePlatform();
  const [on, setOn] = useState(() => flagEnabled(prefs, flag));
  return (
    <label className="flex items-center gap-2">
      <input
        type="checkbox"
        checked={on}
        onChange={(e) => (setFlag(prefs, flag, e.target.checked), setOn(e.target.checked))}
      />
      {label}
    </label>
  );
}

/** What this side tells its peers beyond the messages themselves. */
export function PrivacySection() {
  return (
    <Section
      title="Privacy"
      icon={<EyeOff aria-hidden className="size-4 text-muted-foreground" />}
      description="Off: nobody is told when you have read their messages or are typing. Delivery is still confirmed."
    >
      <div className="grid gap-2 text-sm">
        <FlagSwitch flag={READ_RECEIPTS_KEY} label="Send read receipts" />
        <FlagSwitch flag={TYPING_INDICATORS_KEY} label="Send typing indicators" />
      </div>
    </Section>
  );
}

/** A destructive action behind the confirmation dialog. */
function Confirmed({
  label,
  title,
  question,
  confirmLabel,
  onConfirm,
}: {
  label: string;
  title: string;
  question: string;
  confirmLabel: string;
  onConfirm: () => Promise<void>;
}) {
  const [asking, setAsking] = useState<ConfirmRequest | null>(null);
  return (
    <div>
      <Button
        variant="danger-outline"
        size="sm"
        onClick={() => setAsking({ title, description: question, choices: [{ label: confirmLabel, run: onConfirm }] })}
      >
        {label}
      </Button>
      <ConfirmDialog request={asking} onClose={() => setAsking(null)} />
    </div>
  );
}

export function ClearMessagesSection() {
  const messaging = useMessaging();
  if (!messaging) return null;
  return (
    <Section title="Clear Messages" icon={<Database aria-hidden className="size-4 text-muted-foreground" />}>
      <Confirmed
        label="Delete all messages"
        title="Delete all messages?"
        question="Permanently delete all chat history: every conversation and group on this device and your other devices. This cannot be undone."
        confirmLabel="Delete all messages"
        onConfirm={() => messaging.cache.clearAllMessages()}
      />
    </Section>
  );
}

export function ClearKnownKeys() {
  const bridge = useBridge();
  return (
    <div className="mb-4 grid gap-1">
      <h3 className="text-sm font-medium">Clear Known Keys</h3>
      <Confirmed
        label="Delete all known keys"
        title="Forget all known keys?"
        question="Forget the encryption keys remembered for every peer. Each peer's key is learned again the next time you connect, and a changed key will no longer raise a warning until then."
        confirmLabel="Forget all keys"
        onConfirm={async () => {
          await bridge.call("db_clear_known_keys");
        }}
      />
    </div>
  );
}
