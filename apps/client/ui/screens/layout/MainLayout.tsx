import { PanelLeftOpen } from "lucide-react";
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { idleScheduler } from "../../engine/core/timers";
import { MessageType, type ChatMessage } from "../../engine/messaging/conversation-cache";
import type { PeerPresence } from "../../engine/messaging/typing-presence";
import { useCalls } from "../calls/calls-context";
import { CallArea, CallButtons, CallElsewhere } from "../calls/CallView";
import { ConversationView } from "../conversation/ConversationView";
import { GroupConversationView } from "../conversation/GroupConversationView";
import { DraftStore } from "../conversation/composer-rules";
import { DisplayDecryption } from "../conversation/display-decryption";
import { parseFileOffer } from "../conversation/file-card";
import { dayLabel, sameLocalDay, timeLabel } from "../conversation/time-labels";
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
  storedSidebarOpen,
  storeSidebarOpen,
  windowTitle,
} from "./layout-rules";
import {
  applyMark,
  audibleUnread,
  isArchived,
  loadMarks,
  onlinePeerCount,
  previewLine,
  storeMarks,
  type ConversationEntry,
  type ConversationMarks,
  type MarkAction,
  type PeerEntry,
  sidebarRows,
} from "./conversation-list";
import { NodeInfoPanel } from "./NodeInfoPanel";
import { PeerInfoDialog, SafetyNumberDialog } from "./PeerDialogs";
import { QuickSwitcher } from "./QuickSwitcher";
import { Sidebar } from "./Sidebar";
import { ContactRequestsSection, contactView, NewGroup, PeerInfoContact, unknownLabel } from "./SocialSections";
import { isSwitcherKey, type SwitcherEntry } from "./switcher-rules";
import { shortcutOf, stepConversation } from "./shortcuts";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { useMediaQuery } from "../use-media-query";
import { sameNameWarning } from "../trust/trust-rules";
import { MessageRequestsSection, NewDeviceBanner, NotMeExplanation, VerifyControls } from "../trust/TrustViews";
import { RelayOutageBanner } from "./RelayOutage";

const BY_NAME = new Intl.Collator(undefined, { sensitivity: "base" });

