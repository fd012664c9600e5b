import { defaultPreferences, PrefKey, type PreferenceStore } from "./preferences";

export type LogArea = "crypto" | "webrtc" | "cr-sync" | "tofu" | "db" | "file" | "auth" | "discovery" | "dev" | "app";

/** Severity ranks; a line is written when its rank is at or above the threshold. */
export enum LogLevel {
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
}

const LEVEL_NAMES: Record<string, LogLevel> = {
  debug: LogLevel.Debug,
  info: LogLevel.Info,
  warn: LogLevel.Warn,
  error: LogLevel.Error,
};

/** The console streams a logger writes to; `console` itself fits. */
export interface LogSink {
  debug(...values: unknown[]): void;
  log(...values: unknown[]): void;
  warn(...values: unknown[]): void;
  error(...values: unknown[]): void;
}

/** Reads "tarnwick:log-level"; anything absent, unknown or unreadable means debug. */
export function readLogThreshold(prefs: PreferenceStore): LogLevel {
  try {
    const raw = prefs.get(PrefKey.LogLevel);
    const level = raw !== null && Object.hasOwn(LEVEL_NAMES, raw) ? LEVEL_NAMES[raw] : undefined;
    if (level !== undefined) return level;
  } catch {
    // fall through to the default
  }
  return LogLevel.Debug;
}

/** One logger per area; each line is "[area]" followed by the logged values. */
export class Logger {
  constructor(
    readonly area: LogArea,
    private readonly threshold: () => LogLevel,
    private readonly sink: LogSink,
  ) {}

  debug(...values: unknown[]): void {
    if (this.threshold() <= LogLevel.Debug) this.sink.debug(`[${this.area}]`, ...values);
  }

  info(...values: unknown[]): void {
    if (this.threshold() <= LogLevel.Info) this.sink.log(`[${this.area}]`, ...values);
  }

  warn(...values: unknown[]): void {
    if (this.threshold() <= LogLevel.Warn) this.sink.warn(`[${this.area}]`, ...values);
  }

  error(...values: unknown[]): void {
    if (this.threshold() <= LogLevel.Error) this.sink.error(`[${this.area}]`, ...values);
  }
}

/**
 * Hands out the per-area loggers. The threshold is read from the preference
 * store once, on the first line that is logged.
 */
export class LoggerFactory {
  private threshold: LogLevel | null = null;
  private readonly loggers = new Map<LogArea, Logger>();

  constructor(
    private readonly prefs: PreferenceStore,
    private readonly sink: LogSink = console,
  ) {}

  get(area: LogArea): Logger {
    let logger = this.loggers.get(area);
    if (!logger) {
      logger = new Logger(area, () => this.level(), this.sink);
      this.loggers.set(area, logger);
    }
    return logger;
  }

  private level(): LogLevel {
    if (this.threshold === null) this.threshold = readLogThreshold(this.prefs);
    return this.threshold;
  }
}

let defaultFactory: LoggerFactory | null = null;

/** The engine-wide loggers over the default preference store and the console. */
export function defaultLoggers(): LoggerFactory {
  defaultFactory ??= new LoggerFactory(defaultPreferences());
  return defaultFactory;
}
