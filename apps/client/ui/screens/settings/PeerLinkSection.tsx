import { Check, Copy, QrCode } from "lucide-react";
import qrcode from "qrcode-generator";
import { useMemo } from "react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { formatPeerLink } from "../layout/peer-link";
import { usePlatform } from "../platform-context";
import { Button } from "../ui/button";
import { Section } from "./Section";
import { useFlash } from "./useFlash";

/** The QR code's dark modules as one SVG path, drawn here: nothing is fetched, no image is made. */
export function qrPath(text: string): { size: number; path: string } {
  const qr = qrcode(0, "M");
  qr.addData(text, "Byte");
  qr.make();
  const size = qr.getModuleCount();
  let path = "";
  for (let r = 0; r < size; r++) {
    for (let c = 0; c < size; c++) if (qr.isDark(r, c)) path += `M${c} ${r}h1v1h-1z`;
  }
  return { size, path };
}

/** "Your link": what others paste into their sidebar to write to you, and its QR code. */
export function PeerLinkSection({ identity }: { identity: IdentityInfo }) {
  const { clipboard, loggers } = usePlatform();
  const [copied, flashCopied] = useFlash(2000);
  const link = formatPeerLink(identity.public_key, identity.display_name);
  const { size, path } = useMemo(() => qrPath(link), [link]);
  const QUIET = 4;
  function copy() {
    clipboard.writeText(link).then(flashCopied, (error: unknown) => {
      loggers.get("app").warn("copy failed", error);
    });
  }
  return (
    <Section title="Your link" icon={<QrCode aria-hidden className="size-4 text-muted-foreground" />}>
      <p className="text-sm text-muted-foreground">
        Anyone who has this link can write to you: they paste it into the search at the top of the sidebar.
      </p>
      <div className="mt-3 flex flex-wrap items-start gap-4">
        <svg
          role="img"
          aria-label="QR code of your link"
          data-testid="peer-link-qr"
          viewBox={`${-QUIET} ${-QUIET} ${size + 2 * QUIET} ${size + 2 * QUIET}`}
          className="size-44 shrink-0 rounded-md"
          shapeRendering="crispEdges"
        >
          {/* A QR code reads only dark on light, whatever the theme. */}
          <rect x={-QUIET} y={-QUIET} width={size + 2 * QUIET} height={size + 2 * QUIET} fill="#ffffff" />
          <path d={path} fill="#000000" />
        </svg>
        <div className="flex min-w-0 flex-1 flex-col gap-2">
          <code
            data-testid="peer-link"
            className="rounded-lg bg-muted px-2.5 py-2 font-mono text-xs leading-relaxed break-all text-foreground/90"
          >
            {link}
          </code>
          <Button variant="outline" size="sm" onClick={copy} className="self-start">
            {copied ? <Check aria-hidden className="text-success" /> : <Copy aria-hidden />}
            {copied ? "Copied" : "Copy link"}
          </Button>
        </div>
      </div>
    </Section>
  );
}
