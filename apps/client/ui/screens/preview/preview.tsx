/**
 * A page for looking at the screens without the native host: a simulated core
 * answers the identity commands. Built only by vite.preview.config.ts, never
 * part of the shipped bundle.
 *
 * Query: state=fresh|locked|locked-no-user|legacy|unlocked, theme=light|dark,
 * health=online|offline|connecting, update=available|failing (what the
 * updater finds and how its install ends).
 */
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import type { CommandBridge } from "../../engine/core/bridge";
import { CommandError, LockedError, WrongCredentialsError } from "../../engine/core/errors";
import { MemoryPreferenceStore } from "../../engine/core/preferences";
import { newUlid } from "../../engine/core/random";
import { App } from "../App";
import type { HealthFetch } from "../platform-context";
import type { HostUpdater } from "../updates/updates";
import { THEME_KEY } from "../theme";

const query = new URLSearchParams(location.search);
const state = query.get("state") ?? "fresh";

const core = {
  identity: state !== "fresh",
  unlocked: state === "unlocked",
  storedUsername: state === "locked" || state === "unlocked",
  legacy: state === "legacy",
  displayName: "alice",
  publicKey: "7c2f9a41d0e3b58c6a1f4e2d9b07c3a5e81f6d24b9c0a7e35d18f2c4b6a90e3d",
};

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// A stored conversation with bob (who is offline: the preview has no relay),
// listed under "recent" and opened from there.
const BOB = "b0b5".repeat(16);
const day = 86_400_000;
const sample: [number, string, string][] = [
  [-2 * day, BOB, "Did the **relay** come back up? The map showed it *offline* all evening."],
  [-2 * day + 60_000, core.publicKey, "Yes — restarted it. Notes: https://example.com/ops/relay-notes."],
  [-day, BOB, "Here is the config I used:\n```toml\n[relay]\nport = 8443\n```"],
  [-day + 120_000, core.publicKey, "Thanks! `port` looks right. ~~8080~~ is gone for good."],
  [-5 * 60_000, BOB, "<img src=x onerror=alert(1)> names and bodies are only ever text"],
  [-60_000, core.publicKey, "Good. Shall we compare safety numbers tomorrow?"],
];
const messages = sample.map(([offset, from, body], i) => ({
  id: newUlid(Date.now() + offset, (n) => crypto.getRandomValues(new Uint8Array(n))),
  senderPeerId: from,
  senderName: from === BOB ? "bob" : "alice",
  recipientPeerId: from === BOB ? core.publicKey : BOB,
  body,
  timestamp: Date.now() + offset,
  encrypted: false,
  messageType: "text",
  replyTo: i === 3 ? undefined : "",
  edited: i === 3,
  editedAt: i === 3 ? Date.now() - day + 200_000 : 0,
  deliveryStatus: from === BOB ? 0 : 3,
}));

const bridge: CommandBridge = {
  async call(command, args = {}) {
    const a = args as Record<string, string | null>;
    switch (command) {
      case "has_identity":
        return core.identity;
      case "has_stored_username":
        return core.storedUsername;
      case "needs_migration":
        return core.legacy;
      case "is_unlocked":
        return core.unlocked;
      case "setup_identity":
        await wait(1200);
        Object.assign(core, { identity: true, unlocked: true, storedUsername: true, displayName: a.displayName });
        return null;
      case "unlock_identity":
      case "migrate_identity":
        await wait(900);
        if (a.password !== "password") throw new WrongCredentialsError(command, "Wrong password");
        Object.assign(core, { unlocked: true, legacy: false });
        return null;
      case "get_identity_info":
        return { public_key: core.publicKey, fingerprint: core.publicKey.slice(-6), display_name: core.displayName };
      case "update_display_name":
        await wait(300);
        core.displayName = a.displayName ?? "";
        return null;
      case "db_get_all_messages":
        return messages;
      case "db_get_all_reactions":
        return messages.slice(1, 2).map((m) => ({ messageId: m.id, emoji: "👍", peerId: BOB }));
      case "db_get_deleted_message_ids":
        return [];
      case "db_prune_deleted_ids":
        return 0;
      case "rotate_identity":
        await wait(1500);
        throw new WrongCredentialsError(command, "Wrong password");
      case "reset_identity":
        throw new LockedError(command, "poisoned lock: another task failed inside");
      default:
        throw new CommandError(command, `unknown command ${command}`);
    }
  },
};

const health = query.get("health") ?? "online";
const fetch: HealthFetch = async () => {
  if (health === "connecting") return new Promise(() => {});
  if (health === "offline") throw new TypeError("Failed to fetch");
  return { ok: true, status: 200, json: () => Promise.resolve({ nodes: 3, peers: 14 }) };
};

// The updater: with update=available a newer release that installs after a
// moment and "relaunches" by reloading; with update=failing one whose
// signature is refused; otherwise nothing newer.
const update = query.get("update");
const updater = (): HostUpdater => ({
  check: () => Promise.resolve(update ? { version: "0.5.0", notes: "Preview release." } : null),
  install: async () => {
    await wait(1500);
    if (update === "failing") throw new Error("update refused: signature verification failed");
  },
  relaunch: () => {
    location.reload();
    return Promise.resolve();
  },
});

const prefs = new MemoryPreferenceStore({ [THEME_KEY]: query.get("theme") ?? "dark" });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App
      bridge={bridge}
      platform={{ fetch, prefs, reload: () => location.reload(), updater }}
      defaultRelayUrl="wss://relay.preview.invalid"
      initialEntry={state === "legacy" ? { pathname: "/unlock", state: { migrate: true } } : "/"}
    />
  </StrictMode>,
);
