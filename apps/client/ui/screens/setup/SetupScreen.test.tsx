// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { InvalidArgumentError, NewIdentityError } from "../../engine/core/errors";
import type { HealthFetch } from "../platform-context";
import { deferred, FakeBridge } from "../../engine/testing/fake-bridge";
import { pendingFetch, RELAY_URL, renderApp, UNLOCKED } from "../testing/render";

afterEach(cleanup);

const STRONG = "correct horse battery staple";

function answer(body: unknown, status = 200): HealthFetch {
  return () => Promise.resolve({ ok: status >= 200 && status < 300, status, json: () => Promise.resolve(body) });
}

async function openForm(bridge = new FakeBridge(), fetch: HealthFetch = pendingFetch) {
  const view = renderApp(bridge, { initialEntry: "/setup", platform: { fetch } });
  await userEvent.click(screen.getByRole("button", { name: "Enter" }));
  return { ...view, bridge };
}

function fields() {
  return {
    username: screen.getByLabelText<HTMLInputElement>("Username"),
    displayName: screen.getByLabelText<HTMLInputElement>("Display name"),
    password: screen.getByLabelText<HTMLInputElement>("Password"),
    confirm: screen.getByLabelText<HTMLInputElement>("Confirm password"),
    create: screen.getByRole<HTMLButtonElement>("button", { name: /Create Identity|Deriving identity/ }),
  };
}

function fill(values: { username?: string; displayName?: string; password?: string; confirm?: string }) {
  const f = fields();
  if (values.username !== undefined) fireEvent.change(f.username, { target: { value: values.username } });
  if (values.displayName !== undefined) fireEvent.change(f.displayName, { target: { value: values.displayName } });
  if (values.password !== undefined) fireEvent.change(f.password, { target: { value: values.password } });
  if (values.confirm !== undefined) fireEvent.change(f.confirm, { target: { value: values.confirm } });
}

