// @vitest-environment jsdom
import { act, cleanup, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SessionController } from "../../engine/transport/session-controller";
import { FakeBridge } from "../../engine/testing/fake-bridge";
import { renderApp, testPlatform, UNLOCKED } from "../testing/render";

afterEach(cleanup);

/** A fake bridge whose core can be made to go away. */
class LosableBridge extends FakeBridge {
  private readonly listeners = new Set<() => void>();
  onConnectionLost(listener: () => void) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  lose() {
    for (const l of this.listeners) l();
  }
}

describe("a window that loses its core", () => {
  it("says so in place of the screens and tears the session down, so nothing more is sent or acknowledged", async () => {
    const bridge = new LosableBridge({ ...UNLOCKED });
    const sessions: SessionController[] = [];
    const base = testPlatform().platform;
    const { platform } = renderApp(bridge, {
      platform: {
        createSession: (b) => {
          const s = base.createSession(b);
          vi.spyOn(s, "teardown");
          sessions.push(s);
          return s;
        },
      },
    });
    await waitFor(() => expect(sessions).toHaveLength(1));
    expect(screen.queryByText("Lost connection to Tarnwick")).toBeNull();

    act(() => bridge.lose());
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Lost connection to Tarnwick");
    expect(alert.textContent).toContain("Nothing more is sent, received or saved here.");
    // eslint-disable-next-line @typescript-eslint/unbound-method -- only the mock's recorded calls are read
    expect(sessions[0]!.teardown).toHaveBeenCalled();

    await userEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(platform.reload).toHaveBeenCalledTimes(1);
  });

  it("also on the start screens", async () => {
    const bridge = new LosableBridge({
      has_identity: true,
      needs_migration: false,
      is_unlocked: false,
      has_stored_username: true,
    });
    renderApp(bridge);
    await screen.findByLabelText("Password");
    act(() => bridge.lose());
    expect((await screen.findByRole("alert")).textContent).toContain("Lost connection to Tarnwick");
    expect(screen.queryByLabelText("Password")).toBeNull();
  });
});
