/**
 * UTF-8 length of a text, counted without encoding it (a lone surrogate as
 * U+FFFD, 3 bytes). The count stops as soon as it passes `stopAbove`: only
 * whether a text fits is asked then, and a large frame need not be read whole.
 */
export function utf8Length(text: string, stopAbove = Infinity): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
    if (bytes > stopAbove) return bytes;
  }
  return bytes;
}

/** A text of `min` to `maxBytes` UTF-8 bytes. */
export function isTextWithin(x: unknown, maxBytes: number, min = 0): x is string {
  // A UTF-16 unit takes one to three bytes: the byte count is needed only in between.
  if (typeof x !== "string" || x.length < min || x.length > maxBytes) return false;
  return x.length * 3 <= maxBytes || utf8Length(x, maxBytes) <= maxBytes;
}
