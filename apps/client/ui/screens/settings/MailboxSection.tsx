import { Mailbox } from "lucide-react";
import { useState, type FormEvent } from "react";
import { useChanges } from "../messaging-context";
import type { MailboxModule } from "../../engine/mailbox/mailbox";
import { isUsableServerUrl, isValidServerUrl } from "../../engine/transport/server-directory";
import { Button } from "../ui/button";
import { ErrorLine } from "../ui/error-line";
import { Field } from "../ui/field";
import { Section } from "./Section";

/** Where this identity's mailbox is, and moving it to another relay. */
export function MailboxSection({ mailbox }: { mailbox: MailboxModule | undefined }) {
  useChanges(mailbox?.changes);
  const [relay, setRelay] = useState("");
  const [error, setError] = useState("");
  const [moving, setMoving] = useState(false);
  if (!mailbox) return null;
  const own = mailbox.own;

  async function move(event: FormEvent) {
    event.preventDefault();
    if (moving || !mailbox) return;
    const target = relay.trim();
    if (!isValidServerUrl(target) || !isUsableServerUrl(target)) {
      setError("Enter a relay address starting with wss:// (or ws:// on this machine)");
      return;
    }
    setError("");
    setMoving(true);
    try {
      await mailbox.moveTo(target);
      setRelay("");
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setMoving(false);
    }
  }

  return (
    <Section title="Mailbox" icon={<Mailbox aria-hidden className="size-4 text-muted-foreground" />}>
      <p className="text-sm text-muted-foreground">
        Messages to you while you are offline wait, sealed, in your mailbox on this relay for up to 14 days.
      </p>
      <p className="text-sm" data-testid="mailbox-relay">
        {own?.relay ? own.relay : "Not set up yet"}
        {own?.relay ? (mailbox.online ? " (connected)" : " (not connected)") : null}
      </p>
      {mailbox.waitingCount > 0 ? (
        <p className="text-sm text-warning" data-testid="mailbox-waiting">
          {mailbox.waitingCount} waiting to be deposited in peers' mailboxes
        </p>
      ) : null}
      <form onSubmit={(event) => void move(event)} className="flex items-end gap-2" noValidate>
        <Field
          label="Move mailbox to relay"
          className="flex-1"
          name="mailboxRelay"
          placeholder="wss://relay.example:8443"
          value={relay}
          onChange={(e) => setRelay(e.target.value)}
        />
        <Button type="submit" variant="outline" disabled={moving}>
          {moving ? "Moving…" : "Move"}
        </Button>
      </form>
      <ErrorLine text={error} />
    </Section>
  );
}
