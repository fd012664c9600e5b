// The frames that change a group: an invitation (with the signed state and
// the group key), a member's removal and a member's leaving. Their
// signatures are checked by the group feature against the group's state.
import { MAX_GROUP_MEMBERS, MAX_NAME_BYTES } from "../messaging/envelope";
import { defineFrame, list, record, text } from "../messaging/frames";

export const groupInviteFrame = defineFrame({
  type: "group-invite",
  fields: {
    group: record({
      id: text({ min: 1 }),
      name: text({ min: 1, maxBytes: MAX_NAME_BYTES }),
      members: list(text(), { max: MAX_GROUP_MEMBERS }),
    }),
  },
  budget: { burst: 20, perSecond: 0.5 },
  stores: () => 1,
  rejectText: "rejected invalid group invite from",
  awaited: true,
});

export const groupMemberRemovedFrame = defineFrame({
  type: "group-member-removed",
  fields: { groupId: text({ min: 1 }), removedPeerId: text({ min: 1 }) },
  budget: { burst: 50, perSecond: 1 },
  rejectText: "rejected invalid group-member-removed from",
  awaited: false,
});

export const groupLeaveFrame = defineFrame({
  type: "group-leave",
  fields: { groupId: text({ min: 1 }) },
  budget: { burst: 50, perSecond: 1 },
  rejectText: "rejected invalid group-leave from",
  awaited: false,
});

/** An invitation as its sender builds it for one member. */
export type GroupInvite = {
  type: typeof groupInviteFrame.type;
  group: { id: string; name: string; members: string[]; creatorPeerId?: string };
  stateGeneration?: number;
  stateSignature?: string;
  /** The group key, encrypted for the member's verified key. */
  encryptedGroupKey?: string;
  keyGeneration?: number;
};

export const GROUP_FRAMES = [groupInviteFrame, groupMemberRemovedFrame, groupLeaveFrame] as const;
