import { ArrowRight, KeyRound, LoaderCircle, MonitorSmartphone, ShieldCheck, Waypoints } from "lucide-react";
import { useEffect, useMemo, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { useBridge } from "../bridge-context";
import { errorText, identityCommands } from "../identity-commands";
import { usePlatform } from "../platform-context";
import { StartShell } from "../start-shell";
import { NAME_LIMIT } from "../text";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { ErrorLine } from "../ui/error-line";
import { Field } from "../ui/field";
import { StatusDot } from "../ui/status-dot";
import { fetchRelayHealth, onlineText, type RelayStatus } from "./relay-health";
import { canCreate, passwordHint, setupError } from "./setup-rules";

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

/** Route "/setup": creates an identity from a username and a password. */
export function SetupScreen() {
  const bridge = useBridge();
  const commands = useMemo(() => identityCommands(bridge), [bridge]);
  const navigate = useNavigate();
  const relay = useRelayHealth();
  const [page, setPage] = useState<"landing" | "form">("landing");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  if (page === "landing") return <Landing onEnter={() => setPage("form")} />;

  const fields = { username, password, confirm };
  const hint = passwordHint(password);

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    const invalid = setupError(fields);
    if (invalid) {
      setError(invalid);
      return;
    }
    setBusy(true);
    setError("");
    const name = username.trim();
    try {
      await commands.setup(name, password, name);
      void navigate("/");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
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
        <form className="grid gap-4" onSubmit={(event) => void submit(event)} noValidate>
          <Field
            label="Username"
            name="username"
            autoComplete="username"
            autoFocus
            maxLength={NAME_LIMIT}
            value={username}
            onChange={(e) => setUsername(e.target.value)}
          />
          <Field
            label="Password (min 8 characters)"
            name="password"
            type="password"
            autoComplete="new-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            hint={hint}
          />
          <Field
            label="Confirm password"
            name="confirm"
            type="password"
            autoComplete="new-password"
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
          />
          <ErrorLine text={error} />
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
