/** What the conversation view asks the search worker: copies of ids and bodies, never records. */
export interface SearchRequest {
  seq: number;
  /** Trimmed and lower-cased by the asker. */
  query: string;
  items: readonly { id: string; body: string }[];
}

export interface SearchAnswer {
  seq: number;
  ids: string[];
}

/** The ids whose lower-cased body contains the query; a blank query matches nothing. */
export function answerSearch(request: SearchRequest): SearchAnswer {
  const { seq, query, items } = request;
  if (query.trim() === "") return { seq, ids: [] };
  const ids: string[] = [];
  for (const item of items) if (item.body.toLowerCase().includes(query)) ids.push(item.id);
  return { seq, ids };
}
