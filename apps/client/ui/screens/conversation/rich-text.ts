/**
 * The light markup of message bodies, parsed into plain data. Rendering makes
 * every piece a text node (or an element holding one); nothing here is ever
 * treated as HTML.
 *
 * Code blocks (``` ... ```) come first; the rest is split into lines, and each
 * line is scanned left to right for bold, code, strike, labelled link, bare
 * link and italic, the first form matching at a position winning, with the
 * shortest inner part. Tokens do not nest.
 */

export type Inline =
  { kind: "text" | "bold" | "italic" | "code" | "strike"; text: string } | { kind: "link"; text: string; href: string };

export type Block = { kind: "code-block"; lang: string; text: string } | { kind: "lines"; lines: Inline[][] };

const FENCE = "```";
const WORD = /\w/;
/** Characters a bare URL runs over: anything but white space, angle brackets, ")" and the double quote. */
const URL_CHAR = /[^\s<>)"]/;
const TRAILING = new Set([".", ",", ";", ":", "!", "?", ")"]);

export function parseRichText(body: string): Block[] {
  const blocks: Block[] = [];
  let rest = 0;
  for (;;) {
    const open = body.indexOf(FENCE, rest);
    const close = open < 0 ? -1 : body.indexOf(FENCE, open + FENCE.length);
    if (close < 0) break;
    pushLines(blocks, body.slice(rest, open));
    let start = open + FENCE.length;
    let tagEnd = start;
    while (tagEnd < close && WORD.test(body.charAt(tagEnd))) tagEnd++;
    const lang = body.slice(start, tagEnd);
    start = tagEnd;
    if (body[start] === "\n" && start < close) start++;
    blocks.push({ kind: "code-block", lang, text: body.slice(start, close) });
    rest = close + FENCE.length;
  }
  pushLines(blocks, body.slice(rest));
  return blocks;
}

function pushLines(blocks: Block[], text: string): void {
  if (text === "") return;
  blocks.push({ kind: "lines", lines: text.split("\n").map(parseLine) });
}

/**
 * The next occurrence of a needle at or after a position. Positions asked
 * for only grow while a line is scanned, so each needle's search runs over
 * the line about once: a line full of openers without closers stays linear.
 */
function finder(line: string) {
  const found = new Map<string, number>();
  return (needle: string, from: number): number => {
    const last = found.get(needle);
    if (last !== undefined && (last === -1 || last >= from)) return last;
    const at = line.indexOf(needle, from);
    found.set(needle, at);
    return at;
  };
}

export function parseLine(line: string): Inline[] {
  const out: Inline[] = [];
  const next = finder(line);
  let plain = "";
  const flush = () => {
    if (plain) out.push({ kind: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < line.length) {
    const token = tokenAt(line, i, next);
    if (!token) {
      plain += line[i];
      i++;
      continue;
    }
    flush();
    out.push(token.inline);
    if (token.tail) plain = token.tail;
    i = token.end;
  }
  flush();
  return out;
}

interface Match {
  inline: Inline;
  end: number;
  /** Plain text that follows the token (a bare link's trailing punctuation). */
  tail?: string;
}

function delimited(
  line: string,
  i: number,
  marker: string,
  kind: "bold" | "code" | "strike" | "italic",
  next: (needle: string, from: number) => number,
): Match | null {
  if (!line.startsWith(marker, i)) return null;
  // The inner text holds at least one character.
  const close = next(marker, i + marker.length + 1);
  if (close < 0) return null;
  return { inline: { kind, text: line.slice(i + marker.length, close) }, end: close + marker.length };
}

function tokenAt(line: string, i: number, next: (needle: string, from: number) => number): Match | null {
  const c = line[i];
  if (c === "*") {
    const bold = delimited(line, i, "**", "bold", next);
    if (bold) return bold;
  } else if (c === "`") {
    return delimited(line, i, "`", "code", next);
  } else if (c === "~") {
    return delimited(line, i, "~~", "strike", next);
  } else if (c === "[") {
    return labelledLink(line, i, next);
  } else if (c === "h") {
    return bareLink(line, i);
  }
  if (c === "*") return delimited(line, i, "*", "italic", next);
  return null;
}

function isWebUrlStart(line: string, i: number): number {
  if (line.startsWith("https://", i)) return 8;
  if (line.startsWith("http://", i)) return 7;
  return 0;
}

function labelledLink(line: string, i: number, next: (needle: string, from: number) => number): Match | null {
  const closeBracket = next("]", i + 1);
  if (closeBracket <= i + 1) return null; // none, or an empty label
  if (line[closeBracket + 1] !== "(") return null;
  const urlStart = closeBracket + 2;
  if (!isWebUrlStart(line, urlStart)) return null;
  const closeParen = next(")", urlStart);
  if (closeParen < 0) return null;
  return {
    inline: { kind: "link", text: line.slice(i + 1, closeBracket), href: line.slice(urlStart, closeParen) },
    end: closeParen + 1,
  };
}

function bareLink(line: string, i: number): Match | null {
  const scheme = isWebUrlStart(line, i);
  if (!scheme) return null;
  let end = i + scheme;
  while (end < line.length && URL_CHAR.test(line.charAt(end))) end++;
  if (end === i + scheme) return null;
  let cut = end;
  while (cut > i + scheme && TRAILING.has(line.charAt(cut - 1))) cut--;
  // Only punctuation after the scheme: no address to link to.
  if (cut === i + scheme) return null;
  const url = line.slice(i, cut);
  const tail = line.slice(cut, end);
  return { inline: { kind: "link", text: url, href: url }, end, tail: tail || undefined };
}

/** A piece of plain text, marked when it is an occurrence of the search query. */
export interface Highlighted {
  text: string;
  mark: boolean;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Every case-insensitive occurrence of `query` in `text` marked; an empty query marks nothing. */
export function highlight(text: string, query: string): Highlighted[] {
  if (!query) return [{ text, mark: false }];
  const out: Highlighted[] = [];
  const pattern = new RegExp(escapeRegExp(query), "giu");
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ text: text.slice(last, at), mark: false });
    out.push({ text: m[0], mark: true });
    last = at + m[0].length;
  }
  if (last < text.length || out.length === 0) out.push({ text: text.slice(last), mark: false });
  return out;
}
