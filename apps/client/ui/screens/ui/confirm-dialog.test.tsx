// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConfirmDialog, type ConfirmRequest } from "./confirm-dialog";

afterEach(cleanup);

/** A trigger, another button after it, and the dialog with two choices. */
function Harness({
  runs,
  removeTrigger = false,
}: {
  runs: Record<string, () => void | Promise<void>>;
  removeTrigger?: boolean;
}) {
  const [asking, setAsking] = useState<ConfirmRequest | null>(null);
  const [gone, setGone] = useState(false);
  return (
    <>
      {gone ? null : (
        <button
          onClick={() => {
            if (removeTrigger) setGone(true);
            setAsking({
              title: "Delete this message?",
              description: "It goes for Bob too.",
              choices: Object.entries(runs).map(([label, run]) => ({ label, run })),
              returnFocus: () => document.getElementById("fallback")?.focus(),
            });
          }}
        >
          Delete message
        </button>
      )}
      <button id="fallback">Composer</button>
      <ConfirmDialog request={asking} onClose={() => setAsking(null)} />
    </>
  );
}

describe("confirm dialog", () => {
  it("opens on Cancel, says what it affects, and gives the focus back", async () => {
    const run = vi.fn();
    render(<Harness runs={{ "Delete for everyone": run, "Delete for me": run }} />);
    const trigger = screen.getByRole("button", { name: "Delete message" });
    await userEvent.click(trigger);
    const dialog = screen.getByRole("alertdialog", { name: "Delete this message?" });
    expect(dialog.getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(dialog.getAttribute("aria-describedby")!)?.textContent).toBe("It goes for Bob too.");
    expect(document.activeElement?.textContent).toBe("Cancel");
    // Enter on the focused Cancel changes nothing.
    await userEvent.keyboard("{Enter}");
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(run).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(trigger);
  });

  it.each([
    ["Escape", async () => userEvent.keyboard("{Escape}"), null],
    ["Delete for me", async () => userEvent.click(screen.getByRole("button", { name: "Delete for me" })), "me"],
    [
      "Delete for everyone",
      async () => userEvent.click(screen.getByRole("button", { name: "Delete for everyone" })),
      "everyone",
    ],
  ])("%s closes it and runs only what was chosen", async (_name, act, chosen) => {
    const ran: string[] = [];
    render(
      <Harness
        runs={{ "Delete for everyone": () => void ran.push("everyone"), "Delete for me": () => void ran.push("me") }}
      />,
    );
    await userEvent.click(screen.getByRole("button", { name: "Delete message" }));
    await act();
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(ran).toEqual(chosen ? [chosen] : []);
  });

  it("keeps the focus inside while open", async () => {
    render(<Harness runs={{ "Delete for me": () => undefined }} />);
    await userEvent.click(screen.getByRole("button", { name: "Delete message" }));
    const dialog = screen.getByRole("alertdialog");
    for (let i = 0; i < 4; i++) {
      await userEvent.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
  });

  it("keeps a failure open with its text, and hands the focus to the fallback when the opener is gone", async () => {
    render(
      <Harness
        removeTrigger
        runs={{
          "Delete for me": () => Promise.reject(new Error("disk full")),
        }}
      />,
    );
    await userEvent.click(screen.getByRole("button", { name: "Delete message" }));
    await userEvent.click(screen.getByRole("button", { name: "Delete for me" }));
    expect((await screen.findByRole("alert")).textContent).toBe("disk full");
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    await waitFor(() => expect(document.activeElement?.id).toBe("fallback"));
  });
});
