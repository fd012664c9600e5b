import { Monitor, Moon, Palette, ShieldAlert, Sun, X } from "lucide-react";
import { useMemo, useState } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { useBridge } from "../bridge-context";
import { identityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { chooseTheme, storedChoice, type ThemeChoice } from "../theme";
import { Button } from "../ui/button";
import { DisplayNameSection } from "./DisplayNameSection";
import { MailboxSection } from "./MailboxSection";
import { useMessaging } from "../messaging-context";
import { IdentitySection } from "./IdentitySection";
import { PeerLinkSection } from "./PeerLinkSection";
import { ResetIdentitySection } from "./ResetIdentitySection";
import { RotateIdentitySection } from "./RotateIdentitySection";
import {
  ClearKnownKeys,
  ClearMessagesSection,
  DiscoveryNodesSection,
  isTouchDevice,
  NotificationsSection,
  PrivacySection,
} from "./MoreSections";
import { UpdatesSection } from "../updates/UpdatesSection";
import { Section } from "./Section";
import { BlockedPeersSection, DevicesSection } from "../trust/TrustSettings";

const THEME_CHOICES: { choice: ThemeChoice; label: string; icon: typeof Sun }[] = [
  { choice: "system", label: "Follow the system", icon: Monitor },
  { choice: "light", label: "Light", icon: Sun },
  { choice: "dark", label: "Dark", icon: Moon },
];

function ThemeSection() {
  const { prefs } = usePlatform();
  const [choice, setChoice] = useState(() => storedChoice(prefs));
  return (
    <Section title="Theme" icon={<Palette aria-hidden className="size-4 text-muted-foreground" />}>
      <fieldset className="grid gap-2 text-sm">
        <legend className="sr-only">Theme</legend>
        {THEME_CHOICES.map(({ choice: value, label, icon: Icon }) => (
          <label key={value} className="flex items-center gap-2">
            <input
              type="radio"
              name="theme"
              value={value}
              checked={choice === value}
              onChange={() => {
                chooseTheme(prefs, value);
                setChoice(value);
              }}
            />
            <Icon aria-hidden className="size-4 text-muted-foreground" />
            {label}
          </label>
        ))}
      </fieldset>
    </Section>
  );
}

export function SettingsPanel({
  identity,
  onDisplayNameSaved,
  onClose,
  rotateAsked = 0,
}: {
  identity: IdentityInfo;
  onDisplayNameSaved: (name: string) => void;
  onClose: () => void;
  /** How often "This wasn't me" led here: the rotation form opens and comes into view. */
  rotateAsked?: number;
}) {
  const bridge = useBridge();
  const commands = useMemo(() => identityCommands(bridge), [bridge]);
  const messaging = useMessaging();
  return (
    <div className="mx-auto w-full max-w-2xl px-5 py-8 sm:px-8">
      <div className="mb-6 flex items-center justify-between">
        <h1 className="text-xl font-semibold tracking-tight">Settings</h1>
        <Button variant="ghost" size="icon" onClick={onClose} aria-label="Close settings" title="Close settings">
          <X aria-hidden />
        </Button>
      </div>
      <div className="grid gap-4">
        <DisplayNameSection
          commands={commands}
          initialName={identity.display_name ?? ""}
          onSaved={onDisplayNameSaved}
        />
        <IdentitySection identity={identity} />
        <PeerLinkSection identity={identity} />
        <DevicesSection />
        <RotateIdentitySection commands={commands} asked={rotateAsked} />
        <BlockedPeersSection />
        <DiscoveryNodesSection />
        <MailboxSection mailbox={messaging?.mailbox} />
        <NotificationsSection />
        <PrivacySection />
        <ThemeSection />
        {isTouchDevice() ? null : <UpdatesSection />}
        <ClearMessagesSection />
        <Section title="Danger Zone" tone="danger" icon={<ShieldAlert aria-hidden className="size-4" />}>
          <ClearKnownKeys />
          <ResetIdentitySection commands={commands} />
        </Section>
      </div>
    </div>
  );
}
