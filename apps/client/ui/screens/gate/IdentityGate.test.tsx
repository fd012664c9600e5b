// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { CommandError } from "../../engine/core/errors";
import { FakeBridge } from "../../engine/testing/fake-bridge";
import { recordingLoggers, renderApp, UNLOCKED } from "../testing/render";
import { ErrorBoundary } from "./ErrorBoundary";

afterEach(cleanup);

describe("identity gate", () => {
  it.each([
    ["no identity", { has_identity: false }, ["has_identity"], "Enter", null],
    [
      "legacy key only",
      { has_identity: true, needs_migration: true, has_stored_username: false },
      ["has_identity", "needs_migration"],
      "Encrypt & Unlock",
      null,
    ],
    [
      "locked identity",
      { has_identity: true, needs_migration: false, is_unlocked: false, has_stored_username: true },
      ["has_identity", "needs_migration", "is_unlocked"],
      "Unlock",
      null,
    ],
    ["unlocked identity", UNLOCKED, ["has_identity", "needs_migration", "is_unlocked"], null, "Settings"],
  ])("%s", async (_name, answers, checks, screenButton, appButton) => {
    const bridge = new FakeBridge(answers);
    renderApp(bridge);
    if (screenButton) await screen.findByRole("button", { name: screenButton });
    if (appButton) await screen.findByRole("button", { name: appButton });
    expect(bridge.commands().filter((c) => c in { has_identity: 1, needs_migration: 1, is_unlocked: 1 })).toEqual(
      checks,
    );
  });

  it("shows nothing when a check fails", async () => {
    const bridge = new FakeBridge({
      has_identity: true,
      needs_migration: () => {
        throw new CommandError("needs_migration", "poisoned lock: another task failed inside");
      },
    });
    const { container } = renderApp(bridge);
    await waitFor(() => expect(bridge.commands()).toEqual(["has_identity", "needs_migration"]));
    expect(container.textContent).toBe("");
  });
});

describe("error boundary", () => {
  function Fragile() {
    const [broken, setBroken] = useState(false);
    if (broken) throw new Error("render exploded");
    return <button onClick={() => setBroken(true)}>break</button>;
  }

  it("shows the failure, logs it, and renders the children again on try again", async () => {
    const { lines, loggers } = recordingLoggers();
    render(
      <ErrorBoundary logger={loggers.get("app")}>
        <Fragile />
      </ErrorBoundary>,
    );
    // React reports caught render errors on the console as well; keep the run quiet.
    const quiet = console.error;
    console.error = () => {};
    try {
      await userEvent.click(screen.getByRole("button", { name: "break" }));
    } finally {
      console.error = quiet;
    }
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    expect(screen.getByText("render exploded").tagName).toBe("PRE");
    const logged = lines.find((l) => l.level === "error");
    expect(logged?.values.slice(0, 3)).toEqual(["[app]", "uncaught error:", "render exploded"]);
    expect(String(logged?.values[3])).toContain("Fragile");

    await userEvent.click(screen.getByRole("button", { name: "try again" }));
    expect(screen.getByRole("button", { name: "break" })).toBeTruthy();
  });
});
