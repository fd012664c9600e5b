import { Ban, MonitorSmartphone } from "lucide-react";
import { useChanges, useMessaging } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { Section } from "../settings/Section";
import { BlockedPeersList, SeenDevicesList } from "./TrustViews";
import { PrefKey } from "../../engine/core/preferences";

/** Settings: the blocked peers, with "Unblock". */
export function BlockedPeersSection() {
  const trust = useMessaging()?.trust;
  useChanges(trust?.changes);
  if (!trust) return null;
  return (
    <Section
      title="Blocked peers"
      description="A blocked peer gets no link to you: no messages, requests or deposits from them reach this device."
      icon={<Ban aria-hidden className="size-4 text-muted-foreground" />}
    >
      <BlockedPeersList blocked={trust.blockedPeers()} onUnblock={(peerId) => trust.unblock(peerId)} />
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