describe("setup screen", () => {
  it("shows the landing page first, then the form", async () => {
    renderApp(new FakeBridge(), { initialEntry: "/setup" });
    expect(screen.getByRole("heading", { name: "tarnwick" })).toBeTruthy();
    expect(screen.getByText("Peer to peer comms system")).toBeTruthy();
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "End-to-end encrypted messaging",
      "Direct peer-to-peer — no servers store your data",
      "Your username + password generate your cryptographic identity",
      "Same credentials = same identity on any device",
    ]);
    await userEvent.click(screen.getByRole("button", { name: "Enter" }));
    expect(fields().username).toBeTruthy();
    expect(
      screen.getByText(
        "Your username and password derive your keypair. Remember them to recover your identity on any device.",
      ),
    ).toBeTruthy();
  });

  it("shows the hint with the count still needed only while the password has 1 to 7 characters", async () => {
    await openForm();
    const hint = (n: number) => `Password must be at least 8 characters (${n} more needed)`;
    fill({ password: "a" });
    expect(screen.getByText(hint(7))).toBeTruthy();
    fill({ password: "1234567" });
    expect(screen.getByText(hint(1))).toBeTruthy();
    fill({ password: "12345678" });
    expect(screen.queryByText(/more needed/)).toBeNull();
    fill({ password: "" });
    expect(screen.queryByText(/more needed/)).toBeNull();
  });

  it.each([
    ["everything empty", {}, true],
    ["blank username", { username: "   ", password: STRONG, confirm: STRONG }, true],
    ["7-character password", { username: "alice", password: "1234567", confirm: "1234567" }, true],
    ["passwords differ", { username: "alice", password: STRONG, confirm: STRONG + "!" }, true],
    // Pressing is how a weak password's reason gets shown.
    ["a weak password", { username: "alice", password: "12345678", confirm: "12345678" }, false],
    ["valid", { username: "alice", password: STRONG, confirm: STRONG }, false],
  ])("Create Identity with %s: disabled=%s", async (_name, values, disabled) => {
    await openForm();
    fill(values);
    expect(fields().create.disabled).toBe(disabled);
  });

  it("refuses an over-long username with a message instead of cutting it", async () => {
    const { bridge } = await openForm();
    await userEvent.type(fields().username, "x".repeat(55));
    expect(fields().username.value).toHaveLength(55);
    expect(screen.getByText("Username must be 50 characters or fewer (5 too many)")).toBeTruthy();
    fill({ password: STRONG, confirm: STRONG });
    await userEvent.click(fields().create);
    expect(screen.getByRole("alert").textContent).toBe("Username must be 50 characters or fewer");
    expect(bridge.commands()).not.toContain("setup_identity");
  });

  it.each([
    ["the start of the password being typed", STRONG, "correct", false],
    ["the whole password", STRONG, STRONG, false],
    ["a typo inside it", STRONG, "correct hors3", true],
    ["longer than the password", STRONG, STRONG + "!", true],
    ["the same length, one case differs", STRONG, STRONG.toUpperCase(), true],
  ])("a confirmation that is %s: mismatch said=%s", async (_name, password, confirm, said) => {
    await openForm();
    fill({ username: "alice", password, confirm });
    const input = fields().confirm;
    const hint = screen.queryByText("Passwords do not match");
    expect(hint !== null).toBe(said);
    expect(input.getAttribute("aria-invalid")).toBe(said ? "true" : null);
    if (hint) expect(input.getAttribute("aria-describedby")?.split(" ")).toContain(hint.id);
  });

  it.each([
    ["an over-long username", { username: "u".repeat(51) }, "username", "Username must be 50 characters or fewer"],
    [
      "an over-long display name",
      { displayName: "d".repeat(51) },
      "displayName",
      "Name must be 50 characters or fewer",
    ],
    ["a weak password", { password: "12345678", confirm: "12345678" }, "password", /^Password is too easy to guess/],
  ] as const)("%s: the error is tied to its field alone", async (_name, values, field, text) => {
    await openForm();
    fill({ username: "alice", password: STRONG, confirm: STRONG, ...values });
    await userEvent.click(fields().create);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toMatch(text);
    expect(alert.id).not.toBe("");
    const inputs = fields();
    for (const name of ["username", "displayName", "password", "confirm"] as const) {
      const described = inputs[name].getAttribute("aria-describedby")?.split(" ") ?? [];
      expect([name, described.includes(alert.id)]).toEqual([name, name === field]);
      if (name === field) expect(inputs[name].getAttribute("aria-invalid")).toBe("true");
    }
  });

  it("asks about a new identity on the core's code, not on its text", async () => {
    const bridge = new FakeBridge({
      stored_identity: { username: null, public_key: null, previous: null },
      setup_identity: () => {
        throw new InvalidArgumentError("setup_identity", "This makes a new identity");
      },
    });
    await openForm(bridge);
    fill({ username: "alice", password: STRONG, confirm: STRONG });
    await userEvent.click(fields().create);
    expect((await screen.findByRole("alert")).textContent).toBe("This makes a new identity");
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("says the credentials are the identity and the username is not shown to others", async () => {
    await openForm();
    expect(screen.getByTestId("identity-warning").textContent).toBe(
      "Your username and password are your identity: they derive its keys on any device. Anyone who guesses them becomes you, reads your conversations and writes as you. Choose a password nobody can guess.",
    );
    expect(fields().username.getAttribute("aria-describedby")).toBeTruthy();
    const note = document.getElementById(fields().username.getAttribute("aria-describedby")!);
    expect(note?.textContent).toBe("Part of your credentials, like the password. It is not shown to others.");
  });

  it.each([
    ["12345678", "less than a second", "This is a heavily used password."],
    ["password", "less than a second", "This is a heavily used password."],
    ["Tr0ub4dor&3", null, null],
  ])("refuses the weak password %j with the reason and the time to guess it", async (password, time, warning) => {
    const { bridge } = await openForm();
    fill({ username: "alice", password, confirm: password });
    await waitFor(() => expect(screen.getByTestId("password-strength").textContent).toMatch(/^Too easy to guess/));
    await userEvent.click(fields().create);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toMatch(
      /^Password is too easy to guess: someone testing guesses offline could find it in /,
    );
    if (time) expect(alert.textContent).toContain(`find it in ${time}.`);
    if (warning) expect(alert.textContent).toContain(warning);
    expect(bridge.commands()).not.toContain("setup_identity");
  });

  it("shows and hides the password, and suggests a passphrase that passes", async () => {
    const bridge = new FakeBridge({ setup_identity: null, ...UNLOCKED });
    await openForm(bridge);
    expect(fields().password.type).toBe("password");
    await userEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(fields().password.type).toBe("text");
    expect(fields().confirm.type).toBe("text");
    await userEvent.click(screen.getByRole("button", { name: "Hide password" }));
    expect(fields().password.type).toBe("password");

    await userEvent.click(screen.getByRole("button", { name: "Suggest a passphrase" }));
    const phrase = fields().password.value;
    expect(phrase.split(" ")).toHaveLength(6);
    expect(fields().confirm.value).toBe(phrase);
    expect(fields().password.type).toBe("text");
    expect(screen.getByText(/Write this passphrase down/)).toBeTruthy();
    await waitFor(() =>
      expect(screen.getByTestId("password-strength").textContent).toBe("Strong: guessing it would take centuries."),
    );
    fill({ username: "alice" });
    await userEvent.click(fields().create);
    await waitFor(() => expect(bridge.argsOf("setup_identity")?.password).toBe(phrase));
  });

  it("sends the trimmed username, the separate display name (empty unless typed) and the password untouched", async () => {
    const bridge = new FakeBridge({ setup_identity: null, ...UNLOCKED });
    await openForm(bridge);
    expect(fields().displayName.value).toBe("");
    const name = "z".repeat(50);
    const password = ` ${STRONG} `;
    fill({ username: `  ${name}  `, password, confirm: password });
    await userEvent.click(fields().create);
    await waitFor(() => expect(bridge.argsOf("setup_identity")).toEqual({ username: name, password, displayName: "" }));
    await waitFor(() => expect(bridge.commands()).toContain("is_unlocked"));

    cleanup();
    const second = new FakeBridge({ setup_identity: null, ...UNLOCKED });
    await openForm(second);
    fill({ username: "alice", displayName: "  Alice L.  ", password: STRONG, confirm: STRONG });
    await userEvent.click(fields().create);
    await waitFor(() => expect(second.argsOf("setup_identity")?.displayName).toBe("Alice L."));
  });

  it("is busy while the identity is derived, then shows the core's error and keeps the fields", async () => {
    const pending = deferred();
    const bridge = new FakeBridge({ setup_identity: () => pending.promise });
    await openForm(bridge);
    fill({ username: "alice", password: STRONG, confirm: STRONG });
    await userEvent.click(fields().create);
    await waitFor(() => expect(bridge.commands()).toContain("setup_identity"));
    expect(fields().create.textContent).toBe("Deriving identity...");
    expect(fields().create.disabled).toBe(true);

    // eslint-disable-next-line @typescript-eslint/require-await -- act() stays open for the updates this answer causes only with an async callback
    await act(async () => pending.reject("argon2 derive failed: out of memory"));
    expect(screen.getByRole("alert").textContent).toBe("argon2 derive failed: out of memory");
    expect(fields().create.textContent).toBe("Create Identity");
    expect(fields().username.value).toBe("alice");
  });

  it("where an identity lived before, names it and asks before making a new one", async () => {
    const key = "ab".repeat(24) + "0123456789abcdef";
    const bridge = new FakeBridge({
      stored_identity: { username: null, public_key: null, previous: { username: "alice", public_key: key } },
      setup_identity: (args: Record<string, unknown>) => {
        if (args.newIdentity !== true) throw new NewIdentityError("setup_identity", "This makes a new identity");
        return null;
      },
      ...UNLOCKED,
    });
    await openForm(bridge);
    await waitFor(() =>
      expect(screen.getByTestId("previous-identity").textContent).toContain("alice (0123 4567 89ab cdef)"),
    );
    fill({ username: "alice", password: STRONG, confirm: STRONG });
    await userEvent.click(fields().create);
    const ask = await screen.findByRole("alertdialog", { name: "This makes a new identity" });
    expect(ask.textContent).toContain("do not derive alice (0123 4567 89ab cdef)");
    expect(bridge.commands()).not.toContain("is_unlocked");
    await userEvent.click(screen.getByRole("button", { name: "Create a new identity" }));
    await waitFor(() => expect(bridge.argsOf("setup_identity")?.newIdentity).toBe(true));
    await waitFor(() => expect(bridge.commands()).toContain("is_unlocked"));
  });
});

