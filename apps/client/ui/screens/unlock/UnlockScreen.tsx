import { LoaderCircle, LockKeyholeOpen } from "lucide-react";
import { useEffect, useId, useMemo, useState, type FormEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import { useBridge } from "../bridge-context";
import { groupedFingerprint } from "../fingerprint";
import { Identicon } from "../identicon";
import { identityCommands, type StoredIdentity } from "../identity-commands";
import { ResetIdentityButton } from "../settings/ResetIdentitySection";
import { usePlatform } from "../platform-context";
import { StartShell } from "../start-shell";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { ErrorLine } from "../ui/error-line";
import { Field } from "../ui/field";
import { unlockFailureProblem, unlockInputProblem, unlockSubtitle, type UnlockProblem } from "./unlock-rules";

/** Route "/unlock": unlocks the stored identity, or in migration mode encrypts a legacy key. */
export function UnlockScreen() {
  const bridge = useBridge();
  const commands = useMemo(() => identityCommands(bridge), [bridge]);
  const { loggers } = usePlatform();
  const navigate = useNavigate();
  const location = useLocation();
  const migrate = (location.state as { migrate?: unknown } | null)?.migrate === true;
  // null until the core has said whether a username is stored.
  const [usernameShown, setUsernameShown] = useState<boolean | null>(null);
  const [stored, setStored] = useState<StoredIdentity | null>(null);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [problem, setProblem] = useState<UnlockProblem | null>(null);
  const [busy, setBusy] = useState(false);
  const errorId = useId();

  useEffect(() => {
    let gone = false;
    commands.hasStoredUsername().then(
      (stored) => {
        if (!gone) setUsernameShown(!stored);
      },
      (failure: unknown) => {
        if (gone) return;
        // Without an answer, ask for the username too: the core accepts it either way.
        loggers.get("app").warn("has_stored_username failed", failure);
        setUsernameShown(true);
      },
    );
    commands.stored().then(
      (identity) => {
        if (!gone) setStored(identity);
      },
      (failure: unknown) => {
        if (!gone) loggers.get("app").warn("stored_identity failed", failure);
      },
    );
    return () => {
      gone = true;
    };
  }, [commands, loggers]);

  if (usernameShown === null) return null;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (busy || usernameShown === null) return;
    const invalid = unlockInputProblem({ username, password }, usernameShown);
    if (invalid) {
      setProblem(invalid);
      return;
    }
    setBusy(true);
    setProblem(null);
    const name = usernameShown ? username.trim() : null;
    try {
      await (migrate ? commands.migrate(password, name) : commands.unlock(password, name));
      void navigate("/");
    } catch (failure) {
      loggers.get("app").warn("unlock failed", failure);
      setProblem(unlockFailureProblem(usernameShown, failure));
    } finally {
      setBusy(false);
    }
  }

  const idleLabel = migrate ? "Encrypt & Unlock" : "Unlock";
  const busyLabel = migrate ? "Encrypting..." : "Unlocking...";

  return (
    <StartShell subtitle={unlockSubtitle(migrate, usernameShown)}>
      <Card className="p-6">
        {!migrate && stored?.username ? <IdentityLine stored={stored} /> : null}
        <form className="grid gap-4" onSubmit={(event) => void submit(event)} noValidate>
          {usernameShown ? (
            <Field
              label="Username"
              name="username"
              autoComplete="username"
              autoFocus
              value={username}
              onChange={(e) => setUsername(e.target.value)}
              errorId={problem?.fields.includes("username") ? errorId : null}
            />
          ) : null}
          <Field
            label="Password"
            name="password"
            type="password"
            autoComplete={migrate ? "new-password" : "current-password"}
            autoFocus={!usernameShown}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            errorId={problem?.fields.includes("password") ? errorId : null}
          />
          <ErrorLine id={errorId} text={problem?.text ?? ""} />
          <Button type="submit" size="lg" className="mt-1 w-full" disabled={busy}>
            {busy ? <LoaderCircle aria-hidden className="animate-spin" /> : <LockKeyholeOpen aria-hidden />}
            {busy ? busyLabel : idleLabel}
          </Button>
        </form>
        {migrate ? null : <UseAnotherIdentity reset={commands.reset} />}
      </Card>
    </StartShell>
  );
}

/** Which identity this screen unlocks: the username and the key's fingerprint. */
function IdentityLine({ stored }: { stored: StoredIdentity }) {
  return (
    <div
      className="mb-5 flex items-center gap-3 rounded-xl border border-border bg-muted/50 p-3"
      data-testid="unlock-identity"
    >
      {stored.public_key ? <Identicon publicKey={stored.public_key} size={36} /> : null}
      <div className="min-w-0">
        <p className="truncate text-sm font-medium">{stored.username}</p>
        {stored.public_key ? (
          <p className="font-mono text-xs tracking-wider text-muted-foreground" data-testid="unlock-fingerprint">
            {groupedFingerprint(stored.public_key)}
          </p>
        ) : null}
      </div>
    </div>
  );
}

/** Leaves this identity for another: the reset of settings, with its question. */
function UseAnotherIdentity({ reset }: { reset: () => Promise<void> }) {
  return (
    <div className="mt-4 grid">
      <ResetIdentityButton variant="ghost" size="sm" className="justify-self-center" reset={reset}>
        Use another identity
      </ResetIdentityButton>
    </div>
  );
}
