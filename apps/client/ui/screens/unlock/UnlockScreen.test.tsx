// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { CommandError } from "../../engine/core/errors";
import { deferred, FakeBridge } from "../../engine/testing/fake-bridge";
import { renderApp, UNLOCKED } from "../testing/render";

afterEach(cleanup);

const SUBTITLES = {
  migrate: "Set a password to encrypt your identity key. You'll need this password each time you launch.",
  username: "Enter your username and password. Same credentials on any device = same identity.",
  password: "Enter your password to unlock your identity.",
};

async function openUnlock(bridge: FakeBridge, migrate = false) {
  const view = renderApp(bridge, { initialEntry: { pathname: "/unlock", state: migrate ? { migrate: true } : null } });
  await screen.findByLabelText("Password");
  return view;
}

const submitButton = () =>
  screen.getByRole<HTMLButtonElement>("button", {
    name: /^(Unlock|Encrypt & Unlock|Unlocking\.\.\.|Encrypting\.\.\.)$/,
  });
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

/** The labels of the fields an error line is about: marked invalid and described by it. */
function fieldsTiedTo(alert: HTMLElement): string[] {
  return ["Username", "Password"].filter((label) => {
    const input = screen.queryByLabelText(label);
    if (!input) return false;
    const tied = input.getAttribute("aria-describedby")?.split(" ").includes(alert.id) === true;
    expect(input.getAttribute("aria-invalid") === "true").toBe(tied);
    return tied;
  });
}

describe("unlock screen", () => {
  it.each([
    ["stored username", true, false, SUBTITLES.password, "Unlock"],
    ["no stored username", false, false, SUBTITLES.username, "Unlock"],
    ["migration with no stored username", false, true, SUBTITLES.migrate, "Encrypt & Unlock"],
    ["migration with a stored username", true, true, SUBTITLES.migrate, "Encrypt & Unlock"],
  ])("%s", async (_name, stored, migrate, subtitle, button) => {
    await openUnlock(new FakeBridge({ has_stored_username: stored }), migrate);
    expect(screen.queryByLabelText("Username") !== null).toBe(!stored);
    expect(screen.getByText(subtitle)).toBeTruthy();
    expect(submitButton().textContent).toBe(button);
  });

  it.each([
    ["username shown and blank", false, { Username: "  ", Password: "" }, "Username cannot be empty", ["Username"]],
    [
      "username shown, password empty",
      false,
      { Username: "alice", Password: "" },
      "Password cannot be empty",
      ["Password"],
    ],
    ["password only, empty", true, { Password: "" }, "Password cannot be empty", ["Password"]],
  ])("refuses to submit with %s", async (_name, stored, values, error, tied) => {
    const bridge = new FakeBridge({ has_stored_username: stored });
    await openUnlock(bridge);
    for (const [label, value] of Object.entries(values)) type(label, value);
    await userEvent.click(submitButton());
    expect(screen.getByRole("alert").textContent).toBe(error);
    expect(fieldsTiedTo(screen.getByRole("alert"))).toEqual(tied);
    // Only the two questions the screen asks on display; no unlock.
    expect(bridge.commands().sort()).toEqual(["has_stored_username", "stored_identity"]);
  });

  it.each([
    ["unlock with a stored username", true, false, "unlock_identity", { password: " pw ", username: null }],
    ["unlock with a typed username", false, false, "unlock_identity", { password: " pw ", username: "alice" }],
    ["migration of a short password", false, true, "migrate_identity", { password: " pw ", username: "alice" }],
  ])("%s sends %s", async (_name, stored, migrate, command, args) => {
    const bridge = new FakeBridge({ has_stored_username: stored, [command]: null, ...UNLOCKED });
    await openUnlock(bridge, migrate);
    if (!stored) type("Username", "  alice ");
    type("Password", " pw ");
    await userEvent.click(submitButton());
    expect(bridge.argsOf(command)).toEqual(args);
    await waitFor(() => expect(bridge.commands()).toContain("is_unlocked"));
  });

  it.each([
    ["stored username", true, "Wrong password", "wrong password or corrupted key file", "WRONG_CREDENTIALS"],
    ["stored username, core says Wrong username", true, "Wrong password", "Wrong username", "WRONG_CREDENTIALS"],
    ["typed username", false, "Wrong username or password", "Wrong password", "WRONG_CREDENTIALS"],
    ["a disk error", true, "Could not read your identity from disk", "Input/output error", "IO"],
    ["a disk error, typed username", false, "Could not read your identity from disk", "Permission denied", "IO"],
    [
      "a poisoned lock",
      true,
      "Tarnwick hit an internal error; restart it and try again",
      "poisoned lock: another task failed inside",
      "LOCKED",
    ],
    ["no identity", false, "No identity found on this device", "No identity found", "NOT_FOUND"],
    ["a failure of no known kind", true, "Could not unlock your identity", "cannot run it", "COMMAND_FAILED"],
  ] as const)("a failure with %s shows %j and logs the real error", async (_name, stored, shown, coreError, code) => {
    const bridge = new FakeBridge({
      has_stored_username: stored,
      unlock_identity: () => {
        throw new CommandError("unlock_identity", coreError, { code });
      },
    });
    const { logLines } = await openUnlock(bridge);
    if (!stored) type("Username", "alice");
    type("Password", "guess");
    await userEvent.click(submitButton());
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(shown);
    // Credentials that do not fit are about every field shown; a failure of the machine is about none.
    const expectedTied = code !== "WRONG_CREDENTIALS" ? [] : stored ? ["Password"] : ["Username", "Password"];
    expect(fieldsTiedTo(alert)).toEqual(expectedTied);
    expect(logLines).toContainEqual({
      level: "warn",
      values: ["[app]", "unlock failed", new CommandError("unlock_identity", coreError, { code })],
    });
    expect(screen.getByLabelText<HTMLInputElement>("Password").value).toBe("guess");
  });

  it.each([
    [false, "Unlocking...", "unlock_identity"],
    [true, "Encrypting...", "migrate_identity"],
  ])("migrate=%s reads %j and is disabled while busy", async (migrate, label, command) => {
    const pending = deferred();
    await openUnlock(new FakeBridge({ has_stored_username: true, [command]: () => pending.promise }), migrate);
    type("Password", "pw");
    await userEvent.click(submitButton());
    expect(submitButton().textContent).toBe(label);
    expect(submitButton().disabled).toBe(true);
    // eslint-disable-next-line @typescript-eslint/require-await -- act() stays open for the updates this answer causes only with an async callback
    await act(async () => pending.reject("nope"));
    expect(submitButton().disabled).toBe(false);
  });
});

