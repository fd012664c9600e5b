// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { highlight, parseLine, parseRichText, type Inline } from "./rich-text";
import { RichText } from "./RichText";
import { at } from "../../engine/testing/at";

afterEach(cleanup);

const t = (text: string): Inline => ({ kind: "text", text });
const link = (text: string, href = text): Inline => ({ kind: "link", text, href });

describe("inline forms", () => {
  it.each<[string, Inline[]]>([
    ["**bold** and *it*", [{ kind: "bold", text: "bold" }, t(" and "), { kind: "italic", text: "it" }]],
    // The bold form wins at the first position and is as short as it can be.
    ["***a***", [{ kind: "bold", text: "*a" }, t("*")]],
    ["`a*b*c`", [{ kind: "code", text: "a*b*c" }]],
    ["~~gone~~ now", [{ kind: "strike", text: "gone" }, t(" now")]],
    ["**a** **b**", [{ kind: "bold", text: "a" }, t(" "), { kind: "bold", text: "b" }]],
    // Tokens do not nest: the inner markers stay as they are.
    ["**a *b* c**", [{ kind: "bold", text: "a *b* c" }]],
    ["[docs](https://x.test/a b)", [link("docs", "https://x.test/a b")]],
    ["see (https://x.test/a).", [t("see ("), link("https://x.test/a"), t(").")]],
    ["https://x.test/?q=1!?,;:", [link("https://x.test/?q=1"), t("!?,;:")]],
    ['"http://x.test"<b>', [t('"'), link("http://x.test"), t('"<b>')]],
    // Another scheme in a labelled link: plain text, and nothing in it links.
    ["[x](javascript:alert(1))", [t("[x](javascript:alert(1))")]],
    ["[x](ftp://x.test)", [t("[x](ftp://x.test)")]],
    ["[](https://x.test)", [t("[]("), link("https://x.test"), t(")")]],
    ["http://", [t("http://")]],
    ["http://.", [t("http://.")]],
    // Unclosed markers are plain text.
    ["**open and `tick ~~strike [label](", [t("**open and `tick ~~strike [label](")]],
    ["*", [t("*")]],
    ["**", [t("**")]],
    ["", []],
  ])("%j", (line, tokens) => {
    expect(parseLine(line)).toEqual(tokens);
  });
});

describe("code blocks and lines", () => {
  it("drops the language tag and one line break, and keeps the content verbatim", () => {
    expect(parseRichText("before\n```ts\nconst a = **b**;\n```after")).toEqual([
      { kind: "lines", lines: [[t("before")], []] },
      { kind: "code-block", lang: "ts", text: "const a = **b**;\n" },
      { kind: "lines", lines: [[t("after")]] },
    ]);
  });

  it("an unclosed fence is no block; its backquotes read as inline code", () => {
    expect(parseRichText("```js\nx")).toEqual([
      { kind: "lines", lines: [[{ kind: "code", text: "`" }, t("js")], [t("x")]] },
    ]);
  });

  it("splits text at line feeds", () => {
    expect(parseRichText("a\n\n*b*")).toEqual([
      { kind: "lines", lines: [[t("a")], [], [{ kind: "italic", text: "b" }]] },
    ]);
  });
});

describe("hostile bodies", () => {
  it.each([
    '<img src=x onerror="alert(1)">',
    "<script>alert(1)</script>",
    '**<img src=x onerror="alert(1)">**',
    "```html\n<iframe src=javascript:alert(1)></iframe>```",
  ])("%j is shown as text, with no element made from it", (body) => {
    const { container } = render(<RichText body={body} />);
    expect(container.querySelector("img, script, iframe")).toBeNull();
    expect(container.textContent).toContain("<");
  });

  it("links only to http and https, opened with no opener and no referrer", () => {
    const { container } = render(
      <RichText body="[a](javascript:alert(1)) javascript:alert(2) [b](https://ok.test) data:text/html,x" />,
    );
    const anchors = [...container.querySelectorAll("a")];
    expect(anchors.map((a) => a.getAttribute("href"))).toEqual(["https://ok.test"]);
    expect(at(anchors, 0).getAttribute("target")).toBe("_blank");
    expect(at(anchors, 0).getAttribute("rel")).toBe("noopener noreferrer");
  });

  it.each([
    ["*", 5000],
    ["**", 2500],
    ["**a", 1700],
    ["[", 5000],
    ["`", 5000],
    ["~~x", 1700],
  ])("%j repeated %i times parses to the same characters", (unit, times) => {
    const body = unit.repeat(times);
    const shown = parseRichText(body)
      .flatMap((b) => (b.kind === "lines" ? b.lines.flat() : []))
      .map((token) => token.text)
      .join("");
    // Markers are consumed in pairs; no character is invented.
    expect(shown.length).toBeLessThanOrEqual(body.length);
    expect(render(<RichText body={body} />).container.textContent.length).toBe(shown.length);
    cleanup();
  });
});

describe("search highlight", () => {
  it.each([
    [
      "Hello hello",
      "LL",
      [
        ["He", false],
        ["ll", true],
        ["o he", false],
        ["ll", true],
        ["o", false],
      ],
    ],
    [
      "a.b",
      ".",
      [
        ["a", false],
        [".", true],
        ["b", false],
      ],
    ],
    ["abc", "", [["abc", false]]],
    ["abc", "x", [["abc", false]]],
  ])("%j with %j", (text, query, pieces) => {
    expect(highlight(text, query).map((p) => [p.text, p.mark])).toEqual(pieces);
  });

  it("marks plain, bold and italic text but not code, struck text or links", () => {
    const { container } = render(
      <RichText body="cat **cat** *cat* `cat` ~~cat~~ https://cat.test ```\ncat```" query="cat" />,
    );
    expect([...container.querySelectorAll("mark")].map((m) => m.parentElement!.tagName)).toEqual([
      "DIV",
      "STRONG",
      "EM",
    ]);
  });
});

describe("direction and long words", () => {
  it.each([
    ["an Arabic message", "مرحبا بك 2"],
    ["an English one", "hello there"],
    ["emoji only", "😂😂"],
  ])("%s takes its direction from its own text", (_, body) => {
    const { container } = render(<RichText body={body} />);
    const root = container.firstElementChild as HTMLElement;
    expect(root.getAttribute("dir")).toBe("auto");
    expect(root.textContent).toBe(body);
  });

  it("a word too long for the column wraps anywhere, and a long link stays one whole link", () => {
    const href = `https://x.test/${"a".repeat(300)}`;
    const { container } = render(<RichText body={`${"z".repeat(300)} ${href}`} />);
    const root = container.firstElementChild as HTMLElement;
    expect(root.className).toContain("wrap-anywhere");
    const links = container.querySelectorAll("a");
    expect(links).toHaveLength(1);
    expect(links[0]?.getAttribute("href")).toBe(href);
    expect(links[0]?.textContent).toBe(href);
    // Only the long word's own wrapping: short words are never cut mid-word.
    expect(links[0]?.className).not.toContain("break-all");
  });
});
