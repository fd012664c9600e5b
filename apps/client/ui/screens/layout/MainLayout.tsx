import { PanelLeftOpen } from "lucide-react";
import { useEffect, useMemo, useReducer, useRef, useState } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import type { PeerPresence } from "../../engine/messaging/typing-presence";
import { useCalls } from "../calls/calls-context";
import { CallArea, CallButtons, CallElsewhere } from "../calls/CallView";
import { ConversationView } from "../conversation/ConversationView";
import { GroupConversationView } from "../conversation/GroupConversationView";
import { DraftStore } from "../conversation/composer-rules";
import { GlobeView } from "../globe/GlobeView";
import { useChanges, useMessaging } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { useSession, useSessionState } from "../session-context";
import { SettingsPanel } from "../settings/SettingsPanel";
import { APP_VERSION } from "../text";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import {
  layoutReducer,
  mainView,
  NARROW_QUERY,
  nodeList,
  peerLabel,
  plural,
  recentPeers,
  storedSidebarOpen,
  storeSidebarOpen,
  unreadTotal,
  windowTitle,
} from "./layout-rules";
import { NodeInfoPanel } from "./NodeInfoPanel";
import { PeerInfoDialog, SafetyNumberDialog } from "./PeerDialogs";
import { QuickSwitcher } from "./QuickSwitcher";
import { Sidebar, type SidebarPeer } from "./Sidebar";
import {
  ContactRequestsSection,
  ContactsSection,
  contactView,
  GroupsSection,
  PeerInfoContact,
  unknownLabel,
} from "./SocialSections";
import { isSwitcherKey, switcherMatches, type SwitcherEntry } from "./switcher-rules";
import { shortcutOf, stepConversation } from "./shortcuts";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { useMediaQuery } from "../use-media-query";

/**
 * The unlocked application's two columns: the sidebar and the main area
 * (settings, a conversation, a node's details or the landing card).
 */
