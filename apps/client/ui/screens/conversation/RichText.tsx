import { Fragment, memo, type ReactNode } from "react";
import { highlight, parseRichText, type Inline } from "./rich-text";

function Marked({ text, query }: { text: string; query: string }) {
  return (
    <>
      {highlight(text, query).map((piece, i) =>
        piece.mark ? (
          <mark key={i} className="rounded-sm bg-warning/40 text-inherit">
            {piece.text}
          </mark>
        ) : (
          <Fragment key={i}>{piece.text}</Fragment>
        ),
      )}
    </>
  );
}

function InlineNode({ token, query }: { token: Inline; query: string }): ReactNode {
  switch (token.kind) {
    case "text":
      return <Marked text={token.text} query={query} />;
    case "bold":
      return (
        <strong>
          <Marked text={token.text} query={query} />
        </strong>
      );
    case "italic":
      return (
        <em>
          <Marked text={token.text} query={query} />
        </em>
      );
    case "code":
      return <code className="rounded bg-muted px-1 py-0.5 font-mono text-[0.85em]">{token.text}</code>;
    case "strike":
      return <s className="opacity-60">{token.text}</s>;
    case "link":
      return (
        <a
          href={token.href}
          target="_blank"
          rel="noopener noreferrer"
          referrerPolicy="no-referrer"
          className="text-primary underline underline-offset-2"
        >
          {token.text}
        </a>
      );
  }
}

/**
 * A message body as rich text. Everything from the body ends up in text
 * nodes; links point only at http and https addresses. The body takes its
 * direction from its own first strong letter (an Arabic message reads right
 * to left in a left-to-right window), and a word too long for the column (a
 * link, a hash, a token) wraps anywhere rather than running out of it; a
 * wrapped link is still one link.
 */
export const RichText = memo(function RichText({ body, query = "" }: { body: string; query?: string }) {
  return (
    <div dir="auto" className="min-w-0 text-sm leading-relaxed whitespace-normal wrap-anywhere">
      {parseRichText(body).map((block, b) =>
        block.kind === "code-block" ? (
          <pre
            key={b}
            data-lang={block.lang || undefined}
            className="my-1 overflow-x-auto rounded-md bg-muted px-3 py-2 font-mono text-xs whitespace-pre"
          >
            <code>{block.text}</code>
          </pre>
        ) : (
          <Fragment key={b}>
            {block.lines.map((line, l) => (
              <Fragment key={l}>
                {l > 0 ? <br /> : null}
                {line.map((token, t) => (
                  <InlineNode key={t} token={token} query={query} />
                ))}
              </Fragment>
            ))}
          </Fragment>
        ),
      )}
    </div>
  );
});
