import { ChangeNotifier } from "../change-notifier";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import { MAX_CONTACT_DISPLAY_NAME } from "../messaging/envelope";
import { isHex64 } from "../messaging/validators";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { contactRequestFrame, contactResponseFrame } from "./contact-frames";
import type { FrameOf } from "../messaging/frames";
import type { OfflineDelivery } from "../messaging/chat";

export type ContactStatus = "pending" | "accepted";
export type ContactDirection = "outgoing" | "incoming";

/** One contact as memory and the store (`ContactRow`) hold it. */
export interface Contact {
  peerId: string;
  /** Learnt from the peer's request or answer; empty for a request the local user started. */
  displayName: string;
  /** When memory got the record (ms); the store keeps its own time. */
  addedAt: number;
  status: ContactStatus;
  /** "outgoing" when the local user asked first. */
  direction: ContactDirection;
}

export const ContactCommand = {
  Add: "db_add_contact",
  UpdateStatus: "db_update_contact_status",
  Remove: "db_remove_contact",
  GetAll: "db_get_contacts",
} as const;

function isContactRow(x: unknown): x is Contact {
  const r = x as Partial<Contact> | null;
  return (
    typeof r === "object" &&
    r !== null &&
    typeof r.peerId === "string" &&
    r.peerId.length > 0 &&
    typeof r.displayName === "string" &&
    (r.status === "pending" || r.status === "accepted") &&
    (r.direction === "outgoing" || r.direction === "incoming")
  );
}

/**
 * The name a request or answer carries: the display name, at most 50
 * characters. A request must carry at least one, so an identity without a
 * display name sends its fingerprint instead of being refused.
 */
export function ownContactName(displayName: string | null | undefined, fingerprint: string): string {
  const name = (displayName ?? "").trim();
  return (name.length > 0 ? name : fingerprint).slice(0, MAX_CONTACT_DISPLAY_NAME);
}

/**
 * Contacts and the request-and-accept handshake between two peers. Being a
 * contact grants nothing in the protocol; it decides what the sidebar lists
 * and which contact controls the screens show. A pending request of ours is
 * sent again once per run, on the first link open with that peer; an
 * acceptance of ours is repeated on every link open, so a requester that
 * missed the answer catches up. An acceptance that answers no request of ours
 * changes nothing.
 */
export class ContactBook implements SessionModule {
  readonly name = "contacts";
  readonly changes = new ChangeNotifier();
  private readonly contacts = new Map<string, Contact>();
  /** Peers asked since the engine started. */
  private readonly requestsSent = new Set<string>();
  private ctx!: SessionContext;
  private log!: { db: Logger; cr: Logger };

  /** `offline`: where a request or an answer goes while the peer is away (its mailbox). */
  constructor(private readonly offline?: OfflineDelivery) {}

  register(r: ModuleRegistry): void {
    this.ctx = r.context;
    const l = r.context.loggers;
    this.log = { db: l.get("db"), cr: l.get("cr-sync") };
    r.handle(contactRequestFrame, (_c, from, m) => this.receiveContactRequest(from, m));
    r.handle(contactResponseFrame, (_c, from, m) => this.receiveContactResponse(from, m));
    r.onLoad("contacts", () => this.loadContacts());
    r.onLinkOpen("contacts", (peerId) => this.contactsOnLinkOpen(peerId));
    r.linkCandidates("contacts", () => this.contacts.keys());
  }

  // ---- state -------------------------------------------------------------------

  getContact(peerId: string): Contact | undefined {
    return this.contacts.get(peerId);
  }

  contactState(peerId: string): { status: ContactStatus; direction: ContactDirection } | undefined {
    const c = this.contacts.get(peerId);
    return c ? { status: c.status, direction: c.direction } : undefined;
  }

  acceptedContacts(): Contact[] {
    return [...this.contacts.values()].filter((c) => c.status === "accepted");
  }

  incomingRequests(): Contact[] {
    return [...this.contacts.values()].filter((c) => c.status === "pending" && c.direction === "incoming");
  }

  /** Memory first (notified), then the store; a failed write is logged and memory stands. */
  async addContact(
    peerId: string,
    displayName: string,
    status: ContactStatus = "accepted",
    direction: ContactDirection = "outgoing",
  ): Promise<void> {
    this.contacts.set(peerId, { peerId, displayName, addedAt: this.ctx.timers.now(), status, direction });
    this.changes.notify();
    try {
      await this.ctx.bridge.call(ContactCommand.Add, { peerId, displayName, status, direction });
    } catch (err) {
      this.log.db.error("failed to persist contact:", err);
    }
  }

  async setContactStatus(peerId: string, status: ContactStatus): Promise<void> {
    const c = this.contacts.get(peerId);
    if (c) {
      this.contacts.set(peerId, { ...c, status });
      this.changes.notify();
    }
    try {
      await this.ctx.bridge.call(ContactCommand.UpdateStatus, { peerId, status });
    } catch (err) {
      this.log.db.error("failed to update contact status:", err);
    }
  }

  async removeContact(peerId: string): Promise<void> {
    if (this.contacts.delete(peerId)) this.changes.notify();
    try {
      await this.ctx.bridge.call(ContactCommand.Remove, { peerId });
    } catch (err) {
      this.log.db.error("failed to remove contact:", err);
    }
  }