/** A conversation's time in its row: the time today, else the day. */
function rowTime(at: number, now: number): string {
  if (sameLocalDay(at, now)) return timeLabel(at);
  return dayLabel(at, now);
}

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
  const { prefs, loggers } = usePlatform();
  const session = useSession();
  const state = useSessionState();
  const calls = useCalls();
  const messaging = useMessaging();
  useChanges(messaging?.cache.unreadChanges);
  useChanges(messaging?.cache.messageChanges);
  useChanges(messaging?.chat.presenceChanges);
  useChanges(messaging?.chat.changes);
  useChanges(messaging?.keys.changes);
  useChanges(messaging?.groups?.changes);
  useChanges(messaging?.contacts?.changes);
  useChanges(messaging?.trust?.changes);
  const trust = messaging?.trust;
  const [notMe, setNotMe] = useState(false);
  // Each "Rotate identity" from the new-device notice; the settings then open on the rotation form.
  const [rotateAsked, setRotateAsked] = useState(0);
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
  const [marks, setMarks] = useState<ConversationMarks>(() => loadMarks(prefs));
  const mark = useCallback(
    (action: MarkAction) => {
      setMarks((current) => {
        const next = applyMark(current, action);
        storeMarks(prefs, next);
        return next;
      });
    },
    [prefs],
  );
  const unread = messaging?.cache.unreadCounts() ?? new Map<string, number>();
  const total = audibleUnread(unread, marks.muted);
  useEffect(() => {
    // eslint-disable-next-line react-hooks/immutability -- the window's title is the page's to set, and this effect its only writer
    document.title = windowTitle(total);
  }, [total]);

  const online = useMemo(() => new Map((state?.peers ?? []).map((p) => [p.peerId, p])), [state?.peers]);
  const versions = messaging?.keys.peerVersions;
  const presenceOf = (peerId: string): PeerPresence =>
    messaging?.chat.getPeerPresence(peerId) ?? (online.has(peerId) ? "online" : "offline");
  // A name the peer said over its own link comes first; the relay's is only its claim, and a link's the sharer's.
  const nameOf = (peerId: string, topologyName?: string) =>
    peerLabel(
      peerId,
      messaging?.cache.displayNameOf(peerId),
      online.get(peerId)?.displayName,
      topologyName,
      marks.started.get(peerId),
    );
  const contacts = messaging?.contacts;
  const groups = messaging?.groups;
  const sidebarContact = (peerId: string): PeerEntry["contact"] => {
    if (peerId === ownId || !contacts) return undefined;
    const v = contactView(contacts, peerId);
    return v === "none" || v === "requested" ? v : undefined;
  };
  // A stranger's first messages wait under "Message requests", never among the conversations.
  const requestIds = new Set(trust?.messageRequests() ?? []);
  const peerEntry = (peerId: string, topologyName?: string): PeerEntry => ({
    peerId,
    name: nameOf(peerId, topologyName),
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
  ]);
  const peerCount = onlinePeerCount(state?.peers ?? [], topology?.peers ?? [], ownId);

  // ---- the conversations, with a preview of each one's newest message -------
  const [previewVersion, setPreviewVersion] = useState(0);
  const previews = useMemo(
    () =>
      messaging
        ? new DisplayDecryption(
            messaging.cache,
            (m) =>
              groups?.store.isGroup(m.recipientPeerId) ? groups.readGroupMessage(m) : messaging.decrypt(m, ownId),
            idleScheduler(),
            () => setPreviewVersion((v) => v + 1),
            (error) => loggers.get("crypto").warn("failed to decrypt a preview", error),
          )
        : null,
    [messaging, groups, ownId, loggers],
  );
  useEffect(() => () => previews?.dispose(), [previews]);
  const previewOf = (m: ChatMessage | undefined): string | null => {
    if (!m) return null;
    const body = previews?.bodyOf(m);
    const you = m.senderPeerId === ownId ? "You: " : "";
    if (body === undefined) return `${you}Encrypted message`;
    if (m.messageType === MessageType.FileOffer) {
      const offer = parseFileOffer(body);
      return `${you}File${offer ? `: ${previewLine(offer.fileName, 80)}` : ""}`;
    }
    return you + previewLine(body);
  };
  // eslint-disable-next-line react-hooks/purity -- the rows' times are shown as of this render
  const now = Date.now();
  const groupList = groups?.store.listGroups() ?? [];
  const conversations: ConversationEntry[] = [];
  /** Each conversation's newest message, to preview. */
  const newest = new Map<string, ChatMessage>();
  if (messaging && ownId) {
    const entry = (id: string, kind: "direct" | "group", name: string, m: ChatMessage | undefined) => {
      if (m) newest.set(id, m);
      const muted = marks.muted.has(id);
      const lastId = m?.id ?? "";
      const e: ConversationEntry = {
        id,
        kind,
        name,
        preview: previewOf(m),
        // A peer sets its messages' times: one from the future sorts as now, not above everything for ever.
        lastAt: m ? Math.min(m.timestamp, now) : null,
        lastId,
        unread: unread.get(id) ?? 0,
        pinned: marks.pinned.has(id),
        muted,
        archived: isArchived(marks, id, lastId, muted),
      };
      conversations.push(e);
      return e;
    };
    const groupIds = new Set(groupList.map((g) => g.id));
    const partners = new Set(messaging.cache.dmPartners(ownId));
    for (const id of marks.started.keys()) partners.add(id);
    for (const peerId of partners) {
      if (peerId === ownId || groupIds.has(peerId)) continue;
      if (requestIds.has(peerId) || (trust?.isBlocked(peerId) ?? false)) continue;
      const e = entry(peerId, "direct", nameOf(peerId), messaging.cache.newestDirect(ownId, peerId));
      e.presence = presenceOf(peerId);
      e.linkOpen = state?.connectedPeerIds.has(peerId) ?? false;
      e.waiting = messaging.chat.pendingTexts(peerId).length;
    }
    for (const g of groupList)
      entry(g.id, "group", g.name, messaging.cache.newestInGroup(g.id)).members = g.members.length;
  }
  const toDecrypt = [...newest.values()].filter((m) => m.encrypted);
  const toDecryptKey = toDecrypt.map((m) => m.id).join(",");
  useEffect(() => {
    previews?.want(toDecrypt, state?.peerKeyVersion ?? 0);
    // The list is rebuilt every render; what it holds is in its key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [previews, toDecryptKey, state?.peerKeyVersion]);
  void previewVersion;
  const contactEntries = (contacts?.acceptedContacts() ?? []).map((c) => ({
    ...peerEntry(c.peerId),
    name: contactName(c.peerId, c.displayName),
    contact: undefined,
  }));
  // Thousands of peers may be online: their rows are built again only when
  // what they show changes, not at every message.
  const presenceVersion = messaging?.chat.presenceChanges.getVersion();
  const keysVersion = messaging?.keys.changes.getVersion();
  const contactsVersion = contacts?.changes.getVersion();
  const onlineEntries = useMemo(
    () => {
      const seen = new Set([ownId]);
      const out: PeerEntry[] = [];
      for (const p of online.values()) {
        if (seen.has(p.peerId)) continue;
        seen.add(p.peerId);
        out.push(peerEntry(p.peerId));
      }
      // Peers of the other relays of the federation, as its map lists them.
      for (const p of topology?.peers ?? []) {
        if (seen.has(p.peerId)) continue;
        seen.add(p.peerId);
        out.push(peerEntry(p.peerId, p.displayName));
      }
      return out.sort((a, b) => BY_NAME.compare(a.name, b.name));
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps -- peerEntry reads exactly these
    [online, topology, ownId, state?.connectedPeerIds, unread, presenceVersion, keysVersion, contactsVersion, marks],
  );

  // Whom a name could be mistaken for: contacts first, then every other peer the user can see.
  const contactNames = (contacts?.acceptedContacts() ?? []).map((c) => ({
    peerId: c.peerId,
    name: online.get(c.peerId)?.displayName || c.displayName || messaging?.cache.displayNameOf(c.peerId) || "",
  }));
  const listedNames = [
    ...[...online.values()].map((p) => ({ peerId: p.peerId, name: nameOf(p.peerId) })),
    ...(topology?.peers ?? []).map((p) => ({ peerId: p.peerId, name: nameOf(p.peerId, p.displayName) })),
    ...(messaging?.cache.dmPartners(ownId) ?? []).map((id) => ({ peerId: id, name: nameOf(id) })),
  ].filter((p) => p.peerId !== ownId);
  const nameWarningOf = (peerId: string) => sameNameWarning(peerId, nameOf(peerId), contactNames, listedNames);
  const requestsSection = trust ? (
    <MessageRequestsSection
      requests={[...requestIds].map((peerId) => ({
        peerId,
        name: nameOf(peerId),
        warning: nameWarningOf(peerId),
      }))}
      selected={layout.conversation}
      onOpen={(peerId) => dispatch({ type: "selectConversation", id: peerId, narrow })}
      onAccept={(peerId) => trust.acceptRequest(peerId)}
      onDelete={(peerId) => trust.deleteRequest(peerId)}
      onBlock={(peerId) => {
        trust.block(peerId, nameOf(peerId));
        trust.deleteRequest(peerId);
      }}
    />
  ) : null;

  // Built only while the switcher is open: with thousands online it is a long list.
  const switcherEntries: SwitcherEntry[] = !switcher
    ? []
    : [
        ...[...online.values()]
          .filter((p) => p.peerId !== ownId)
          .map((p) => ({ id: p.peerId, name: nameOf(p.peerId), kind: "peer" as const })),
        ...(topology?.peers ?? [])
          .filter((p) => p.peerId !== ownId)
          .map((p) => ({ id: p.peerId, name: nameOf(p.peerId, p.displayName), kind: "peer" as const })),
        ...contactEntries.map((c) => ({ id: c.peerId, name: c.name, kind: "contact" as const })),
        ...groupList.map((g) => ({ id: g.id, name: g.name, kind: "group" as const })),
        ...conversations
          .filter((c) => c.kind === "direct" && !online.has(c.id))
          .map((c) => ({ id: c.id, name: c.name, kind: "recent" as const })),
      ];

  // The unread count stays until the conversation shows its end: it opens
  // at the first unread message (scroll-rules.ts), which needs the count.
  const selectPeer = (peerId: string) => {
    dispatch({ type: "selectConversation", id: peerId, narrow });
  };
  const startConversation = (peerId: string, name?: string) => {
    mark({ type: "start", id: peerId, name });
    selectPeer(peerId);
  };

  const deviceNotice = trust?.newDeviceNotices().at(-1);
  // Settings opened any other way start with the rotation form closed.
  const [settingsShown, setSettingsShown] = useState(layout.settings);
  if (settingsShown !== layout.settings) {
    setSettingsShown(layout.settings);
    if (!layout.settings) setRotateAsked(0);
  }

  // Alt+Up/Down, Ctrl+, and Ctrl+/ (Ctrl+K above, Ctrl+F in the conversation views).
  // They step through the sidebar's own order (archived conversations aside), worked
  // out at the key press: with thousands online it is a long list.
  const sidebarOrder = () =>
    sidebarRows({
      conversations,
      contacts: contactEntries,
      online: onlineEntries,
      query: "",
      archivedOpen: false,
    }).flatMap((r) =>
      r.kind === "conversation" ? [r.entry.id] : r.kind === "contact" || r.kind === "peer" ? [r.peer.peerId] : [],
    );
  const keys = useRef({ order: sidebarOrder, current: layout.conversation, narrow });
  useEffect(() => {
    keys.current = { order: sidebarOrder, current: layout.conversation, narrow };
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
        const next = stepConversation(order(), current, which === "next" ? 1 : -1);
        if (next) dispatch({ type: "selectConversation", id: next, narrow: isNarrow });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const view = mainView(
    layout,
    (id) => online.has(id),
    (id) =>
      messaging?.cache.displayNameOf(id) !== undefined ||
      marks.started.has(id) ||
      conversations.some((c) => c.id === id),
    (id) => groups?.store.isGroup(id) ?? false,
  );

  const memberName = (peerId: string) =>
    peerId === ownId
      ? identity?.display_name || "you"
      : online.get(peerId)?.displayName || (messaging?.cache.displayLabel(peerId) ?? unknownLabel(peerId));
  const groupForm = groups ? (
    <NewGroup
      online={onlineEntries.map((p) => ({ peerId: p.peerId, name: p.name }))}
      onCreate={async (name, members) => {
        const group = await groups.createGroup(name, members);
        selectPeer(group.id);
      }}
    />
  ) : undefined;
  function contactName(peerId: string, stored: string) {
    return online.get(peerId)?.displayName || stored || messaging?.cache.displayNameOf(peerId) || unknownLabel(peerId);
  }
  const requestsSlot = contacts ? (
    <ContactRequestsSection
      requests={contacts
        .incomingRequests()
        .map((c) => ({ peerId: c.peerId, name: contactName(c.peerId, c.displayName) }))}
      onRespond={(peerId, accepted) => void contacts.respondToContactRequest(peerId, accepted)}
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
        rotateAsked={rotateAsked}
        onClose={() => dispatch({ type: "toggleSettings", narrow })}
        onDisplayNameSaved={(displayName) => {
          onIdentityChange({ ...identity, display_name: displayName });
          // Peers learn the new name now: those linked by a frame, the next ones from the proof.
          session?.setDisplayName(displayName);
          messaging?.keys.announceDisplayName(displayName);
        }}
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
        nameWarning={nameWarningOf(view.peerId)}
        onOpenSafetyNumber={() =>
          setDialog({ peerId: view.peerId, mode: "safety", opener: document.activeElement as HTMLElement | null })
        }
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
              {plural(topology.servers.length, "node")} · {plural(peerCount, "peer")}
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
        peerCount={peerCount}
        conversations={conversations}
        contacts={contactEntries}
        online={onlineEntries}
        ownId={ownId}
        requests={
          <>
            {requestsSection}
            {requestsSlot}
          </>
        }
        groupForm={groupForm}
        selected={layout.conversation}
        selectedNode={layout.node}
        identity={identity}
        settingsOpen={layout.settings}
        timeOf={(at) => rowTime(at, now)}
        onSelectPeer={selectPeer}
        onStartConversation={startConversation}
        onMark={mark}
        onContactRequest={contacts ? (peerId) => contacts.sendContactRequest(peerId) : undefined}
        onSelectNode={(url) => dispatch({ type: "selectNode", url, narrow })}
        onToggleSettings={() => dispatch({ type: "toggleSettings", narrow })}
        onToggleSidebar={toggleSidebar}
        onEmptyClick={() => {
          dispatch({ type: "closeConversation" });
          toggleSidebar();
        }}
      />
      <main className={narrow && layout.sidebarOpen ? "hidden" : "relative min-w-0 flex-1 overflow-y-auto"}>
        <RelayOutageBanner state={state} onRetry={() => session?.retryRelayNow() ?? false} />
        {deviceNotice && trust ? (
          <NewDeviceBanner
            notice={deviceNotice}
            onMine={() => trust.dismissDeviceNotice(deviceNotice.deviceId)}
            onNotMine={() => setNotMe(true)}
          />
        ) : null}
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
      {notMe ? (
        <NotMeExplanation
          onClose={() => setNotMe(false)}
          onRotate={() => {
            setNotMe(false);
            setRotateAsked((n) => n + 1);
            if (!layout.settings) dispatch({ type: "toggleSettings", narrow });
          }}
        />
      ) : null}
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
          verified={trust?.isVerified(dialog.peerId) ?? false}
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
        >
          {trust ? (
            <VerifyControls
              verified={trust.isVerified(dialog.peerId)}
              onMark={() => void trust.markVerified(dialog.peerId)}
              onClear={() => trust.clearVerified(dialog.peerId)}
            />
          ) : null}
        </SafetyNumberDialog>
      ) : null}
    </div>
  );
}