export function MainLayout({
  identity,
  onIdentityChange,
}: {
  identity: IdentityInfo | null;
  onIdentityChange: (i: IdentityInfo) => void;
}) {
  const { prefs } = usePlatform();
  const session = useSession();
  const state = useSessionState();
  const calls = useCalls();
  const messaging = useMessaging();
  useChanges(messaging?.cache.unreadChanges);
  useChanges(messaging?.cache.messageChanges);
  useChanges(messaging?.chat.presenceChanges);
  useChanges(messaging?.keys.changes);
  useChanges(messaging?.groups?.changes);
  useChanges(messaging?.contacts?.changes);
  const narrow = useMediaQuery(NARROW_QUERY);
  const [layout, dispatch] = useReducer(layoutReducer, undefined, () => ({
    conversation: null,
    node: null,
    settings: false,
    sidebarOpen: storedSidebarOpen(prefs),
  }));
  const [dialog, setDialog] = useState<{ peerId: string; mode: "info" | "safety"; opener: HTMLElement | null } | null>(
    null,
  );
  const [switcher, setSwitcher] = useState<{ opener: HTMLElement | null } | null>(null);
  const [shortcutsShown, setShortcutsShown] = useState(false);
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!isSwitcherKey(e)) return;
      e.preventDefault();
      setSwitcher((open) => open ?? { opener: document.activeElement as HTMLElement | null });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  // Drafts live as long as the program's window does.
  const drafts = useMemo(() => new DraftStore(), []);

  const toggleSidebar = () => {
    storeSidebarOpen(prefs, !layout.sidebarOpen);
    dispatch({ type: "toggleSidebar" });
  };

  const ownId = identity?.public_key ?? state?.identity?.public_key ?? "";
  const unread = messaging?.cache.unreadCounts() ?? new Map<string, number>();
  const total = unreadTotal(unread);
  useEffect(() => {
    // eslint-disable-next-line react-hooks/immutability -- the window's title is the page's to set, and this effect its only writer
    document.title = windowTitle(total);
  }, [total]);

  const online = new Map((state?.peers ?? []).map((p) => [p.peerId, p]));
  const versions = messaging?.keys.peerVersions;
  const presenceOf = (peerId: string): PeerPresence =>
    messaging?.chat.getPeerPresence(peerId) ?? (online.has(peerId) ? "online" : "offline");
  // A name the peer said over its own link comes first; the relay's is only its claim.
  const nameOf = (peerId: string, topologyName?: string) =>
    peerLabel(peerId, messaging?.cache.displayNameOf(peerId), online.get(peerId)?.displayName, topologyName);
  const contacts = messaging?.contacts;
  const groups = messaging?.groups;
  const sidebarContact = (peerId: string): SidebarPeer["contact"] => {
    if (peerId === ownId || !contacts) return undefined;
    const v = contactView(contacts, peerId);
    return v === "none" || v === "requested" ? v : undefined;
  };
  const sidebarPeer = (peerId: string, topologyName?: string): SidebarPeer => ({
    peerId,
    name: peerId === ownId ? identity?.display_name || nameOf(peerId, topologyName) : nameOf(peerId, topologyName),
    own: peerId === ownId,
    version: versions?.get(peerId),
    presence: presenceOf(peerId),
    linkOpen: state?.connectedPeerIds.has(peerId) ?? false,
    unverifiable: state?.legacyPeerIds?.has(peerId) ?? false,
    unread: unread.get(peerId) ?? 0,
    contact: sidebarContact(peerId),
  });

  const directory = session?.deps.directory.listServers() ?? [];
  const topology = state?.topology ?? null;
  const nodes = nodeList(topology, directory, state?.connectedServerUrl ?? null, state?.hopping ?? false, ownId, [
    ...online.values(),
  ]).map((n) => ({
    ...n,
    peers: n.peers.map((p) => sidebarPeer(p.peerId, p.displayName)),
  }));
  const placed = new Set(nodes.flatMap((n) => n.peers.map((p) => p.peerId)));
  const flatPeers = [...online.values()].filter((p) => !placed.has(p.peerId)).map((p) => sidebarPeer(p.peerId));
  const recent = messaging
    ? recentPeers(
        messaging.cache.dmPartners(ownId),
        {
          ownId,
          topology: new Set([...(topology?.peers ?? []).map((p) => p.peerId), ...online.keys()]),
          contacts: new Set((contacts?.acceptedContacts() ?? []).map((c) => c.peerId)),
          groups: new Set((groups?.store.listGroups() ?? []).map((g) => g.id)),
        },
        (id) => messaging.cache.displayNameOf(id),
      ).map((r) => ({ ...r, unread: unread.get(r.peerId) ?? 0 }))
    : [];

  const switcherEntries: SwitcherEntry[] = [
    ...[...online.values()]
      .filter((p) => p.peerId !== ownId)
      .map((p) => ({ id: p.peerId, name: nameOf(p.peerId), kind: "peer" as const })),
    ...(topology?.peers ?? [])
      .filter((p) => p.peerId !== ownId)
      .map((p) => ({ id: p.peerId, name: nameOf(p.peerId, p.displayName), kind: "peer" as const })),
    ...(contacts?.acceptedContacts() ?? []).map((c) => ({
      id: c.peerId,
      name: online.get(c.peerId)?.displayName || c.displayName || nameOf(c.peerId),
      kind: "contact" as const,
    })),
    ...(groups?.store.listGroups() ?? []).map((g) => ({ id: g.id, name: g.name, kind: "group" as const })),
    ...recent.map((r) => ({ id: r.peerId, name: r.name, kind: "recent" as const })),
  ];

  // The unread count stays until the conversation shows its end: it opens
  // at the first unread message (scroll-rules.ts), which needs the count.
  const selectPeer = (peerId: string) => {
    dispatch({ type: "selectConversation", id: peerId, narrow });
  };

  // Alt+Up/Down, Ctrl+, and Ctrl+/ (Ctrl+K above, Ctrl+F in the conversation views).
  const conversationOrder = switcherMatches(switcherEntries, "").map((e) => e.id);
  const keys = useRef({ order: conversationOrder, current: layout.conversation, narrow });
  useEffect(() => {
    keys.current = { order: conversationOrder, current: layout.conversation, narrow };
  });
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const which = shortcutOf(e);
      if (!which) return;
      e.preventDefault();
      const { order, current, narrow: isNarrow } = keys.current;
      if (which === "help") setShortcutsShown(true);
      else if (which === "settings") dispatch({ type: "toggleSettings", narrow: isNarrow });
      else {
        const next = stepConversation(order, current, which === "next" ? 1 : -1);
        if (next) dispatch({ type: "selectConversation", id: next, narrow: isNarrow });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const view = mainView(
    layout,
    (id) => online.has(id),
    (id) => messaging?.cache.displayNameOf(id) !== undefined,
    (id) => groups?.store.isGroup(id) ?? false,
  );

  const onlineOthers = [...online.values()].filter((p) => p.peerId !== ownId);
  const memberName = (peerId: string) =>
    peerId === ownId
      ? identity?.display_name || "you"
      : online.get(peerId)?.displayName || (messaging?.cache.displayLabel(peerId) ?? unknownLabel(peerId));
  const groupList = groups?.store.listGroups() ?? [];
  const groupsSlot =
    groups && (groupList.length > 0 || onlineOthers.length > 0) ? (
      <GroupsSection
        groups={groupList}
        unread={unread}
        selected={layout.conversation}
        online={onlineOthers.map((p) => ({ peerId: p.peerId, name: nameOf(p.peerId) }))}
        onSelect={selectPeer}
        onCreate={async (name, members) => {
          const group = await groups.createGroup(name, members);
          selectPeer(group.id);
        }}
      />
    ) : undefined;
  const contactName = (peerId: string, stored: string) =>
    online.get(peerId)?.displayName || stored || messaging?.cache.displayNameOf(peerId) || unknownLabel(peerId);
  const requestsSlot = contacts ? (
    <ContactRequestsSection
      requests={contacts
        .incomingRequests()
        .map((c) => ({ peerId: c.peerId, name: contactName(c.peerId, c.displayName) }))}
      onRespond={(peerId, accepted) => void contacts.respondToContactRequest(peerId, accepted)}
    />
  ) : undefined;
  const contactsSlot = contacts ? (
    <ContactsSection
      contacts={contacts.acceptedContacts().map((c) => ({
        peerId: c.peerId,
        name: contactName(c.peerId, c.displayName),
        presence: presenceOf(c.peerId),
        unread: unread.get(c.peerId) ?? 0,
      }))}
      selected={layout.conversation}
      onSelect={selectPeer}
    />
  ) : undefined;
  const headerContact = (peerId: string) => {
    const v = contactView(contacts, peerId);
    if (!contacts || peerId === ownId) return null;
    if (v === "requested") return <span className="px-1 text-xs text-muted-foreground">requested</span>;
    if (v !== "none") return null;
    return (
      <Button size="sm" variant="outline" onClick={() => contacts.sendContactRequest(peerId)}>
        Add contact
      </Button>
    );
  };

  let main;
  if (view.kind === "settings" && identity) {
    main = (
      <SettingsPanel
        identity={identity}
        onClose={() => dispatch({ type: "toggleSettings", narrow })}
        onDisplayNameSaved={(displayName) => onIdentityChange({ ...identity, display_name: displayName })}
      />
    );
  } else if (view.kind === "direct") {
    main = (
      <ConversationView
        peerId={view.peerId}
        peerName={nameOf(view.peerId)}
        identity={identity ?? state?.identity ?? null}
        linkOpen={state?.connectedPeerIds.has(view.peerId) ?? false}
        peerKeyVersion={state?.peerKeyVersion ?? 0}
        drafts={drafts}
        sidebarOpen={layout.sidebarOpen}
        onOpenSidebar={toggleSidebar}
        onOpenPeerInfo={() =>
          setDialog({ peerId: view.peerId, mode: "info", opener: document.activeElement as HTMLElement | null })
        }
        onClose={() => dispatch({ type: "closeConversation" })}
        headerActions={
          <>
            {headerContact(view.peerId)}
            {calls ? (
              <CallButtons
                calls={calls}
                peerId={view.peerId}
                linkOpen={state?.connectedPeerIds.has(view.peerId) ?? false}
              />
            ) : null}
          </>
        }
        callArea={calls ? <CallArea calls={calls} peerId={view.peerId} peerName={nameOf(view.peerId)} /> : null}
      />
    );
  } else if (view.kind === "group" && groups?.store.getGroup(view.groupId)) {
    main = (
      <GroupConversationView
        group={groups.store.getGroup(view.groupId)!}
        identity={identity ?? state?.identity ?? null}
        memberName={memberName}
        drafts={drafts}
        sidebarOpen={layout.sidebarOpen}
        onOpenSidebar={toggleSidebar}
        onLeft={() => dispatch({ type: "closeConversation" })}
      />
    );
  } else if (view.kind === "node") {
    main = (
      <NodeInfoPanel
        url={view.url}
        server={topology?.servers.find((s) => s.url === view.url)}
        connected={state?.connectedServerUrl === view.url}
        onConnect={() => session?.switchNode(view.url)}
      />
    );
  } else {
    // Over the globe the card keeps to the bottom: the globe turns to the
    // own position, in the middle.
    const globe = topology !== null && identity !== null;
    main = (
      <div
        className={`relative flex h-full justify-center overflow-hidden p-6 ${globe ? "items-end" : "items-center"}`}
      >
        {topology && identity ? (
          <div className="absolute inset-0">
            <GlobeView
              background
              topology={topology}
              localPeerId={identity.public_key}
              onSelectPeer={selectPeer}
              onSelectNode={(url) => dispatch({ type: "selectNode", url, narrow })}
            />
          </div>
        ) : null}
        <Card className="relative px-8 py-6 text-center">
          <h1 className="font-semibold tracking-tight">tarnwick v{APP_VERSION}</h1>
          {topology && identity ? (
            <p className="mt-1 text-sm text-muted-foreground">
              {plural(topology.servers.length, "node")} · {plural(topology.peers.length, "peer")}
            </p>
          ) : null}
          <p className="mt-2 text-sm text-muted-foreground">
            {layout.sidebarOpen
              ? "Select a peer or group to start chatting."
              : "Open the sidebar to select a peer or group."}
          </p>
        </Card>
      </div>
    );
  }

  // A call whose conversation is not on screen still rings, and still plays.
  const call = calls?.activeCall;
  const callElsewhere =
    calls && call && !(view.kind === "direct" && view.peerId === call.peerId) ? (
      <CallElsewhere calls={calls} peerName={nameOf(call.peerId)} onOpen={() => selectPeer(call.peerId)} />
    ) : null;

  return (
    <div className="flex h-screen overflow-hidden">
      <Sidebar
        open={layout.sidebarOpen}
        narrow={narrow}
        state={state}
        nodes={nodes}
        flatPeers={flatPeers}
        recent={recent}
        selected={layout.conversation}
        selectedNode={layout.node}
        identity={identity}
        settingsOpen={layout.settings}
        onSelectPeer={selectPeer}
        onContactRequest={contacts ? (peerId) => contacts.sendContactRequest(peerId) : undefined}
        groups={groupsSlot}
        contactRequests={requestsSlot}
        contacts={contactsSlot}
        onSelectNode={(url) => dispatch({ type: "selectNode", url, narrow })}
        onToggleSettings={() => dispatch({ type: "toggleSettings", narrow })}
        onToggleSidebar={toggleSidebar}
        onEmptyClick={() => {
          dispatch({ type: "closeConversation" });
          toggleSidebar();
        }}
      />
      <main className={narrow && layout.sidebarOpen ? "hidden" : "relative min-w-0 flex-1 overflow-y-auto"}>
        {!layout.sidebarOpen && view.kind !== "direct" ? (
          <Button
            variant="outline"
            size="icon"
            className="absolute top-3 left-3 z-10 size-8"
            aria-label="Open sidebar"
            title="Open sidebar"
            onClick={toggleSidebar}
          >
            <PanelLeftOpen aria-hidden />
          </Button>
        ) : null}
        {callElsewhere ? (
          <div className="flex h-full flex-col">
            {callElsewhere}
            <div className="min-h-0 flex-1">{main}</div>
          </div>
        ) : (
          main
        )}
      </main>
      {shortcutsShown ? <ShortcutsDialog onClose={() => setShortcutsShown(false)} /> : null}
      {switcher ? (
        <QuickSwitcher
          entries={switcherEntries}
          returnFocusTo={switcher.opener}
          onClose={() => setSwitcher(null)}
          onPick={(id) => {
            setSwitcher(null);
            selectPeer(id);
          }}
        />
      ) : null}
      {dialog?.mode === "info" ? (
        <PeerInfoDialog
          peerId={dialog.peerId}
          name={nameOf(dialog.peerId)}
          presence={presenceOf(dialog.peerId)}
          contact={
            contacts && dialog.peerId !== ownId ? (
              <PeerInfoContact
                view={contactView(contacts, dialog.peerId)}
                onRequest={() => contacts.sendContactRequest(dialog.peerId)}
                onRespond={(accepted) => void contacts.respondToContactRequest(dialog.peerId, accepted)}
              />
            ) : undefined
          }
          returnFocusTo={dialog.opener}
          onClose={() => setDialog(null)}
          onVerify={() => setDialog({ ...dialog, mode: "safety" })}
        />
      ) : null}
      {dialog?.mode === "safety" && ownId ? (
        <SafetyNumberDialog
          localPeerId={ownId}
          peerId={dialog.peerId}
          name={nameOf(dialog.peerId)}
          returnFocusTo={dialog.opener}
          onClose={() => setDialog(null)}
        />
      ) : null}
    </div>
  );
}
