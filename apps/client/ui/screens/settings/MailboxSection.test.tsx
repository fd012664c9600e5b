// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChangeNotifier } from "../../engine/change-notifier";
import type { MailboxModule } from "../../engine/mailbox/mailbox";
import { MailboxSection } from "./MailboxSection";

afterEach(cleanup);

function fakeMailbox() {
  const changes = new ChangeNotifier();
  const state = { relay: "ws://127.0.0.1:7001", online: true, waiting: 2 };
  const mailbox = {
    changes,
    get own() {
      return { relay: state.relay, mailboxId: "c".repeat(64), ownerKey: "1".repeat(64) };
    },
    get online() {
      return state.online;
    },
    get waitingCount() {
      return state.waiting;
    },
    moveTo: vi.fn((relay: string) => {
      state.relay = relay;
      changes.notify();
      return Promise.resolve();
    }),
  };
  return { mailbox, state, changes };
}

describe("mailbox settings", () => {
  it("show the relay, whether it is connected and what waits to be deposited", () => {
    const { mailbox, state, changes } = fakeMailbox();
    render(<MailboxSection mailbox={mailbox as unknown as MailboxModule} />);
    expect(screen.getByTestId("mailbox-relay").textContent).toBe("ws://127.0.0.1:7001 (connected)");
    expect(screen.getByTestId("mailbox-waiting").textContent).toBe("2 waiting to be deposited in peers' mailboxes");
    state.online = false;
    state.waiting = 0;
    changes.notify();
    return waitFor(() => {
      expect(screen.getByTestId("mailbox-relay").textContent).toBe("ws://127.0.0.1:7001 (not connected)");
      expect(screen.queryByTestId("mailbox-waiting")).toBeNull();
    });
  });

  it.each(["http://relay.example", "ws://relay.example", "relay.example"])(
    "refuse to move the mailbox to %j",
    (target) => {
      const { mailbox } = fakeMailbox();
      render(<MailboxSection mailbox={mailbox as unknown as MailboxModule} />);
      fireEvent.change(screen.getByLabelText("Move mailbox to relay"), { target: { value: target } });
      fireEvent.click(screen.getByRole("button", { name: "Move" }));
      screen.getByText("Enter a relay address starting with wss:// (or ws:// on this machine)");
      expect(mailbox.moveTo).not.toHaveBeenCalled();
    },
  );

  it("move the mailbox to a relay over TLS", async () => {
    const { mailbox } = fakeMailbox();
    render(<MailboxSection mailbox={mailbox as unknown as MailboxModule} />);
    fireEvent.change(screen.getByLabelText("Move mailbox to relay"), { target: { value: " wss://relay.example " } });
    fireEvent.click(screen.getByRole("button", { name: "Move" }));
    await waitFor(() =>
      expect(screen.getByTestId("mailbox-relay").textContent).toBe("wss://relay.example (connected)"),
    );
    expect(mailbox.moveTo).toHaveBeenCalledWith("wss://relay.example");
  });
});
