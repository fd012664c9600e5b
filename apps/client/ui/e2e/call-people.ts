// What the call suites share: two people whose pages expose their session,
// the conversation opened from the sidebar, the call panel's controls.
import { join } from "node:path";
import { openPerson, type Person } from "./support";

export const LINK_MS = 30_000;
export const WAIT_MS = 20_000;

/** The session as a call suite's page exposes it. */
export interface CallSession {
  state: { identity: { public_key: string } | null };
  connMgr: { get(peerId: string): { pc: RTCPeerConnection } | undefined };
}

/**
 * Opens `name` with its data under `dir`, `initScript` run before the page's
 * own scripts (it must set `__tarnwickExposeSession`), and waits until the
 * exposed session holds the identity.
 */
export async function openCallPerson(relayUrl: string, dir: string, name: string, initScript: () => void) {
  const person = await openPerson({
    name,
    relayUrl,
    dir: join(dir, name),
    viewport: { width: 1100, height: 800 },
    initScript,
  });
  await person.page.waitForFunction(
    () => (window as unknown as { __tarnwickSession?: CallSession }).__tarnwickSession?.state.identity,
    null,
    { timeout: WAIT_MS },
  );
  return person;
}

export const button = (p: Person, name: string) => p.page.getByRole("button", { name, exact: true });
export const callStatus = (p: Person) => p.page.getByRole("status", { name: "Call status" });

/** Opens the conversation with `other` from the sidebar once the direct link is up, and waits for `control`. */
export async function pick(self: Person, other: Person, control: "Audio call" | "Video call"): Promise<void> {
  const entry = self.page
    .getByRole("region", { name: "Peers" })
    .getByRole("listitem")
    .filter({ hasText: other.name })
    .last();
  await entry.getByLabel("Direct link open").waitFor({ timeout: LINK_MS });
  await entry.getByRole("button").first().click();
  await button(self, control).waitFor({ timeout: LINK_MS });
}

/** The texts of the call entries in the open conversation's timeline, oldest first. */
export const callEntries = (p: Person) => p.page.locator("[data-call-entry]").allTextContents();

/** What the peer's microphone status says ("ada is muted", or nothing). */
export const peerMicrophone = (p: Person) => p.page.getByRole("status", { name: "Peer microphone" });
