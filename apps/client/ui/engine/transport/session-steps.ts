/**
 * Named slots run in a fixed order. Each slot is filled by the module that
 * owns the step; unfilled slots are skipped. The order never depends on the
 * order in which modules register.
 */
export class OrderedSteps<Name extends string, Step> {
  private readonly steps = new Map<Name, Step>();

  constructor(readonly order: readonly Name[]) {}

  set(name: Name, step: Step): void {
    if (!this.order.includes(name)) throw new RangeError(`unknown step "${name}"`);
    this.steps.set(name, step);
  }

  get(name: Name): Step | undefined {
    return this.steps.get(name);
  }

  /** The filled slots, in their fixed order. */
  *filled(): Generator<[Name, Step]> {
    for (const name of this.order) {
      const step = this.steps.get(name);
      if (step !== undefined) yield [name, step];
    }
  }
}

/** Local state loaded before the identity, in this order. A failing step logs for itself; start-up goes on. */
export const LOAD_STEPS = [
  "groups",
  "conversations",
  "contacts",
  "replicationProgress",
  "waitingTexts",
  "waitingGroupTexts",
] as const;
export type LoadStep = (typeof LOAD_STEPS)[number];

/**
 * Started with the session, before the loads; each may return the function
 * that stops it at teardown.
 *  - "notifications": ask for the desktop notification permission, prepare the sound.
 *  - "presence": start local presence tracking.
 *  - "localStatus": subscribe to local status changes (and broadcast presence).
 *  - "typing": own the typing tracker for the session.
 */
export const STARTUP_STEPS = ["notifications", "presence", "localStatus", "typing"] as const;
export type StartupStep = (typeof STARTUP_STEPS)[number];

/**
 * What runs when a peer's data channel opens, in this order. "keyExchange" is
 * always the first message on a link. "groupKeys" is not awaited; every other
 * step finishes before the next starts.
 */
export const LINK_OPEN_STEPS = [
  "keyExchange",
  "sync",
  "knownServers",
  "groupKeys",
  "contacts",
  "mailbox",
  "presence",
  "flushQueue",
] as const;
export type LinkOpenStep = (typeof LINK_OPEN_STEPS)[number];

/** What runs when a peer's link closes, in this order. */
export const LINK_CLOSE_STEPS = ["typing", "files", "peerVersions", "calls", "presence", "sync"] as const;
export type LinkCloseStep = (typeof LINK_CLOSE_STEPS)[number];

/**
 * Who gets a link while online, beyond the peers a feature asks for: in this
 * order, as long as there is room under the cap.
 */
export const LINK_CANDIDATE_SLOTS = ["contacts", "groups", "conversations"] as const;
export type LinkCandidateSlot = (typeof LINK_CANDIDATE_SLOTS)[number];