  async loadContacts(): Promise<void> {
    let rows: unknown;
    try {
      rows = await this.ctx.bridge.call(ContactCommand.GetAll);
    } catch (err) {
      this.log.db.warn("failed to load contacts:", err);
      return;
    }
    let n = 0;
    for (const row of Array.isArray(rows) ? rows : []) {
      if (!isContactRow(row)) continue;
      const { peerId, displayName, status, direction } = row;
      this.contacts.set(peerId, { peerId, displayName, addedAt: Number(row.addedAt) || 0, status, direction });
      n += 1;
    }
    if (n > 0) this.changes.notify();
    this.log.db.info(`loaded ${n} contacts`);
  }

  // ---- handshake -------------------------------------------------------------------

  private ownName(): string | null {
    const identity = this.ctx.identity();
    return identity ? ownContactName(identity.display_name, identity.fingerprint) : null;
  }

  private send(peerId: string, text: string): boolean {
    if (this.ctx.isLinkOpen(peerId) && this.ctx.sendTo(peerId, text)) return true;
    this.ctx.wantLink(peerId, "send");
    this.offline?.deliver(peerId, text);
    return false;
  }

  /**
   * Asks the peer to become a contact; the request waits for the link when it
   * is closed. Asking a peer whose own request is already in accepts it (the
   * requests crossed), keeping the name it came with.
   */
  sendContactRequest(peerId: string): void {
    const name = this.ownName();
    const local = this.ctx.identity()?.public_key;
    if (name === null || !isHex64(peerId) || peerId === local) return;
    const state = this.contactState(peerId);
    if (state?.status === "accepted" || (state?.status === "pending" && state.direction === "outgoing")) return;
    if (state?.status === "pending" && state.direction === "incoming") {
      void this.respondToContactRequest(peerId, true);
      this.log.cr.info(`auto-accepted simultaneous contact request from ${short8(peerId)}`);
      return;
    }
    void this.addContact(peerId, "", "pending", "outgoing");
    if (this.send(peerId, contactRequestFrame.encode({ displayName: name }))) this.requestsSent.add(peerId);
  }

  async respondToContactRequest(peerId: string, accepted: boolean): Promise<void> {
    const name = this.ownName();
    if (name === null) return;
    if (accepted) void this.setContactStatus(peerId, "accepted");
    else await this.removeContact(peerId);
    this.send(peerId, contactResponseFrame.encode({ accepted, displayName: name }));
  }

  /** Admission passed: `displayName` has 1 to 50 characters. */
  async receiveContactRequest(from: string, m: FrameOf<typeof contactRequestFrame>): Promise<void> {
    const { displayName } = m;
    const state = this.contactState(from);
    const answer = () =>
      this.send(from, contactResponseFrame.encode({ accepted: true, displayName: this.ownName() ?? "" }));
    if (state?.status === "accepted") {
      answer();
    } else if (state?.status === "pending" && state.direction === "outgoing") {
      // Both asked: each side takes the other's request as the answer, and keeps its name.
      if (this.contacts.get(from)?.displayName === "") await this.addContact(from, displayName, "accepted", "outgoing");
      else await this.setContactStatus(from, "accepted");
      answer();
      this.log.cr.info(`auto-accepted simultaneous contact request from ${short8(from)}`);
    } else if (!state) {
      await this.addContact(from, displayName, "pending", "incoming");
      this.log.cr.info(`received contact request from ${short8(from)}`);
    }
  }

  /** Admission passed: `displayName` has at most 50 characters. */
  async receiveContactResponse(from: string, m: FrameOf<typeof contactResponseFrame>): Promise<void> {
    if (typeof m.accepted !== "boolean") return;
    const state = this.contactState(from);
    if (!m.accepted) {
      if (!state) return;
      await this.removeContact(from);
      this.log.cr.info(`contact request declined by ${short8(from)}`);
      return;
    }
    if (state?.status !== "pending" || state.direction !== "outgoing") {
      // Nothing of ours to answer (or already accepted): an acceptance makes no contact by itself.
      if (!state) this.log.cr.info(`ignored contact acceptance from ${short8(from)} — no request pending`);
      return;
    }
    const c = this.contacts.get(from);
    if (c && c.displayName === "" && typeof m.displayName === "string" && m.displayName !== "") {
      // The name arrives with the answer; keep it with the record.
      await this.addContact(from, m.displayName, "accepted", "outgoing");
    } else {
      await this.setContactStatus(from, "accepted");
    }
    this.log.cr.info(`contact request accepted by ${short8(from)}`);
  }

  /** Sends a pending request once per run and repeats an acceptance of ours on every link open. */
  contactsOnLinkOpen(peerId: string): void {
    const name = this.ownName();
    const c = this.contacts.get(peerId);
    if (name === null || !c) return;
    if (c.status === "pending" && c.direction === "outgoing" && !this.requestsSent.has(peerId)) {
      if (this.send(peerId, contactRequestFrame.encode({ displayName: name }))) this.requestsSent.add(peerId);
    } else if (c.status === "accepted" && c.direction === "incoming") {
      this.send(peerId, contactResponseFrame.encode({ accepted: true, displayName: name }));
    }
  }
}
