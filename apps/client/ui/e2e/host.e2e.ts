import http from "node:http";
import { chmodSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, startHost, tempDir, type HostProcess } from "./support";

/** Asks the host to upgrade /bridge with the given headers; resolves with the HTTP status. */
function upgradeStatus(port: number, headers: Record<string, string>): Promise<number> {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1",
      port,
      path: "/bridge",
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        ...headers,
      },
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode ?? 0);
    });
    req.on("response", (res) => {
      res.resume();
      resolve(res.statusCode ?? 0);
    });
    req.on("error", reject);
    req.end();
  });
}

const GEO_ENDPOINT = "https://geo.test.invalid/json?fields=status,lat,lon";

describe("application host", () => {
  const data = tempDir();
  let host: HostProcess;
  let browser: Browser;
  let closeBrowser: () => Promise<void>;

  beforeAll(async () => {
    // A dialog stand-in that answers like zenity, without a person.
    const dialog = join(data.path, "dialog.sh");
    writeFileSync(dialog, `#!/bin/sh\nprintf '%s\\n' "/tmp/one file.txt" "/tmp/two.txt"\n`);
    chmodSync(dialog, 0o755);
    host = await startHost(
      join(data.path, "store"),
      ["--relay", "ws://127.0.0.1:9/", "--ip-geo-endpoint", GEO_ENDPOINT],
      { TARNWICK_DIALOG_PROGRAM: dialog },
    );
    ({ browser, close: closeBrowser } = await launchBrowser());
  });

  afterAll(async () => {
    await closeBrowser?.();
    const { code, stderr } = (await host?.stop()) ?? { code: 0, stderr: "" };
    expect(code).toBe(0);
    // Finalisation ran and the launch token was never written out.
    expect(stderr).not.toContain("crsql_finalize error");
    expect(stderr).not.toContain(host.token);
    data.remove();
  });

  it.each([
    ["no token", (h: HostProcess) => ({ Origin: h.origin, "Sec-WebSocket-Protocol": "tarnwick-bridge" }), 401],
    [
      "wrong token",
      (h: HostProcess) => ({ Origin: h.origin, "Sec-WebSocket-Protocol": `tarnwick-bridge, token.${"0".repeat(64)}` }),
      401,
    ],
    [
      "foreign Host",
      (h: HostProcess) => ({
        Host: `evil.example:${h.port}`,
        Origin: h.origin,
        "Sec-WebSocket-Protocol": `tarnwick-bridge, token.${h.token}`,
      }),
      403,
    ],
    [
      "foreign Origin",
      (h: HostProcess) => ({
        Origin: "http://evil.example",
        "Sec-WebSocket-Protocol": `tarnwick-bridge, token.${h.token}`,
      }),
      403,
    ],
    ["no Origin", (h: HostProcess) => ({ "Sec-WebSocket-Protocol": `tarnwick-bridge, token.${h.token}` }), 403],
    [
      "the window's own request",
      (h: HostProcess) => ({ Origin: h.origin, "Sec-WebSocket-Protocol": `tarnwick-bridge, token.${h.token}` }),
      101,
    ],
  ])("bridge access: %s", async (_name, headers, status) => {
    expect(await upgradeStatus(host.port, headers(host))).toBe(status);
  });

  it("serves the page and answers bridge calls from it, error texts intact", async () => {
    const page = await browser.newPage();
    const response = await page.goto(host.url);
    expect(response?.status()).toBe(200);
    const policy = response?.headers()["content-security-policy"] ?? "";
    expect(policy).toContain(`ws://127.0.0.1:${host.port}`);
    // The page fetches the relay's health and the IP-geolocation service.
    expect(policy).toMatch(/connect-src [^;]* http:\/\/127\.0\.0\.1:9 https:\/\/geo\.test\.invalid;/);
    expect(await page.title()).toBe("tarnwick");

    const replies = await page.evaluate(async (token) => {
      const ws = new WebSocket(`ws://${location.host}/bridge`, ["tarnwick-bridge", `token.${token}`]);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = reject;
      });
      const requests = [
        { id: 1, command: "has_identity" },
        { id: "two", command: "no_such_command", args: {} },
        { id: 3, command: "unlock_identity", args: {} },
        { id: 4, command: "plugin:app.config" },
        { id: 5, command: "plugin:dialog.open", args: { multiple: true } },
      ];
      const answers: unknown[] = [];
      const done = new Promise<void>((resolve) => {
        ws.onmessage = (event) => {
          answers.push(JSON.parse(event.data as string));
          if (answers.length === requests.length) resolve();
        };
      });
      for (const request of requests) ws.send(JSON.stringify(request));
      await done;
      ws.close();
      return answers;
    }, host.token);

    const byId = new Map((replies as { id: unknown }[]).map((r) => [r.id, r]));
    // The text as the core always gave it, with the kind of failure beside it.
    expect(byId.get("two")).toEqual({ id: "two", error: "command no_such_command not found", code: "not_found" });
    expect(byId.get(3)).toEqual({
      id: 3,
      error: "command unlock_identity missing required key password",
      code: "invalid_argument",
    });
    expect(byId.get(4)).toEqual({
      id: 4,
      result: {
        productName: "tarnwick",
        version: "0.4.4",
        defaultRelay: "ws://127.0.0.1:9/",
        ipGeoEndpoint: GEO_ENDPOINT,
      },
    });
    expect(byId.get(5)).toEqual({ id: 5, result: ["/tmp/one file.txt", "/tmp/two.txt"] });
    const identity = byId.get(1) as { result?: unknown; error?: string };
    expect(identity.error ?? typeof identity.result).not.toBe(undefined);
    await page.close();
  });

  it("lets the page show desktop notifications once the person allows them", async () => {
    // The page's origin is a secure context, which the Notification API needs.
    const context = await browser.newContext();
    await context.grantPermissions(["notifications"], { origin: host.origin });
    const page = await context.newPage();
    await page.goto(host.url);
    const outcome = await page.evaluate(() => {
      if (!isSecureContext || typeof Notification !== "function") return "no notification API";
      new Notification("tarnwick", { body: "hello" });
      return Notification.permission;
    });
    expect(outcome).toBe("granted");
    await context.close();
  });

  it("refuses the bridge to a page of another origin", async () => {
    const page = await browser.newPage();
    await page.goto("about:blank");
    const opened = await page.evaluate(
      ({ port, token }) =>
        new Promise<boolean>((resolve) => {
          const ws = new WebSocket(`ws://127.0.0.1:${port}/bridge`, ["tarnwick-bridge", `token.${token}`]);
          ws.onopen = () => resolve(true);
          ws.onerror = () => resolve(false);
        }),
      { port: host.port, token: host.token },
    );
    expect(opened).toBe(false);
    await page.close();
  });
});
