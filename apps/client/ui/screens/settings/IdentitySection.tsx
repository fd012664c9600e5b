import { Check, Copy, Fingerprint } from "lucide-react";
import type { IdentityInfo } from "../../engine/core/bridge";
import { usePlatform } from "../platform-context";
import { groupedFingerprint } from "../fingerprint";
import { Identicon } from "../identicon";
import { Button } from "../ui/button";
import { Section } from "./Section";
import { useFlash } from "./useFlash";

export function IdentitySection({ identity }: { identity: IdentityInfo }) {
  const { clipboard, loggers } = usePlatform();
  const [copied, flashCopied] = useFlash(2000);

  function copy() {
    clipboard.writeText(identity.public_key).then(flashCopied, (error: unknown) => {
      loggers.get("app").warn("copy failed", error);
    });
  }

  return (
    <Section title="Identity" icon={<Fingerprint aria-hidden className="size-4 text-muted-foreground" />}>
      <div className="flex items-start gap-4">
        <Identicon publicKey={identity.public_key} size={48} />
        <dl className="grid min-w-0 flex-1 gap-3 text-sm">
          <div>
            <dt className="text-xs font-medium tracking-wide text-muted-foreground uppercase">Fingerprint</dt>
            <dd className="mt-1 font-mono text-base font-semibold tracking-wider" data-testid="fingerprint">
              {groupedFingerprint(identity.public_key)}
            </dd>
          </div>
          <div>
            <dt className="text-xs font-medium tracking-wide text-muted-foreground uppercase">Public key</dt>
            <dd className="mt-1 flex items-start gap-2">
              <code
                data-testid="public-key"
                className="min-w-0 flex-1 rounded-lg bg-muted px-2.5 py-2 font-mono text-xs leading-relaxed break-all text-foreground/90"
              >
                {identity.public_key}
              </code>
              <Button variant="outline" size="sm" onClick={copy} className="h-auto min-w-[5.5rem] self-stretch">
                {copied ? <Check aria-hidden className="text-success" /> : <Copy aria-hidden />}
                {copied ? "Copied" : "Copy"}
              </Button>
            </dd>
          </div>
        </dl>
      </div>
    </Section>
  );
}
