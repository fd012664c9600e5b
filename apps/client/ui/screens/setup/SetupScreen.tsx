import { ArrowRight, KeyRound, LoaderCircle, MonitorSmartphone, ShieldCheck, Waypoints } from "lucide-react";
import { useEffect, useId, useMemo, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { useBridge } from "../bridge-context";
import { groupedFingerprint } from "../fingerprint";
import { commandErrorCode } from "../../engine/core/errors";
import { errorText, identityCommands, NEW_IDENTITY_ERROR, type StoredIdentity } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { StartShell } from "../start-shell";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { ErrorLine } from "../ui/error-line";
import { Field } from "../ui/field";
import { StatusDot } from "../ui/status-dot";
import { fetchRelayHealth, onlineText, type RelayStatus } from "./relay-health";
import { loadStrengthEstimator } from "./password-strength";
import { PasswordFields, usePasswordStrength } from "./PasswordFields";
import { canCreate, passwordHint, setupProblem, usernameHint, type FormProblem, type SetupFields } from "./setup-rules";

const SUBTITLE = "Peer to peer comms system";

const BULLETS = [
  { icon: ShieldCheck, text: "End-to-end encrypted messaging" },
  { icon: Waypoints, text: "Direct peer-to-peer — no servers store your data" },
  { icon: KeyRound, text: "Your username + password generate your cryptographic identity" },
  { icon: MonitorSmartphone, text: "Same credentials = same identity on any device" },
];

/** Checks the default relay once while the screen is shown. */
function useRelayHealth(): RelayStatus {
  const { fetch, defaultRelayUrl, loggers } = usePlatform();
  const [status, setStatus] = useState<RelayStatus>({ state: "connecting" });
  useEffect(() => {
    let gone = false;
    const abort = new AbortController();
    fetchRelayHealth(fetch, defaultRelayUrl, abort.signal).then(
      (next) => {
        if (!gone) setStatus(next);
      },
      (error: unknown) => {
        if (gone) return;
        loggers.get("discovery").warn("Health check failed", error);
        setStatus({ state: "offline" });
      },
    );
    return () => {
      gone = true;
      abort.abort();
    };
  }, [fetch, defaultRelayUrl, loggers]);
  return status;
}

function RelayStatusLine({ status }: { status: RelayStatus }) {
  let content;
  if (status.state === "online") {
    content = (
      <>
        <StatusDot tone="success" />
        {onlineText(status.nodes, status.peers)}
      </>
    );
  } else if (status.state === "connecting") {
    content = (
      <>
        <StatusDot tone="warning" pulse />
        connecting...
      </>
    );
  } else {
    content = (
      <>
        <StatusDot tone="danger" />
        offline
      </>
    );
  }
  return (
    <p
      role="status"
      data-testid="relay-status"
      className="flex items-center justify-center gap-2 rounded-full border border-border bg-muted/60 px-3 py-1.5 text-xs font-medium text-muted-foreground"
    >
      {content}
    </p>
  );
}

function Landing({ onEnter }: { onEnter: () => void }) {
  return (
    <StartShell subtitle={SUBTITLE}>
      <Card className="p-6">
        <ul className="grid gap-3.5">
          {BULLETS.map(({ icon: Icon, text }) => (
            <li key={text} className="flex items-start gap-3 text-sm leading-snug">
              <span className="mt-[-2px] flex size-7 shrink-0 items-center justify-center rounded-lg bg-primary/12 text-primary">
                <Icon aria-hidden className="size-4" />
              </span>
              <span className="pt-0.5">{text}</span>
            </li>
          ))}
        </ul>
        <Button size="lg" className="mt-6 w-full" onClick={onEnter} autoFocus>
          Enter
          <ArrowRight aria-hidden />
        </Button>
      </Card>
    </StartShell>
  );
}

/** The identity a reset removed from this data directory, once the core has said. */
function usePreviousIdentity(commands: ReturnType<typeof identityCommands>): StoredIdentity["previous"] {
  const { loggers } = usePlatform();
  const [previous, setPrevious] = useState<StoredIdentity["previous"]>(null);
  useEffect(() => {
    let gone = false;
    commands.stored().then(
      (stored) => {
        if (!gone) setPrevious(stored.previous);
      },
      (failure: unknown) => {
        if (!gone) loggers.get("app").warn("stored_identity failed", failure);
      },
    );
    return () => {
      gone = true;
    };
  }, [commands, loggers]);
  return previous;
}

export const IDENTITY_WARNING =
  "Your username and password are your identity: they derive its keys on any device. Anyone who guesses them becomes you, reads your conversations and writes as you. Choose a password nobody can guess.";
export const USERNAME_NOTE = "Part of your credentials, like the password. It is not shown to others.";
export const DISPLAY_NAME_NOTE = "Optional. The name others see; you can change it later in settings.";

/** Route "/setup": creates an identity from a username and a password. */
export function SetupScreen() {
  const bridge = useBridge();
  const commands = useMemo(() => identityCommands(bridge), [bridge]);
  const navigate = useNavigate();
  const relay = useRelayHealth();
  const previous = usePreviousIdentity(commands);
  const [page, setPage] = useState<"landing" | "form">("landing");
  const [username, setUsername] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [problem, setProblem] = useState<FormProblem<keyof SetupFields> | null>(null);
  const [busy, setBusy] = useState(false);
  // Set when the core said these credentials would replace the identity that lived here.
  const [askNew, setAskNew] = useState(false);
  const strength = usePasswordStrength(password, [username, displayName]);
  const usernameNoteId = useId();
  const errorId = useId();

  if (page === "landing") return <Landing onEnter={() => setPage("form")} />;

  const fields = { username, displayName, password, confirm };
  const hint = passwordHint(password);
  const errorOf = (field: keyof SetupFields) => (problem?.field === field ? errorId : null);

  async function create(newIdentity: boolean) {
    if (busy) return;
    setBusy(true);
    setProblem(null);
    setAskNew(false);
    try {
      // The estimate on screen may still be loading; the check never is skipped.
      const estimate = (await loadStrengthEstimator())(password, [username, displayName]);
      const invalid = setupProblem(fields, estimate);
      if (invalid) {
        setProblem(invalid);
        return;
      }
      const name = username.trim();
      await commands.setup(name, password, displayName.trim(), newIdentity);
      void navigate("/");
    } catch (failure) {
      if (commandErrorCode(failure) === "NEW_IDENTITY") setAskNew(true);
      else setProblem({ field: null, text: errorText(failure) });
    } finally {
      setBusy(false);
    }
  }

  function submit(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    // The checks that need no estimate answer at once.
    const invalid = setupProblem(fields, null);
    if (invalid) {
      setProblem(invalid);
      return;
    }
    void create(false);
  }

  return (
    <StartShell
      subtitle={SUBTITLE}
      footer="Your username and password derive your keypair. Remember them to recover your identity on any device."
    >
      <Card className="p-6">
        <div className="mb-5 flex justify-center">
          <RelayStatusLine status={relay} />
        </div>
        <p
          className="mb-4 rounded-lg border border-warning/30 bg-warning/10 p-3 text-xs leading-relaxed"
          data-testid="identity-warning"
        >
          {IDENTITY_WARNING}
        </p>
        {previous ? (
          <p className="mb-4 text-xs leading-relaxed text-muted-foreground" data-testid="previous-identity">
            This data directory held the identity {previous.username} ({groupedFingerprint(previous.public_key)}). Only
            its exact username and password bring it back; anything else makes a new identity.
          </p>
        ) : null}
        <form className="grid gap-4" onSubmit={submit} noValidate>
          <div className="grid gap-2">
            <Field
              label="Username"
              name="username"
              autoComplete="username"
              autoFocus
              value={username}
              onChange={(e) => setUsername(e.target.value)}
              hint={usernameHint(username)}
              invalid
              errorId={errorOf("username")}
              aria-describedby={usernameNoteId}
            />
            <p id={usernameNoteId} className="text-xs text-muted-foreground">
              {USERNAME_NOTE}
            </p>
          </div>
          <PasswordFields
            label="Password"
            confirmLabel="Confirm password"
            password={password}
            confirm={confirm}
            onPassword={setPassword}
            onConfirm={setConfirm}
            strength={strength}
            hint={hint}
            problem={problem?.field === "password" || problem?.field === "confirm" ? problem.field : null}
            errorId={errorId}
          />
          <Field
            label="Display name"
            name="displayName"
            autoComplete="nickname"
            value={displayName}
            onChange={(e) => setDisplayName(e.target.value)}
            hint={DISPLAY_NAME_NOTE}
            errorId={errorOf("displayName")}
          />
          <ErrorLine id={errorId} text={problem?.text ?? ""} />
          {askNew ? (
            <div
              role="alertdialog"
              aria-label={NEW_IDENTITY_ERROR}
              className="grid gap-3 rounded-xl border border-danger/30 bg-danger-muted p-4"
            >
              <p className="text-sm font-medium">{NEW_IDENTITY_ERROR}</p>
              <p className="text-sm leading-relaxed">
                These credentials do not derive{" "}
                {previous ? `${previous.username} (${groupedFingerprint(previous.public_key)})` : "the identity"}, the
                identity that was here. Check them for a typo, or go on: your contacts will see a stranger, not you.
              </p>
              <div className="flex gap-2">
                <Button type="button" variant="danger" onClick={() => void create(true)}>
                  Create a new identity
                </Button>
                <Button type="button" variant="ghost" onClick={() => setAskNew(false)}>
                  Check my credentials
                </Button>
              </div>
            </div>
          ) : null}
          <Button type="submit" size="lg" className="mt-1 w-full" disabled={!canCreate(fields, busy)}>
            {busy ? (
              <>
                <LoaderCircle aria-hidden className="animate-spin" />
                Deriving identity...
              </>
            ) : (
              "Create Identity"
            )}
          </Button>
        </form>
      </Card>
    </StartShell>
  );
}
