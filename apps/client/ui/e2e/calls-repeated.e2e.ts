import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { button, callStatus as status, openCallPerson, pick, WAIT_MS, type CallSession } from "./call-people";
import { eventually, startRelay, tempDir, type Person, type RelayProcess } from "./support";

// Many calls over one link, as two people who keep the program open all day
// make them. Each call puts its tracks on the link's peer connection and
// takes them off again; every offer carries one m-section per transceiver,
// so a link that kept the old ones grew each offer by some 6.5 KB per video
// call until, around the tenth, the offer no longer fitted a relay's signal
// frame and the call never connected. A declined call's tracks were never
// negotiated: they must not keep the place of the next call's.
/** Who calls, and whether the other one answers; in this order, over one link. */
const CALLS: Array<{ caller: "ada" | "bo"; answered: boolean }> = [
  { caller: "ada", answered: true },
  { caller: "bo", answered: true },
  { caller: "ada", answered: false },
  { caller: "bo", answered: true },
  { caller: "ada", answered: true },
];

interface CallPage {
  __tarnwickExposeSession: boolean;
  __tarnwickSession: CallSession;
}

function exposeSession(): void {
  (window as unknown as CallPage).__tarnwickExposeSession = true;
}

describe("many calls over one link", () => {
  const data = tempDir();
  let relay: RelayProcess;
  let ada: Person;
  let bo: Person;

  /**
   * Video frames `self` has decoded from `other` on the transceivers their
   * link sends and receives on now (this call's), and the m-sections of the
   * link's local description.
   */
  const link = (self: Person, other: Person) =>
    self.page.evaluate(async (peerId) => {
      const pc = (window as unknown as CallPage).__tarnwickSession.connMgr.get(peerId)!.pc;
      const current = new Set(
        pc
          .getTransceivers()
          .filter((t) => t.currentDirection === "sendrecv")
          .map((t) => t.mid),
      );
      let frames = 0;
      (await pc.getStats()).forEach((r: { type: string; kind?: string; mid?: string; framesDecoded?: number }) => {
        if (r.type === "inbound-rtp" && r.kind === "video" && current.has(r.mid ?? null))
          frames += r.framesDecoded ?? 0;
      });
      const sections = (pc.localDescription?.sdp.match(/^m=/gm) ?? []).length;
      return { frames, sections };
    }, other.peerId);

  /** `self` keeps decoding `other`'s video in this call: the figure is above zero, and grows. */
  async function decoding(self: Person, other: Person, call: number): Promise<void> {
    const first = await eventually(
      async () => (await link(self, other)).frames || false,
      `call ${call}: ${self.name} decoding video`,
      WAIT_MS,
    );
    await eventually(
      async () => (await link(self, other)).frames > first,
      `call ${call}: ${self.name}'s frames rising`,
      WAIT_MS,
    );
  }

  beforeAll(async () => {
    relay = await startRelay();
    [ada, bo] = [
      await openCallPerson(relay.url, data.path, "ada", exposeSession),
      await openCallPerson(relay.url, data.path, "bo", exposeSession),
    ];
    await pick(ada, bo, "Video call");
    await pick(bo, ada, "Video call");
  }, 120_000);

  afterAll(async () => {
    for (const p of [ada, bo]) if (p) expect((await p.stop()).code).toBe(0);
    await relay?.stop();
    data.remove();
  });

  it("each answered call connects, and the link's offers stop growing after the first calls", async () => {
    const sections: number[] = [];
    for (const [i, { caller: name, answered }] of CALLS.entries()) {
      const [caller, callee] = name === "ada" ? [ada, bo] : [bo, ada];
      await button(caller, "Video call").click();
      if (!answered) {
        await button(callee, "Decline").click({ timeout: WAIT_MS });
        await caller.page.getByRole("alert").filter({ hasText: "Call declined" }).waitFor({ timeout: WAIT_MS });
        continue;
      }
      await button(callee, "Accept").click({ timeout: WAIT_MS });
      for (const p of [caller, callee]) {
        await expect.poll(() => status(p).textContent(), { timeout: WAIT_MS }).toMatch(/^\d+:\d\d$/);
      }
      // Frames from this call on both sides: the renegotiation went through.
      await decoding(callee, caller, i + 1);
      await decoding(caller, callee, i + 1);
      sections.push((await link(caller, callee)).sections);
      await button(caller, "End call").click();
      for (const p of [caller, callee]) await button(p, "Video call").waitFor({ timeout: WAIT_MS });
    }
    // A call's ended tracks give their m-sections back to later calls: from
    // the second call on (the first's are being rejected then) the count holds.
    expect(sections.slice(2)).toEqual(sections.slice(1, -1));
  }, 180_000);
});
