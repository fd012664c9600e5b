import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { realTimers } from "../../engine/core/timers";
import { recordingLoggers } from "../../engine/testing/log-recorder";
import {
  UPDATE_CHECK_INTERVAL_MS,
  UpdateInstaller,
  UpdateSection,
  UpdateService,
  waitingText,
  type ActivityProbe,
  type Blocker,
  type HostUpdater,
  type UpdateInfo,
} from "./updates";
import { at } from "../../engine/testing/at";

/** The host's updater, scripted: what each check finds and how install and relaunch end. */
function fakeUpdater(found: Array<UpdateInfo | null | Error>, install: Error | null = null) {
  const calls: string[] = [];
  let installed: () => void = () => {};
  let holdInstall = false;
  const host: HostUpdater = {
    check() {
      calls.push("check");
      const next = found.length > 1 ? found.shift()! : at(found, 0);
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
    },
    async install() {
      calls.push("install");
      if (holdInstall) await new Promise<void>((r) => (installed = r));
      if (install) throw install;
    },
    relaunch() {
      calls.push("relaunch");
      return Promise.resolve();
    },
  };
  return {
    host,
    calls,
    hold: () => (holdInstall = true),
    release: () => installed(),
  };
}

/** A session whose call and transfers the test starts and ends. */
function fakeActivity() {
  let blockers: Blocker[] = [];
  const listeners = new Set<() => void>();
  let writesDone: () => void = () => {};
  let holdWrites = false;
  const probe: ActivityProbe = {
    blockers: () => blockers,
    finishWrites: () => (holdWrites ? new Promise((r) => (writesDone = r)) : Promise.resolve()),
    subscribe: (cb) => (listeners.add(cb), () => listeners.delete(cb)),
  };
  return {
    probe,
    set: (b: Blocker[]) => {
      blockers = b;
      for (const l of [...listeners]) l();
    },
    holdWrites: () => (holdWrites = true),
    writesDone: () => writesDone(),
    listeners,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const V2 = { version: "0.5.0", notes: "Faster.", date: "2026-12-01T00:00:00Z" };

describe("settings updates section", () => {
  it.each([
    ["no update", [null], null, ["check"], { kind: "up-to-date" }],
    [
      "check fails",
      [new Error("update check failed: feed unreachable")],
      null,
      ["check"],
      { kind: "error", text: "update check failed: feed unreachable" },
    ],
    ["update found", [V2], null, ["check"], { kind: "available", version: "0.5.0" }],
  ] as const)("check: %s", async (_name, found, install, calls, state) => {
    const fake = fakeUpdater([...found], install);
    const section = new UpdateSection(fake.host, new UpdateInstaller(fake.host));
    expect(section.state).toEqual({ kind: "idle" });
    const checked = section.check();
    expect(section.state).toEqual({ kind: "checking" });
    await checked;
    expect(section.state).toEqual(state);
    expect(fake.calls).toEqual(calls);
  });

  it.each([
    [
      "download failure",
      [V2],
      new Error("update download failed: 404"),
      ["check", "check", "install"],
      { kind: "error", text: "update download failed: 404" },
    ],
    [
      "install failure",
      [V2],
      new Error("update refused: signature verification failed"),
      ["check", "check", "install"],
      { kind: "error", text: "update refused: signature verification failed" },
    ],
    [
      "renewed check fails",
      [V2, new Error("update check failed: timeout")],
      null,
      ["check", "check"],
      { kind: "error", text: "update check failed: timeout" },
    ],
    // The release was withdrawn between the two checks: nothing is installed.
    ["renewed check finds none", [V2, null], null, ["check", "check"], { kind: "up-to-date" }],
    ["relaunch", [V2], null, ["check", "check", "install", "relaunch"], { kind: "downloading" }],
  ] as const)("download and install: %s", async (_name, found, install, calls, state) => {
    const fake = fakeUpdater([...found], install);
    const section = new UpdateSection(fake.host, new UpdateInstaller(fake.host));
    await section.check();
    const done = section.downloadAndInstall();
    expect(section.state).toEqual({ kind: "downloading" });
    await done;
    expect(section.state).toEqual(state);
    expect(fake.calls).toEqual(calls);
  });

  it("retry after an error checks again", async () => {
    const fake = fakeUpdater([new Error("offline"), V2]);
    const section = new UpdateSection(fake.host, new UpdateInstaller(fake.host));
    await section.check();
    expect(section.state).toEqual({ kind: "error", text: "offline" });
    await section.check();
    expect(section.state).toEqual({ kind: "available", version: "0.5.0" });
  });
});

describe("one install at a time, never in the middle of a call or transfer", () => {
  it("banner and settings share one install", async () => {
    const fake = fakeUpdater([V2]);
    fake.hold();
    const installer = new UpdateInstaller(fake.host);
    const service = new UpdateService(fake.host, installer, realTimers, recordingLoggers().loggers.get("app"));
    await service.checkForUpdate();
    const fromBanner = service.installUpdate();
    await settle();
    expect(service.state.installing).toBe(true);
    // Settings opened meanwhile follows the same install instead of starting one.
    const section = new UpdateSection(fake.host, installer);
    expect(section.state).toEqual({ kind: "downloading" });
    const fromSettings = section.downloadAndInstall();
    fake.release();
    await Promise.all([fromBanner, fromSettings]);
    expect(fake.calls).toEqual(["check", "install", "relaunch"]);
  });

  it("waits for a call and a transfer to end, lets pending writes finish, then relaunches", async () => {
    const fake = fakeUpdater([V2]);
    const activity = fakeActivity();
    const installer = new UpdateInstaller(fake.host, activity.probe);
    activity.set(["call", "transfer"]);
    const done = installer.install();
    await settle();
    expect(installer.state).toEqual({ phase: "waiting", blockers: ["call", "transfer"] });
    expect(waitingText(installer.state.blockers)).toBe(
      "Update installed. tarnwick restarts when the call and the file transfers end.",
    );
    activity.set(["transfer"]);
    expect(installer.state.blockers).toEqual(["transfer"]);
    activity.holdWrites();
    activity.set([]);
    await settle();
    expect(installer.state.phase).toBe("restarting");
    expect(fake.calls).toEqual(["install"]);
    activity.writesDone();
    await done;
    expect(fake.calls).toEqual(["install", "relaunch"]);
    expect(activity.listeners.size).toBe(0);
  });

  it("'Restart now' relaunches during a call", async () => {
    const fake = fakeUpdater([V2]);
    const activity = fakeActivity();
    const installer = new UpdateInstaller(fake.host, activity.probe);
    activity.set(["call"]);
    const done = installer.install();
    await settle();
    expect(installer.state.phase).toBe("waiting");
    installer.restartNow();
    await done;
    expect(fake.calls).toEqual(["install", "relaunch"]);
  });

  it("a failed install leaves the installer idle and the banner offering the update again", async () => {
    const fake = fakeUpdater([V2], new Error("update install failed: read-only file system"));
    const { loggers, sink } = recordingLoggers();
    const service = new UpdateService(fake.host, new UpdateInstaller(fake.host), realTimers, loggers.get("app"));
    await service.checkForUpdate();
    await service.installUpdate();
    expect(service.state).toEqual({ version: "0.5.0", dismissed: false, installing: false });
    expect(service.installer.state.phase).toBe("idle");
    expect(sink.texts("error")).toEqual(["[app] update install failed: update install failed: read-only file system"]);
  });
});

describe("banner update checks", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks at start and every five minutes; a dismissed version stays hidden, a newer one shows again", async () => {
    const fake = fakeUpdater([null, V2, V2, { version: "0.6.0" }]);
    const { loggers, sink } = recordingLoggers();
    const service = new UpdateService(fake.host, new UpdateInstaller(fake.host), realTimers, loggers.get("app"));
    service.startUpdateChecks();
    service.startUpdateChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.calls).toEqual(["check"]);
    expect(service.state.version).toBeNull();

    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(service.state).toEqual({ version: "0.5.0", dismissed: false, installing: false });
    service.dismissUpdate();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(service.state.dismissed).toBe(true);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(service.state).toEqual({ version: "0.6.0", dismissed: false, installing: false });
    expect(sink.texts("log")).toContain("[app] update available: 0.6.0");

    service.stopUpdateChecks();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS * 3);
    expect(fake.calls).toHaveLength(4);
  });

  it("a failed check is logged and changes nothing", async () => {
    const fake = fakeUpdater([V2, new Error("offline")]);
    const { loggers, sink } = recordingLoggers();
    const service = new UpdateService(fake.host, new UpdateInstaller(fake.host), realTimers, loggers.get("app"));
    await service.checkForUpdate();
    await service.checkForUpdate();
    expect(service.state.version).toBe("0.5.0");
    expect(sink.texts("warn")).toEqual(["[app] update check failed offline"]);
  });

  it("without a found release, installing does nothing", async () => {
    const fake = fakeUpdater([null]);
    const service = new UpdateService(
      fake.host,
      new UpdateInstaller(fake.host),
      realTimers,
      recordingLoggers().loggers.get("app"),
    );
    await service.installUpdate();
    expect(fake.calls).toEqual([]);
  });
});
