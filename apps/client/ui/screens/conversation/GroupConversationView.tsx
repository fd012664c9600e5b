import { Lock, LogOut, PanelLeftOpen, Search, Users } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { idleScheduler } from "../../engine/core/timers";
import type { GroupRecord } from "../../engine/groups/group-store";
import type { GroupsModule } from "../../engine/groups/groups";
import { MessageType, type ChatMessage } from "../../engine/messaging/conversation-cache";
import { Identicon } from "../identicon";
import { useChanges, useMessaging, type Messaging } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { Button } from "../ui/button";
import { Composer, type ComposerHandle } from "./Composer";
import type { DraftStore } from "./composer-rules";
import { clip, REPLY_PREVIEW_LIMIT } from "./delivery";
import { DisplayDecryption } from "./display-decryption";
import { CLOSED_SEARCH, MessageList, SearchBar, SearchToggle, useMessageSearch, type SearchState } from "./MessageList";
import { DeletedRow, MessageRow, type RowActions, type RowMessage } from "./MessageRow";
import { ConfirmDialog, type ConfirmRequest } from "../ui/confirm-dialog";
import { NARROW_QUERY } from "../layout/layout-rules";
import { useMediaQuery } from "../use-media-query";
import { isSearchKey, useArrivalAnnouncement, useComposerFocusOnOpen } from "./arrivals";
import { DELETED_TYPE, withTraces } from "./deleted-traces";
import { HeaderActions } from "./HeaderMenu";
import { deleteRequest } from "./delete-request";
import { useWindowAttention } from "./use-attention";
import { plural } from "../plural";
import type { TimelineEvent } from "../../engine/trust/trust";
import { isEvent, withEvents } from "../trust/trust-rules";
import { TimelineEventRow } from "../trust/TrustViews";

const NO_EVENTS: readonly TimelineEvent[] = [];

export interface GroupConversationViewProps {
  group: GroupRecord;
  identity: IdentityInfo | null;
  /** The shown name of a member: own display name, online name or remembered name. */
  memberName: (peerId: string) => string;
  drafts: DraftStore;
  sidebarOpen: boolean;
  onOpenSidebar: () => void;
  /** After leaving: back to the landing view. */
  onLeft: () => void;
}

/** The conversation of a group, with its member list, removal and leave. */
export function GroupConversationView(props: GroupConversationViewProps) {
  const messaging = useMessaging();
  if (!messaging?.groups) return <p className="p-6 text-sm text-muted-foreground">Starting…</p>;
  return <GroupConversation {...props} messaging={messaging} groups={messaging.groups} />;
}

/** The number that changes whenever the group's key does, so undecryptable rows are tried again. */
/* eslint-disable react-hooks/refs -- counted during render, so that the render that sees a new key already has a new number; a discarded render's extra step only skips a number */
function useKeyVersion(key: string | undefined): number {
  const last = useRef(key);
  const version = useRef(0);
  if (last.current !== key) {
    last.current = key;
    version.current += 1;
  }
  return version.current;
}
/* eslint-enable react-hooks/refs */

