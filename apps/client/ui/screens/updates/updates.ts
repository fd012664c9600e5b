import { ChangeNotifier } from "../../engine/change-notifier";
import type { CommandBridge } from "../../engine/core/bridge";
import type { Logger } from "../../engine/core/logger";
import type { TimerHandle, Timers } from "../../engine/core/timers";

/** A newer release the feed offers. */
export interface UpdateInfo {
  version: string;
  notes?: string;
  date?: string;
}

/** The host's updater and process control. */
export interface HostUpdater {
  /** The newer release, or null when the program is up to date. */
  check(): Promise<UpdateInfo | null>;
  /** Downloads, verifies and installs the feed's release over the program file. */
  install(): Promise<void>;
  /** Ends the program and starts the installed one. */
  relaunch(): Promise<void>;
}

export function hostUpdater(bridge: CommandBridge): HostUpdater {
  return {
    async check() {
      const found = await bridge.call("plugin:updater.check");
      if (found === null || found === undefined) return null;
      const info = found as Partial<UpdateInfo>;
      if (typeof info.version !== "string" || info.version === "")
        throw new Error("update check failed: no version in the answer");
      return { version: info.version, notes: info.notes, date: info.date };
    },
    async install() {
      await bridge.call("plugin:updater.install");
    },
    async relaunch() {
      await bridge.call("plugin:process.relaunch");
    },
  };
}

export const UPDATE_CHECK_INTERVAL_MS = 300_000;
/** How long a relaunch waits for store writes already issued before it goes ahead. */
export const WRITE_WAIT_MS = 10_000;

/** What must not be cut short by a relaunch. */
export type Blocker = "call" | "transfer";

/** What is going on that a relaunch would break. */
export interface ActivityProbe {
  /** Activities a relaunch would cut short (the user is asked, or the relaunch waits). */
  blockers(): Blocker[];
  /** Resolves once the store writes already issued have finished (or after a bounded wait). */
  finishWrites(): Promise<void>;
  /** Calls back whenever `blockers()` may have changed. */
  subscribe(callback: () => void): () => void;
}

export const IDLE_PROBE: ActivityProbe = {
  blockers: () => [],
  finishWrites: async () => {},
  subscribe: () => () => {},
};

/**
 * The installer's states.
 * - idle: nothing installed in this run.
 * - installing: the host downloads, verifies and installs the release.
 * - waiting: installed; the relaunch waits until calls and transfers end (or "Restart now").
 * - restarting: finishing the store writes, then relaunching.
 */
export type InstallPhase = "idle" | "installing" | "waiting" | "restarting";

export interface InstallState {
  phase: InstallPhase;
  blockers: Blocker[];
}

/** The line shown while an installed update waits for `blockers` to end. */
export function waitingText(blockers: readonly Blocker[]): string {
  const call = blockers.includes("call");
  const transfer = blockers.includes("transfer");
  const what =
    call && transfer ? "the call and the file transfers end" : call ? "the call ends" : "the file transfers finish";
  return `Update installed. tarnwick restarts when ${what}.`;
}

/**
 * Installs an update and relaunches, one install at a time for the whole
 * window: the banner and the settings section both go through here, and a
 * second request joins the one under way. The relaunch never cuts a call or
 * a file transfer short (it waits for them, unless the person says "Restart
 * now") and always lets the store writes already issued finish first.
 */
export class UpdateInstaller {
  readonly changes = new ChangeNotifier();
  private stateValue: InstallState = { phase: "idle", blockers: [] };
  private running: Promise<void> | null = null;
  private restartRequested: (() => void) | null = null;

  constructor(
    private readonly host: HostUpdater,
    private probe: ActivityProbe = IDLE_PROBE,
  ) {}

  get state(): Readonly<InstallState> {
    return this.stateValue;
  }

  get busy(): boolean {
    return this.running !== null;
  }

  /** The session's activity, once it exists. */
  setProbe(probe: ActivityProbe): void {
    this.probe = probe;
  }

