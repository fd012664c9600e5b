// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { HealthFetch } from "../platform-context";
import { deferred, FakeBridge } from "../testing/fake-bridge";
import { pendingFetch, RELAY_URL, renderApp, UNLOCKED } from "../testing/render";

afterEach(cleanup);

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
    password: screen.getByLabelText<HTMLInputElement>("Password (min 8 characters)"),
    confirm: screen.getByLabelText<HTMLInputElement>("Confirm password"),
    create: screen.getByRole<HTMLButtonElement>("button", { name: /Create Identity|Deriving identity/ }),
  };
}

function fill(values: { username?: string; password?: string; confirm?: string }) {
  const f = fields();
  if (values.username !== undefined) fireEvent.change(f.username, { target: { value: values.username } });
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
    ["blank username", { username: "   ", password: "12345678", confirm: "12345678" }, true],
    ["7-character password", { username: "alice", password: "1234567", confirm: "1234567" }, true],
    ["passwords differ", { username: "alice", password: "12345678", confirm: "12345679" }, true],
    ["valid", { username: "alice", password: "12345678", confirm: "12345678" }, false],
  ])("Create Identity with %s: disabled=%s", async (_name, values, disabled) => {
    await openForm();
    fill(values);
    expect(fields().create.disabled).toBe(disabled);
  });

  it("limits the field to 50 characters and rejects a longer name that gets through", async () => {
    const { bridge } = await openForm();
    await userEvent.type(fields().username, "x".repeat(55));
    expect(fields().username.value).toHaveLength(50);

    // A value set past the field's limit still meets the submit check.
    fill({ username: "y".repeat(51), password: "12345678", confirm: "12345678" });
    await userEvent.click(fields().create);
    expect(screen.getByRole("alert").textContent).toBe("Username must be 50 characters or fewer");
    expect(bridge.commands()).not.toContain("setup_identity");
  });

  it("sends the trimmed name as username and display name and the password untouched, then opens the gate", async () => {
    const bridge = new FakeBridge({ setup_identity: null, ...UNLOCKED });
    await openForm(bridge);
    const name = "z".repeat(50);
    fill({ username: `  ${name}  `, password: " pass word ", confirm: " pass word " });
    await userEvent.click(fields().create);
    expect(bridge.argsOf("setup_identity")).toEqual({ username: name, password: " pass word ", displayName: name });
    await waitFor(() => expect(bridge.commands()).toContain("is_unlocked"));
  });

  it("is busy while the identity is derived, then shows the core's error and keeps the fields", async () => {
    const pending = deferred();
    const bridge = new FakeBridge({ setup_identity: () => pending.promise });
    await openForm(bridge);
    fill({ username: "alice", password: "12345678", confirm: "12345678" });
    await userEvent.click(fields().create);
    expect(fields().create.textContent).toBe("Deriving identity...");
    expect(fields().create.disabled).toBe(true);

    // eslint-disable-next-line @typescript-eslint/require-await -- act() stays open for the updates this answer causes only with an async callback
    await act(async () => pending.reject("argon2 derive failed: out of memory"));
    expect(screen.getByRole("alert").textContent).toBe("argon2 derive failed: out of memory");
    expect(fields().create.textContent).toBe("Create Identity");
    expect(fields().username.value).toBe("alice");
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
