import { LoggerFactory, type LogSink } from "../core/logger";
import { MemoryPreferenceStore, type PreferenceStore } from "../core/preferences";

export interface LogLine {
  stream: "debug" | "log" | "warn" | "error";
  /** The values joined by spaces, errors by their message. */
  text: string;
  values: unknown[];
}

function show(v: unknown): string {
  if (v instanceof Error) return v.message;
  return typeof v === "string" ? v : JSON.stringify(v);
}

/** A console stand-in that keeps every line. */
export class RecordingSink implements LogSink {
  readonly lines: LogLine[] = [];

  private push(stream: LogLine["stream"], values: unknown[]) {
    this.lines.push({ stream, values, text: values.map(show).join(" ") });
  }

  debug(...v: unknown[]) {
    this.push("debug", v);
  }
  log(...v: unknown[]) {
    this.push("log", v);
  }
  warn(...v: unknown[]) {
    this.push("warn", v);
  }
  error(...v: unknown[]) {
    this.push("error", v);
  }

  texts(stream?: LogLine["stream"]): string[] {
    return this.lines.filter((l) => !stream || l.stream === stream).map((l) => l.text);
  }

  clear() {
    this.lines.length = 0;
  }
}

export function recordingLoggers(prefs: PreferenceStore = new MemoryPreferenceStore()) {
  const sink = new RecordingSink();
  return { sink, loggers: new LoggerFactory(prefs, sink) };
}
