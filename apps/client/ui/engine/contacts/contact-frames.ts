// The frames of contact requests and their answers.
import { MAX_CONTACT_DISPLAY_NAME } from "../messaging/envelope";
import { defineFrame, text } from "../messaging/frames";

export const contactRequestFrame = defineFrame({
  type: "contact-request",
  fields: { displayName: text({ min: 1, max: MAX_CONTACT_DISPLAY_NAME }) },
  budget: { burst: 5, perSecond: 0.2 },
  stores: () => 1,
  rejectText: "rejected contact-request with empty displayName from",
  awaited: true,
});

export const contactResponseFrame = defineFrame({
  type: "contact-response",
  fields: { displayName: text({ max: MAX_CONTACT_DISPLAY_NAME }) },
  budget: { burst: 5, perSecond: 0.2 },
  stores: () => 1,
  rejectText: "rejected contact-response with invalid displayName from",
  awaited: true,
});

export const CONTACT_FRAMES = [contactRequestFrame, contactResponseFrame] as const;