function GroupConversation({
  group,
  identity,
  memberName,
  drafts,
  sidebarOpen,
  onOpenSidebar,
  onLeft,
  messaging,
  groups,
}: GroupConversationViewProps & { messaging: Messaging; groups: GroupsModule }) {
  const { cache, chat } = messaging;
  const { loggers } = usePlatform();
  const local = identity?.public_key ?? "";
  useChanges(cache.messageChanges);
  useChanges(cache.reactionChanges);
  useChanges(groups.changes);
  useChanges(messaging.trust?.changes);
  const attentive = useWindowAttention();
  const groupId = group.id;
  const messages = cache.groupMessages(groupId);
  const events = messaging.trust?.eventsOf(groupId) ?? NO_EVENTS;
  const list = useMemo(() => withEvents(messages, events), [messages, events]);
  const key = groups.store.getGroupKey(groupId);
  const keyVersion = useKeyVersion(key);

  const [decVersion, setDecVersion] = useState(0);
  const decryption = useMemo(
    () =>
      new DisplayDecryption(
        cache,
        (m) => (isEvent(m) ? Promise.resolve(m.body) : groups.readGroupMessage(m)),
        idleScheduler(),
        () => setDecVersion((v) => v + 1),
        (error) => loggers.get("crypto").warn("failed to decrypt group message", error),
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- each group gets a decryption of its own: the failures and the work in flight of the one before are dropped with it
    [cache, groups, groupId, loggers],
  );
  useEffect(() => () => decryption.dispose(), [decryption]);

  const [membersOpen, setMembersOpen] = useState(false);
  const [asking, setAsking] = useState<ConfirmRequest | null>(null);
  const [replyTo, setReplyTo] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [picker, setPicker] = useState<string | null>(null);
  const [search, setSearch] = useState<SearchState>(CLOSED_SEARCH);
  const composer = useRef<ComposerHandle>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  const narrow = useMediaQuery(NARROW_QUERY);
  const focusComposer = useCallback(() => composer.current?.focus(), []);
  useComposerFocusOnOpen(groupId, composer);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the view stays mounted from one group to the next, and the next one starts afresh
    setAsking(null);
    setReplyTo(null);
    setEditing(null);
    setSearch(CLOSED_SEARCH);
  }, [groupId]);

  const found = useMessageSearch(list, decryption, decVersion, search.query);
  const results = search.query === "" ? 0 : found.length;
  const traces = cache.groupDeletedTraces(groupId);
  const shown = useMemo(() => withTraces(found, traces, search.query), [found, traces, search.query]);

  // Ctrl+F opens the search, or goes back to its box.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!isSearchKey(e)) return;
      e.preventDefault();
      if (searchBox.current) searchBox.current.focus();
      else setSearch({ ...CLOSED_SEARCH, open: true });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const changeSearch = (next: SearchState) => {
    setSearch(next);
    if (!next.open) focusComposer();
  };

  // The end of the list in view, with the window focused, marks the group read.
  const markRead = useCallback(() => {
    if (!attentive) return;
    cache.clearUnread(groupId);
    chat.sendGroupReadReceipts(groupId);
  }, [attentive, cache, chat, groupId]);

  const byId = useMemo(() => new Map(list.map((m) => [m.id, m])), [list]);
  const ownName = identity?.display_name || "you";
  const isOwn = useCallback((m: ChatMessage) => m.senderPeerId === local, [local]);
  const nameOf = useCallback(
    (m: ChatMessage) => (isOwn(m) ? ownName : memberName(m.senderPeerId)),
    [isOwn, ownName, memberName],
  );

  const actions: RowActions = useMemo(
    () => ({
      react: (id, emoji) => {
        groups.sendGroupReaction(groupId, id, emoji);
        setPicker(null);
      },
      reply: (id) => {
        setReplyTo(id);
        composer.current?.focus();
      },
      startEdit: (id) => setEditing(id),
      saveEdit: (id, text) => {
        setEditing(null);
        composer.current?.focus();
        groups.sendGroupEditMessage(groupId, id, text).catch((e: unknown) => loggers.get("app").warn("edit failed", e));
      },
      cancelEdit: () => {
        setEditing(null);
        composer.current?.focus();
      },
      remove: (id) => {
        const m = cache.getMessage(id);
        if (!m) return;
        setAsking(
          deleteRequest({
            own: isOwn(m),
            peerName: `the members of ${group.name}`,
            forEveryone: () => groups.sendGroupDeleteMessage(groupId, id),
            forMe: () => void cache.deleteMessage(id),
            returnFocus: () => composer.current?.focus(),
          }),
        );
      },
      togglePicker: (id) => setPicker((open) => (open === id ? null : id)),
    }),
    [groups, groupId, loggers, cache, isOwn, group.name],
  );

  const send = (text: string) => {
    groups
      .sendGroupMessage(groupId, text, replyTo ?? undefined)
      .catch((e: unknown) => loggers.get("app").warn("send failed", e));
    setReplyTo(null);
  };
  const editLast = () => {
    for (let i = list.length - 1; i >= 0; i--) {
      const m = list[i];
      if (m && isOwn(m) && m.messageType !== MessageType.FileOffer) {
        setEditing(m.id);
        return;
      }
    }
  };
  const escape = () => {
    if (editing) {
      setEditing(null);
      return true;
    }
    if (replyTo) {
      setReplyTo(null);
      return true;
    }
    return false;
  };
  const leave = () =>
    setAsking({
      title: `Leave ${group.name}?`,
      description:
        "You stop getting this group's messages and can no longer write to it, and the group goes from your list. The other members are told.",
      choices: [
        {
          label: "Leave group",
          run: () => {
            groups
              .leaveGroup(groupId)
              .then(onLeft, (e: unknown) => loggers.get("app").warn("failed to leave group", e));
          },
        },
      ],
      returnFocus: focusComposer,
    });
  const removeMember = (peerId: string, name: string) =>
    setAsking({
      title: `Remove ${name} from ${group.name}?`,
      description: `${name} stops getting the group's messages; the group gets a new key that ${name} does not have. The messages so far stay with everyone who has them.`,
      choices: [{ label: "Remove", run: async () => void (await groups.removeGroupMember(groupId, peerId)) }],
      returnFocus: focusComposer,
    });
  const spoken = useArrivalAnnouncement(
    `${local}:${groupId}`,
    list,
    decVersion,
    isOwn,
    (m) => decryption.bodyOf(m),
    nameOf,
  );

  const rowOf = (m: ChatMessage): RowMessage => {
    const own = isOwn(m);
    const quoted = m.replyTo ? byId.get(m.replyTo) : undefined;
    const reactions = cache.reactionsFor(m.id);
    return {
      id: m.id,
      senderPeerId: m.senderPeerId,
      name: nameOf(m),
      own,
      timestamp: m.timestamp,
      body: decryption.bodyOf(m) ?? (decryption.isUndecryptable(m) ? m.body : undefined),
      edited: m.edited === true,
      editedAt: m.editedAt,
      status: local ? cache.deliveryStatusOf(m, local) : null,
      quote: quoted ? { name: nameOf(quoted), body: decryption.bodyOf(quoted) ?? "…" } : undefined,
      reactions: reactions
        ? [...reactions].map(([emoji, peers]) => ({ emoji, count: peers.length, mine: peers.includes(local) }))
        : [],
      canEdit: own && m.messageType !== MessageType.FileOffer,
    };
  };

  const renderRow = (m: ChatMessage): ReactNode =>
    isEvent(m) ? (
      <TimelineEventRow key={m.id} id={m.id} text={m.body} at={m.timestamp} />
    ) : m.messageType === DELETED_TYPE ? (
      <DeletedRow key={m.id} id={m.id} name={nameOf(m)} timestamp={m.timestamp} />
    ) : (
      <MessageRow
        key={m.id}
        m={rowOf(m)}
        editing={editing === m.id}
        pickerOpen={picker === m.id}
        query={search.query}
        actions={actions}
      />
    );

  const member = !!local && group.members.includes(local);
  const removedHere = events.some((e) => e.kind === "you-were-removed");
  const canRemove = groups.canRemoveMembers(groupId);
  const waiting = groups.pendingTexts(groupId).length;
  const replied = replyTo ? byId.get(replyTo) : undefined;

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex h-14 shrink-0 items-center gap-2 border-b border-border px-2 sm:px-4">
        {!sidebarOpen ? (
          <Button
            variant="ghost"
            size="icon"
            className="size-8"
            aria-label="Open sidebar"
            title="Open sidebar"
            onClick={onOpenSidebar}
          >
            <PanelLeftOpen aria-hidden />
          </Button>
        ) : null}
        <Users aria-hidden className="size-5 shrink-0 text-muted-foreground" />
        <div className="flex min-w-16 flex-1 items-center gap-2 overflow-hidden">
          <h1 className="min-w-0 truncate font-semibold">
            <bdi>{group.name}</bdi>
          </h1>
          {key ? (
            <span
              className="inline-flex shrink-0 items-center gap-1 rounded-full bg-success/15 px-2 py-0.5 text-xs text-success"
              title={
                "End-to-end encrypted\nShared group key · ChaCha20-Poly1305 AEAD\nOnly group members can read these messages. Key is rotated when members are removed."
              }
            >
              <Lock aria-hidden className="size-3" />
              <span className={narrow ? "sr-only" : undefined}>encrypted</span>
            </span>
          ) : null}
        </div>
        <div className="flex shrink-0 items-center gap-1">
          <Button
            variant={membersOpen ? "secondary" : "ghost"}
            size="sm"
            title="Show or hide the member list"
            aria-expanded={membersOpen}
            aria-controls="group-members"
            onClick={() => setMembersOpen((o) => !o)}
          >
            {plural(group.members.length, "member")}
          </Button>
          {narrow ? (
            <HeaderActions
              narrow
              actions={[
                {
                  label: "Search messages",
                  icon: <Search aria-hidden />,
                  onSelect: () => setSearch({ ...CLOSED_SEARCH, open: true }),
                },
                { label: "Leave group", icon: <LogOut aria-hidden />, onSelect: leave },
              ]}
            />
          ) : (
            <SearchToggle state={search} onChange={changeSearch} />
          )}
        </div>
      </header>
      {search.open ? <SearchBar state={search} results={results} onChange={changeSearch} inputRef={searchBox} /> : null}
      {membersOpen ? (
        <div
          id="group-members"
          aria-label="Members"
          role="region"
          className="shrink-0 border-b border-border px-4 py-2"
        >
          <ul className="space-y-1">
            {group.members.map((peerId) => {
              const name = peerId === local ? ownName : memberName(peerId);
              return (
                <li key={peerId} data-peer-id={peerId} className="flex items-center gap-2 text-sm">
                  <Identicon publicKey={peerId} size={16} decorative />
                  <span className="min-w-0 flex-1 truncate">
                    <bdi>{name}</bdi>
                    {peerId === group.creatorPeerId ? (
                      <span className="text-xs text-muted-foreground"> (creator)</span>
                    ) : null}
                  </span>
                  {peerId !== local && canRemove ? (
                    <Button
                      size="sm"
                      variant="ghost"
                      aria-label={`Remove ${name}`}
                      onClick={() => removeMember(peerId, name)}
                    >
                      Remove
                    </Button>
                  ) : null}
                </li>
              );
            })}
          </ul>
          <div className="mt-2 flex items-center gap-2 text-sm">
            <Button size="sm" variant="outline" onClick={leave}>
              Leave group
            </Button>
          </div>
        </div>
      ) : null}
      {!member ? (
        <p role="status" className="shrink-0 border-b border-border bg-muted px-4 py-2 text-sm text-muted-foreground">
          {removedHere ? "You were removed from this group" : "You are no longer a member of this group."}
        </p>
      ) : null}
      {waiting > 0 ? (
        <p role="status" className="shrink-0 border-b border-warning/40 bg-warning/15 px-4 py-2 text-sm">
          {`Waiting for the group key: ${plural(waiting, "message")} will be sent encrypted when it arrives.`}
        </p>
      ) : null}
      <MessageList
        conversationKey={groupId}
        list={list}
        shown={shown}
        query={search.query}
        resultIndex={search.index}
        decryption={decryption}
        keyVersion={keyVersion}
        local={local}
        unread={cache.unreadCounts().get(groupId) ?? 0}
        markRead={markRead}
        renderRow={renderRow}
        empty={
          <p className="p-6 text-center text-sm text-muted-foreground">No messages yet. Say something to the group.</p>
        }
      />
      <p aria-live="polite" className="sr-only" data-testid="arrivals">
        {spoken}
      </p>
      <ConfirmDialog request={asking} onClose={() => setAsking(null)} />
      {member ? (
        <div>
          <Composer
            ref={composer}
            draftKey={groupId}
            drafts={drafts}
            placeholder={`Message ${group.name}...`}
            reply={
              replied
                ? {
                    name: isOwn(replied) ? "yourself" : memberName(replied.senderPeerId),
                    preview: clip(decryption.bodyOf(replied) ?? "", REPLY_PREVIEW_LIMIT),
                  }
                : null
            }
            onCancelReply={() => setReplyTo(null)}
            onSend={send}
            onEditLast={editLast}
            onEscape={escape}
          />
        </div>
      ) : (
        <p
          role="region"
          aria-label="Not a member"
          className="shrink-0 border-t border-border bg-card/60 px-4 py-3 text-sm text-muted-foreground"
        >
          {removedHere
            ? "You were removed from this group. You can read what was said, but you can no longer send to it."
            : "You are not a member of this group and cannot send to it."}
        </p>
      )}
    </div>
  );
}
