// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandError, WrongCredentialsError } from "../../engine/core/errors";
import { parsePeerInput } from "../layout/peer-link";
import { THEME_KEY } from "../theme";
import { qrPath } from "./PeerLinkSection";
import { deferred, FakeBridge } from "../../engine/testing/fake-bridge";
import { renderApp, UNLOCKED } from "../testing/render";
import { groupedFingerprint } from "../fingerprint";

afterEach(cleanup);

async function openSettings(extra: Record<string, unknown> = {}) {
  const bridge = new FakeBridge({ ...UNLOCKED, ...extra });
  const view = renderApp(bridge);
  await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
  // The stored name arrives from the core after the panel opens; typing before
  // it arrived would be overwritten by it.
  await waitFor(() => expect(screen.getByLabelText<HTMLInputElement>("Display name").value).toBe("alice"));
  return { ...view, bridge };
}

const section = (name: string) => screen.getByRole("region", { name });
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe("display name", () => {
  it.each([
    ["   ", "Name cannot be empty"],
    ["n".repeat(51), "Name must be 50 characters or fewer"],
  ])("%j is refused with %j before any call", async (name, error) => {
    const { bridge } = await openSettings({ update_display_name: null });
    type("Display name", name);
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(within(section("Display Name")).getByRole("alert").textContent).toBe(error);
    expect(bridge.commands()).not.toContain("update_display_name");
  });

  it("saves the trimmed name, shows Saved for 2 s and updates the sidebar", async () => {
    const pending = deferred();
    const { bridge } = await openSettings({ update_display_name: () => pending.promise });
    expect(screen.getByLabelText<HTMLInputElement>("Display name").value).toBe("alice");
    type("Display name", "  Alice B  ");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByRole("button", { name: "..." })).toBeTruthy();
    // The 2 s timer starts when the save succeeds; from here on the clock is ours.
    vi.useFakeTimers();
    try {
      // eslint-disable-next-line @typescript-eslint/require-await -- act() stays open for the updates this answer causes only with an async callback
      await act(async () => pending.resolve(null));
      expect(bridge.argsOf("update_display_name")).toEqual({ displayName: "Alice B" });
      expect(screen.getByText("Saved")).toBeTruthy();
      expect(screen.getByRole("complementary").textContent).toContain("Alice B");
      act(() => {
        vi.advanceTimersByTime(1999);
      });
      expect(screen.queryByText("Saved")).not.toBeNull();
      act(() => {
        vi.advanceTimersByTime(1);
      });
      expect(screen.queryByText("Saved")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the core's error text", async () => {
    await openSettings({
      update_display_name: () => {
        throw new CommandError("update_display_name", "Permission denied (os error 13)");
      },
    });
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect((await within(section("Display Name")).findByRole("alert")).textContent).toBe(
      "Permission denied (os error 13)",
    );
  });
});

describe("identity card", () => {
  it("shows fingerprint and public key and copies the key", async () => {
    const { platform } = await openSettings();
    expect(screen.getByTestId("fingerprint").textContent).toBe(
      groupedFingerprint(UNLOCKED.get_identity_info.public_key),
    );
    expect(screen.getByTestId("public-key").textContent).toBe(UNLOCKED.get_identity_info.public_key);
    await userEvent.click(screen.getByRole("button", { name: "Copy" }));
    // eslint-disable-next-line @typescript-eslint/unbound-method -- expect() only reads the mock's calls
    expect(platform.clipboard.writeText).toHaveBeenCalledWith(UNLOCKED.get_identity_info.public_key);
    expect(await screen.findByRole("button", { name: "Copied" })).toBeTruthy();
  });
});

describe("rotation", () => {
  async function expand(extra: Record<string, unknown> = {}) {
    const view = await openSettings(extra);
    expect(screen.getByText("Generate a new keypair. All peers will need to re-verify your identity.")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Rotate keypair" }));
    return view;
  }

  function fillRotation(values: { current?: string; user?: string; next?: string; confirm?: string }) {
    type("Current password", values.current ?? "");
    type("New username", values.user ?? "");
    type("New password", values.next ?? "");
    type("Confirm new password", values.confirm ?? "");
  }

  const ROTATION_LABELS = ["Current password", "New username", "New password", "Confirm new password"];

  /** The labels of the rotation fields an error line is about: marked invalid and described by it. */
  function fieldsTiedTo(alert: HTMLElement): string[] {
    return ROTATION_LABELS.filter((label) => {
      const input = screen.getByLabelText(label);
      const tied = input.getAttribute("aria-describedby")?.split(" ").includes(alert.id) === true;
      if (tied) expect(input.getAttribute("aria-invalid")).toBe("true");
      return tied;
    });
  }

  it.each([
    ["current password empty", {}, "Current password is required", "Current password"],
    ["blank new username", { current: "old", user: "  " }, "New username is required", "New username"],
    [
      "7-character new password",
      { current: "old", user: "bob", next: "1234567", confirm: "1234567" },
      "New password must be at least 8 characters",
      "New password",
    ],
    [
      "mismatch",
      { current: "old", user: "bob", next: "12345678", confirm: "12345670" },
      "Passwords do not match",
      "Confirm new password",
    ],
    [
      "a weak new password",
      { current: "old", user: "bob", next: "password1", confirm: "password1" },
      "New password is too easy to guess: someone testing guesses offline could find it in less than a second. This is a commonly used password. Use a longer passphrase (Suggest a passphrase gives one).",
      "New password",
    ],
  ])("%s is refused before any call, tied to its field", async (_name, values, error, field) => {
    const { bridge } = await expand({ rotate_identity: "new-key" });
    fillRotation(values);
    await userEvent.click(screen.getByRole("button", { name: "Confirm rotation" }));
    const alert = await within(section("Rotate Identity")).findByRole("alert");
    expect(alert.textContent).toBe(error);
    expect(fieldsTiedTo(alert)).toEqual([field]);
    expect(bridge.commands()).not.toContain("rotate_identity");
  });

  it("says a mismatch under the confirmation while typing", async () => {
    await expand();
    fillRotation({ next: "correct horse", confirm: "correct" });
    expect(screen.queryByText("Passwords do not match")).toBeNull();
    type("Confirm new password", "correct horsE");
    const hint = screen.getByText("Passwords do not match");
    const confirm = screen.getByLabelText("Confirm new password");
    expect(confirm.getAttribute("aria-describedby")?.split(" ")).toContain(hint.id);
    expect(confirm.getAttribute("aria-invalid")).toBe("true");
  });

  it("says the new credentials become the identity, and offers the passphrase and show toggle", async () => {
    await expand();
    expect(screen.getByTestId("rotation-warning").textContent).toBe(
      "The new username and password become your identity. Anyone who guesses them becomes you, so choose a password nobody can guess.",
    );
    await userEvent.click(screen.getByRole("button", { name: "Suggest a passphrase" }));
    const phrase = screen.getByLabelText<HTMLInputElement>("New password").value;
    expect(phrase.split(" ")).toHaveLength(6);
    expect(screen.getByLabelText<HTMLInputElement>("Confirm new password").value).toBe(phrase);
    expect(screen.getByRole("button", { name: "Hide password" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("labels the new password field and keeps its placeholder", async () => {
    await expand();
    expect(screen.getByLabelText("New password").getAttribute("placeholder")).toBe("New password (min 8 characters)");
  });

  it("rotates with the trimmed username, then reloads", async () => {
    const pending = deferred();
    const { bridge, platform } = await expand({ rotate_identity: () => pending.promise });
    const next = " correct horse battery staple ";
    fillRotation({ current: " old ", user: " bob ", next, confirm: next });
    await userEvent.click(screen.getByRole("button", { name: "Confirm rotation" }));
    const busy = await screen.findByRole<HTMLButtonElement>("button", { name: "Rotating..." });
    expect(busy.disabled).toBe(true);
    // eslint-disable-next-line @typescript-eslint/require-await -- act() stays open for the updates this answer causes only with an async callback
    await act(async () => pending.resolve("f".repeat(64)));
    expect(bridge.argsOf("rotate_identity")).toEqual({
      currentPassword: " old ",
      newUsername: "bob",
      newPassword: next,
    });
    expect(platform.reload).toHaveBeenCalledTimes(1);
  });

  it("shows the core's error and stays; Cancel collapses and keeps the values", async () => {
    const { platform } = await expand({
      rotate_identity: () => {
        throw new WrongCredentialsError("rotate_identity", "Wrong password");
      },
    });
    fillRotation({ current: "bad", user: "bob", next: "j8Fk2mQ9xL4pR7tZ", confirm: "j8Fk2mQ9xL4pR7tZ" });
    await userEvent.click(screen.getByRole("button", { name: "Confirm rotation" }));
    const alert = await within(section("Rotate Identity")).findByRole("alert");
    expect(alert.textContent).toBe("Wrong password");
    expect(fieldsTiedTo(alert)).toEqual(["Current password"]);
    expect(platform.reload).not.toHaveBeenCalled();

    await userEvent.click(within(section("Rotate Identity")).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByLabelText("Current password")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Rotate keypair" }));
    expect(screen.getByLabelText<HTMLInputElement>("New username").value).toBe("bob");
  });
});

describe("reset", () => {
  it("asks in the dialog, can be cancelled, and reloads after the reset", async () => {
    const { bridge, platform } = await openSettings({ reset_identity: null });
    await userEvent.click(screen.getByRole("button", { name: "Reset identity" }));
    const dialog = screen.getByRole("alertdialog", { name: "Reset identity?" });
    expect(
      within(dialog).getByText(
        "Delete your identity and return to setup. You can re-enter the same username and password to get the same keypair back.",
      ),
    ).toBeTruthy();
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(bridge.commands()).not.toContain("reset_identity");

    await userEvent.click(screen.getByRole("button", { name: "Reset identity" }));
    await userEvent.click(screen.getByRole("button", { name: "Confirm reset" }));
    await waitFor(() => expect(platform.reload).toHaveBeenCalledTimes(1));
    expect(bridge.commands()).toContain("reset_identity");
  });

  it("keeps a failure in the dialog and does not reload", async () => {
    const { platform } = await openSettings({
      reset_identity: () => {
        throw new CommandError("reset_identity", "poisoned lock: another task failed inside");
      },
    });
    await userEvent.click(screen.getByRole("button", { name: "Reset identity" }));
    await userEvent.click(screen.getByRole("button", { name: "Confirm reset" }));
    const dialog = await screen.findByRole("alertdialog");
    expect((await within(dialog).findByRole("alert")).textContent).toBe("poisoned lock: another task failed inside");
    expect(platform.reload).not.toHaveBeenCalled();
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  });
});

describe("theme", () => {
  const choice = (name: string) => within(section("Theme")).getByRole<HTMLInputElement>("radio", { name });
  const dark = () => document.documentElement.classList.contains("dark");

  it("follows the system on a new install, and stores and applies each choice", async () => {
    const { platform } = await openSettings();
    // The test's page says nothing of the system's appearance: following it shows dark.
    expect(choice("Follow the system").checked).toBe(true);
    expect(dark()).toBe(true);
    await userEvent.click(choice("Light"));
    expect([platform.prefs.get(THEME_KEY), dark(), choice("Light").checked]).toEqual(["light", false, true]);
    await userEvent.click(choice("Dark"));
    expect([platform.prefs.get(THEME_KEY), dark(), choice("Dark").checked]).toEqual(["dark", true, true]);
    await userEvent.click(choice("Follow the system"));
    expect([platform.prefs.get(THEME_KEY), dark(), choice("Light").checked]).toEqual(["system", true, false]);
  });
});

describe("discovery, notifications and clearing", () => {
  it("lists the discovery nodes", async () => {
    await openSettings();
    await waitFor(() => within(section("Discovery Nodes")).getByText("wss://relay.test.invalid"));
  });

  it("lists relays peers suggested apart, and adds or dismisses each only on the user's word", async () => {
    const bridge = new FakeBridge({ ...UNLOCKED });
    const { platform } = renderApp(bridge);
    platform.prefs.set("tarnwick:suggested-servers", JSON.stringify(["wss://a.example", "wss://b.example"]));
    await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
    const nodes = () => within(section("Discovery Nodes"));
    await waitFor(() => nodes().getByText("Suggested by peers"));
    expect(
      nodes()
        .queryAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["wss://relay.test.invalid", "wss://a.exampleAddDismiss", "wss://b.exampleAddDismiss"]);
    await userEvent.click(nodes().getByRole("button", { name: "Add wss://a.example" }));
    await userEvent.click(nodes().getByRole("button", { name: "Dismiss wss://b.example" }));
    expect(JSON.parse(platform.prefs.get("tarnwick:known-servers")!)).toEqual(["wss://a.example"]);
    expect(nodes().queryByText("Suggested by peers")).toBeNull();
    expect(
      nodes()
        .queryAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["wss://relay.test.invalid", "wss://a.example"]);
  });

  it.each([
    ["Notifications", "Desktop notifications", "tarnwick:notifications"],
    ["Notifications", "Notification sounds", "tarnwick:sounds"],
    ["Privacy", "Send read receipts", "tarnwick:read-receipts"],
    ["Privacy", "Send typing indicators", "tarnwick:typing-indicators"],
  ])("%s: %s starts on and is remembered off", async (name, label, key) => {
    const { platform } = await openSettings();
    const box = within(section(name)).getByLabelText<HTMLInputElement>(label);
    expect(box.checked).toBe(true);
    await userEvent.click(box);
    expect(box.checked).toBe(false);
    expect(platform.prefs.get(key)).toBe("false");
  });

  it("clears known keys only once confirmed, and shows a failure", async () => {
    const { bridge } = await openSettings({
      db_clear_known_keys: () => {
        throw new Error("disk full");
      },
    });
    const zone = section("Danger Zone");
    await userEvent.click(within(zone).getByRole("button", { name: "Delete all known keys" }));
    const dialog = screen.getByRole("alertdialog", { name: "Forget all known keys?" });
    expect(dialog.textContent).not.toMatch(/TOFU|pinned/);
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(bridge.commands()).not.toContain("db_clear_known_keys");
    await userEvent.click(within(zone).getByRole("button", { name: "Delete all known keys" }));
    await userEvent.click(screen.getByRole("button", { name: "Forget all keys" }));
    const again = screen.getByRole("alertdialog");
    await waitFor(() => expect(within(again).getByRole("alert").textContent).toContain("disk full"));
  });

  it("deletes all messages once confirmed", async () => {
    const { bridge } = await openSettings({ db_clear_messages: null, db_clear_deleted_messages: null });
    const clear = await waitFor(() => section("Clear Messages"));
    await userEvent.click(within(clear).getByRole("button", { name: "Delete all messages" }));
    const dialog = screen.getByRole("alertdialog", { name: "Delete all messages?" });
    within(dialog).getByText(/Permanently delete all chat history/);
    await userEvent.click(within(dialog).getByRole("button", { name: "Delete all messages" }));
    await waitFor(() => expect(bridge.commands()).toContain("db_clear_messages"));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  });
});

describe("your link", () => {
  it("shows the link others paste to write to you, its QR code drawn in the page, and copies it", async () => {
    const { platform } = await openSettings();
    const own = UNLOCKED.get_identity_info.public_key;
    const link = within(section("Your link")).getByTestId("peer-link").textContent;
    expect(link).toBe(`tarnwick:peer/${own}?name=alice`);
    expect(parsePeerInput(link ?? "")).toEqual({ kind: "peer", peerId: own, name: "alice" });

    const qr = within(section("Your link")).getByRole("img", { name: "QR code of your link" });
    const { size, path } = qrPath(link ?? "");
    // A QR code's three finder squares: dark corners top left, top right and bottom left.
    for (const corner of ["M0 0h1", `M${size - 1} 0h1`, `M0 ${size - 1}h1`]) expect(path).toContain(corner);
    expect(qr.querySelector("path")?.getAttribute("d")).toBe(path);
    expect(qr.querySelector("image, foreignObject")).toBeNull();

    await userEvent.click(within(section("Your link")).getByRole("button", { name: "Copy link" }));
    // eslint-disable-next-line @typescript-eslint/unbound-method -- expect() only reads the mock's calls
    expect(platform.clipboard.writeText).toHaveBeenCalledWith(link);
    expect(within(section("Your link")).getByRole("button", { name: "Copied" })).toBeTruthy();
  });
});
