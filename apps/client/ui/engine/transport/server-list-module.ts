import type { ModuleRegistry, SessionModule } from "./session-module";
import type { ServerDirectory } from "./server-directory";
import { knownServersFrame } from "./server-list-frames";

/** Peers tell each other the relays they know: sent when a link opens, merged on receipt. */
export class ServerListModule implements SessionModule {
  readonly name = "serverList";

  constructor(private readonly directory: ServerDirectory) {}

  register(r: ModuleRegistry): void {
    r.onLinkOpen("knownServers", (_peerId, link) => {
      const urls = this.directory.listServers();
      if (urls.length > 0) link.send(knownServersFrame.encode({ urls }));
    });
    r.handle(knownServersFrame, (_ctx, _from, m) => this.directory.receiveKnownServers(m.urls));
  }
}
