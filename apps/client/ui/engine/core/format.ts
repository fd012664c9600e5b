/** The short form of a peer or group id used in log texts: "<first 8>...". */
export function short8(id: string): string {
  return `${id.slice(0, 8)}...`;
}

/** The first 8 characters of an id, without the ellipsis. */
export function first8(id: string): string {
  return id.slice(0, 8);
}