describe("which identity the unlock screen opens", () => {
  const KEY = "0".repeat(48) + "9f2c0b7e41aad3e8";

  it("names the identity by username and a 16-digit grouped fingerprint", async () => {
    await openUnlock(
      new FakeBridge({
        has_stored_username: true,
        stored_identity: { username: "alice", public_key: KEY, previous: null },
      }),
    );
    const line = await screen.findByTestId("unlock-identity");
    expect(line.textContent).toContain("alice");
    expect(screen.getByTestId("unlock-fingerprint").textContent).toBe("9f2c 0b7e 41aa d3e8");
  });

  it("offers another identity through the reset and its warning, then reloads into setup", async () => {
    const bridge = new FakeBridge({
      has_stored_username: true,
      stored_identity: { username: "alice", public_key: KEY, previous: null },
      reset_identity: null,
    });
    const { platform } = await openUnlock(bridge);
    await userEvent.click(screen.getByRole("button", { name: "Use another identity" }));
    expect(
      within(screen.getByRole("alertdialog", { name: "Reset identity?" })).getByText(
        "Delete your identity and return to setup. You can re-enter the same username and password to get the same keypair back.",
      ),
    ).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(bridge.commands()).not.toContain("reset_identity");
    await userEvent.click(screen.getByRole("button", { name: "Use another identity" }));
    await userEvent.click(screen.getByRole("button", { name: "Confirm reset" }));
    await waitFor(() => expect(platform.reload).toHaveBeenCalledTimes(1));
    expect(bridge.commands()).toContain("reset_identity");
  });

  it("shows no identity line while the core cannot name one", async () => {
    await openUnlock(new FakeBridge({ has_stored_username: false }));
    expect(screen.queryByTestId("unlock-identity")).toBeNull();
  });
});
