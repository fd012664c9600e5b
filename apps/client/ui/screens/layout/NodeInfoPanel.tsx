import type { TopologyServer } from "../../engine/transport/relay-protocol";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { plural } from "./layout-rules";

export function NodeInfoPanel({
  url,
  server,
  connected,
  onConnect,
}: {
  url: string;
  server: TopologyServer | undefined;
  connected: boolean;
  onConnect: () => void;
}) {
  const geo = server?.geo;
  return (
    <div className="mx-auto w-full max-w-xl px-5 py-8">
      <h1 className="mb-4 text-xl font-semibold tracking-tight">Node Info</h1>
      <Card className="grid gap-2 p-5 text-sm">
        <h2 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">Node</h2>
        <p className="font-mono break-all">{url}</p>
        {server?.version ? <p>v{server.version}</p> : null}
        <p>{plural(server?.peerCount ?? 0, "peer")}</p>
        <p>{geo ? `${geo.lat.toFixed(2)}, ${geo.lng.toFixed(2)}` : "Location unknown"}</p>
        <div className="pt-2">
          {connected ? (
            <span className="font-medium text-success">Connected</span>
          ) : (
            <Button onClick={onConnect}>Connect</Button>
          )}
        </div>
      </Card>
    </div>
  );
}