describe("relay health line", () => {
  const status = () => screen.getByTestId("relay-status").textContent;

  it.each([
    [{ nodes: 3, peers: 12 }, "3 nodes, 12 peers online"],
    [{ peers: 1 }, "1 node, 1 peer online"],
    [{}, "1 node, 0 peers online"],
  ])("answer %j reads %j", async (body, text) => {
    await openForm(new FakeBridge(), answer(body));
    await waitFor(() => expect(status()).toBe(text));
  });

  it("asks the default relay's health address", () => {
    const fetch = vi.fn(answer({}));
    renderApp(new FakeBridge(), { initialEntry: "/setup", platform: { fetch } });
    expect(fetch).toHaveBeenCalledWith(RELAY_URL.replace("wss://", "https://") + "/health", expect.anything());
  });

  it("reads connecting... while waiting", async () => {
    await openForm();
    expect(status()).toBe("connecting...");
  });

  it.each<[string, HealthFetch]>([
    ["a network failure", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["an HTTP error", answer({ nodes: 1 }, 503)],
    [
      "a body that is not JSON",
      () => Promise.resolve({ ok: true, status: 200, json: () => Promise.reject(new SyntaxError("bad")) }),
    ],
  ])("reads offline after %s and logs it", async (_name, fetch) => {
    const { logLines } = await openForm(new FakeBridge(), fetch);
    await waitFor(() => expect(status()).toBe("offline"));
    expect(
      logLines.some(
        (l) => l.level === "warn" && l.values[0] === "[discovery]" && l.values[1] === "Health check failed",
      ),
    ).toBe(true);
  });

  it("ignores an answer that arrives after the screen is gone", async () => {
    const late = deferred<Awaited<ReturnType<HealthFetch>>>();
    let signal: AbortSignal | undefined;
    const fetch: HealthFetch = (_url, init) => {
      signal = init?.signal;
      return late.promise;
    };
    const { unmount, logLines } = renderApp(new FakeBridge(), { initialEntry: "/setup", platform: { fetch } });
    unmount();
    expect(signal?.aborted).toBe(true);
    // eslint-disable-next-line @typescript-eslint/require-await -- act() stays open for the updates this answer causes only with an async callback
    await act(async () => late.reject(new Error("aborted")));
    expect(logLines).toEqual([]);
  });
});
