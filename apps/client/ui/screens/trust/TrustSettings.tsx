import { Ban, MonitorSmartphone } from "lucide-react";
import { useState } from "react";
import { Button } from "../ui/button";
import { Input } from "../ui/input";
import { useChanges, useMessaging } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { Section } from "../settings/Section";
import { BlockedPeersList, SeenDevicesList } from "./TrustViews";
import { PrefKey } from "../../engine/core/preferences";

/** A public key as the user pastes it: 64 hex digits, spaces allowed. */
export function parsePublicKey(text: string): string | null {
  const key = text.replace(/\s+/g, "").toLowerCase();
  return /^[0-9a-f]{64}$/.test(key) ? key : null;
}

/** Settings: the blocked peers, with "Unblock", and blocking anyone by public key. */
export function BlockedPeersSection() {
  const messaging = useMessaging();
  const trust = messaging?.trust;
  useChanges(trust?.changes);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  if (!trust) return null;
  const block = () => {
    const key = parsePublicKey(text);
    if (!key) {
      setError("A public key is 64 hex digits");
      return;
    }
    trust.block(key, messaging.cache.displayNameOf(key) ?? "");
    setText("");
    setError(null);
  };
  return (
    <Section
      title="Blocked peers"
      description="A blocked peer gets no link to you: no messages, requests or deposits from them reach this device."
      icon={<Ban aria-hidden className="size-4 text-muted-foreground" />}
    >
      <BlockedPeersList blocked={trust.blockedPeers()} onUnblock={(peerId) => trust.unblock(peerId)} />
      <form
        className="mt-3 flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          block();
        }}
      >
        <Input
          aria-label="Public key to block"
          placeholder="Public key to block"
          value={text}
          onChange={(e) => setText(e.target.value)}
          className="font-mono text-xs"
        />
        <Button type="submit" variant="outline">
          Block
        </Button>
      </form>
      {error ? <p className="mt-1 text-sm text-danger">{error}</p> : null}
    </Section>
  );
}

/** Settings: the devices of this identity this one has seen, with first and last seen. */
export function DevicesSection() {
  const trust = useMessaging()?.trust;
  const { prefs } = usePlatform();
  useChanges(trust?.changes);
  if (!trust) return null;
  return (
    <Section
      title="Your devices"
      description="Every device that signs in with your username and password is you. A device here that you do not know means someone else has your credentials: rotate your identity."
      icon={<MonitorSmartphone aria-hidden className="size-4 text-muted-foreground" />}
    >
      <SeenDevicesList devices={trust.seenDevices()} thisDevice={prefs.get(PrefKey.DeviceId) ?? undefined} />
    </Section>
  );
}
