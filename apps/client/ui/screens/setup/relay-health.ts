import type { HealthFetch } from "../platform-context";
import { plural } from "../plural";

export type RelayStatus =
  { state: "connecting" } | { state: "online"; nodes: number; peers: number } | { state: "offline" };

/** The relay's health address: its ws/wss URL turned into http/https plus "/health". */
export function healthUrl(relayUrl: string): string {
  const http = relayUrl.replace(/^ws(s?):\/\//i, (_match, secure: string) => `http${secure ? "s" : ""}://`);
  return `${http.replace(/\/+$/, "")}/health`;
}

function count(value: unknown, absent: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : absent;
}

/** Reads a health answer; a missing node count means 1, a missing peer count 0. */
export function parseHealth(body: unknown): RelayStatus {
  if (typeof body !== "object" || body === null || Array.isArray(body)) {
    throw new TypeError("health answer is not a JSON object");
  }
  const fields = body as { nodes?: unknown; peers?: unknown };
  return { state: "online", nodes: count(fields.nodes, 1), peers: count(fields.peers, 0) };
}

/** "<n> node(s), <m> peer(s) online". */
export function onlineText(nodes: number, peers: number): string {
  return `${plural(nodes, "node")}, ${plural(peers, "peer")} online`;
}

/** One GET of the relay's health address; any failure is thrown. */
export async function fetchRelayHealth(
  fetch: HealthFetch,
  relayUrl: string,
  signal?: AbortSignal,
): Promise<RelayStatus> {
  const response = await fetch(healthUrl(relayUrl), { signal });
  if (!response.ok) throw new Error(`health check answered HTTP ${response.status}`);
  return parseHealth(await response.json());
}