  /**
   * Installs and relaunches. Rejects with the host's error when the install
   * or the relaunch fails (the installer is idle again then).
   */
  install(): Promise<void> {
    if (this.running) return this.running;
    this.running = this.run().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  /** Relaunches without waiting for calls or transfers (store writes still finish first). */
  restartNow(): void {
    this.restartRequested?.();
  }

  private set(patch: Partial<InstallState>): void {
    this.stateValue = { ...this.stateValue, ...patch };
    this.changes.notify();
  }

  private async run(): Promise<void> {
    this.set({ phase: "installing", blockers: [] });
    try {
      await this.host.install();
      await this.untilFree();
      this.set({ phase: "restarting", blockers: [] });
      await this.probe.finishWrites();
      await this.host.relaunch();
    } catch (error) {
      this.set({ phase: "idle", blockers: [] });
      throw error;
    }
  }

  /** Resolves when nothing blocks a relaunch, or when the person asks to restart now. */
  private untilFree(): Promise<void> {
    const probe = this.probe;
    if (probe.blockers().length === 0) return Promise.resolve();
    return new Promise((resolve) => {
      let stop = () => {};
      const done = () => {
        stop();
        this.restartRequested = null;
        resolve();
      };
      this.restartRequested = done;
      const look = () => {
        const blockers = probe.blockers();
        if (blockers.length === 0) done();
        else this.set({ phase: "waiting", blockers });
      };
      stop = probe.subscribe(look);
      look();
    });
  }
}

/** The banner's shared record. */
export interface UpdateRecord {
  version: string | null;
  dismissed: boolean;
  installing: boolean;
}

/**
 * The update check behind the banner: checks now and every five minutes
 * while the main layout is shown, remembers the newest release found and
 * whether the person dismissed it.
 */
export class UpdateService {
  readonly changes = new ChangeNotifier();
  private record: UpdateRecord = { version: null, dismissed: false, installing: false };
  private handle: UpdateInfo | null = null;
  private timer: TimerHandle | null = null;

  constructor(
    private readonly host: HostUpdater,
    readonly installer: UpdateInstaller,
    private readonly timers: Timers,
    private readonly log: Logger,
  ) {}

  get state(): Readonly<UpdateRecord> {
    return this.record;
  }

  private set(patch: Partial<UpdateRecord>): void {
    this.record = { ...this.record, ...patch };
    this.changes.notify();
  }

  /** Checks now, then every five minutes; a second call while running is ignored. */
  startUpdateChecks(): void {
    if (this.timer !== null) return;
    this.timer = this.timers.setInterval(() => void this.checkForUpdate(), UPDATE_CHECK_INTERVAL_MS);
    void this.checkForUpdate();
  }

  stopUpdateChecks(): void {
    if (this.timer === null) return;
    this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  async checkForUpdate(): Promise<void> {
    let found: UpdateInfo | null;
    try {
      found = await this.host.check();
    } catch (error) {
      this.log.warn("update check failed", error);
      return;
    }
    if (!found) return;
    this.handle = found;
    const dismissed = found.version === this.record.version ? this.record.dismissed : false;
    this.log.info("update available:", found.version);
    this.set({ version: found.version, dismissed });
  }

  /** Installs the release found by the last check, through the shared installer. */
  async installUpdate(): Promise<void> {
    if (!this.handle) return;
    this.set({ installing: true });
    try {
      await this.installer.install();
    } catch (error) {
      this.log.error("update install failed:", error);
      this.set({ installing: false });
    }
  }

  dismissUpdate(): void {
    this.set({ dismissed: true });
  }
}

/**
 * The settings section's states.
 * - idle: nothing asked yet ("Check for updates").
 * - checking: a check is under way.
 * - up-to-date: the feed offers nothing newer.
 * - available: a newer `version` was found ("Download and install").
 * - downloading: checked again, then installing and relaunching through the
 *   shared installer. When the renewed check finds no newer release (it was
 *   withdrawn, or this very version was installed meanwhile) nothing is
 *   installed and the section says up-to-date.
 * - error: the failure's `text`, with "Retry".
 */
export type SectionState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "up-to-date" }
  | { kind: "available"; version: string }
  | { kind: "downloading" }
  | { kind: "error"; text: string };

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The settings section's state machine; it keeps to itself and leaves the banner's record alone. */
export class UpdateSection {
  readonly changes = new ChangeNotifier();
  private stateValue: SectionState = { kind: "idle" };

  constructor(
    private readonly host: HostUpdater,
    private readonly installer: UpdateInstaller,
  ) {
    // Opened while the banner's install runs: follow it.
    if (installer.busy) {
      this.stateValue = { kind: "downloading" };
      installer.install().catch((error: unknown) => this.set({ kind: "error", text: errorText(error) }));
    }
  }

  get state(): Readonly<SectionState> {
    return this.stateValue;
  }

  private set(state: SectionState): void {
    this.stateValue = state;
    this.changes.notify();
  }

  async check(): Promise<void> {
    this.set({ kind: "checking" });
    try {
      const found = await this.host.check();
      this.set(found ? { kind: "available", version: found.version } : { kind: "up-to-date" });
    } catch (error) {
      this.set({ kind: "error", text: errorText(error) });
    }
  }

  async downloadAndInstall(): Promise<void> {
    this.set({ kind: "downloading" });
    try {
      if (!this.installer.busy) {
        const found = await this.host.check();
        if (!found) {
          this.set({ kind: "up-to-date" });
          return;
        }
      }
      await this.installer.install();
    } catch (error) {
      this.set({ kind: "error", text: errorText(error) });
    }
  }
}
