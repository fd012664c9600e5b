import { ChangeNotifier } from "../change-notifier";
import { first8 } from "../core/format";
import type { ConversationCache } from "../messaging/conversation-cache";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import {
  FileTransferManager,
  type DirOffer,
  type IncomingOffer,
  type PeerChannel,
  type SentDirOffer,
  type Transfer,
} from "./file-transfer";
import { dirOfferFrame, fileAcceptFrame, fileChunkFrame, fileOfferFrame, fileRequestFrame } from "./file-frames";

export interface FilesModuleDeps {
  /** Where the conversation records of offers go; none: offers leave no record. */
  cache?: ConversationCache;
}

/**
 * File and folder transfer as a session feature: the five file messages,
 * the operations the conversation view calls, and the lists it draws.
 * A closed link fails its peer's open transfers; the session's end fails
 * the rest and removes partial files.
 */
export class FilesModule implements SessionModule {
  readonly name = "files";
  readonly changes = new ChangeNotifier();
  private ctx!: SessionContext;
  private managerValue: FileTransferManager | null = null;

  constructor(private readonly deps: FilesModuleDeps = {}) {}

  get manager(): FileTransferManager {
    if (!this.managerValue) throw new Error("the files module is not registered with a session");
    return this.managerValue;
  }

  register(r: ModuleRegistry): void {
    this.ctx = r.context;
    const ctx = r.context;
    const cache = this.deps.cache;
    const manager = new FileTransferManager({
      bridge: ctx.bridge,
      timers: ctx.timers,
      log: ctx.loggers.get("file"),
      randomBytes: ctx.randomBytes,
      identity: () => ctx.identity(),
      recordOffer: cache
        ? (o) => {
            const message = cache.createFileOfferMessage(
              o.senderPeerId,
              o.senderName,
              o.recipientPeerId,
              o.fileId,
              o.fileName,
              o.fileSize,
            );
            cache.addMessage(message);
          }
        : undefined,
      onChanged: () => this.changes.notify(),
    });
    this.managerValue = manager;
    r.handle(fileOfferFrame, (_c, from, m) =>
      manager.handleIncomingOffer(from, m.fileId, m.fileName, m.fileSize, this.peerName(from)),
    );
    r.handle(fileAcceptFrame, (_c, from, m) => manager.handleAccept(from, m.fileId, this.channel(from)));
    r.handle(fileChunkFrame, (_c, from, m) => manager.handleChunk(from, m.fileId, m.chunkIndex, m.totalChunks, m.data));
    r.handle(dirOfferFrame, (_c, from, m) => manager.handleIncomingDirOffer(from, m.dirId, m.dirName, m.files));
    r.handle(fileRequestFrame, (_c, from, m) =>
      manager.handleFileRequest(from, m.dirId, m.fileName, this.channel(from)),
    );
    r.onLinkClose("files", (peerId) => manager.markErrorForPeer(peerId));
    r.keepsLink((peerId) => manager.hasOpenTransfer(peerId));
    r.onTeardown(() => manager.dispose());
  }

  private peerName(peerId: string): string {
    return this.ctx.peers().find((p) => p.peerId === peerId)?.displayName || first8(peerId);
  }

  /**
   * The peer's current link as the transfer sees it. Bound to that link: if
   * it closes, sends fail even when a new link to the peer opens later.
   */
  private channel(peerId: string): PeerChannel | null {
    const link = this.ctx.connMgr.get(peerId);
    if (!link || !link.isOpen) return null;
    return {
      send: (text) => {
        if (link.destroyed || !link.isOpen) return false;
        link.send(text);
        return link.isOpen;
      },
      bufferedAmount: () => link.bufferedAmount,
      waitForLow: (lowWater) => link.waitForBufferedAmountLow(lowWater),
    };
  }

  // ---- what the screens call and read ----------------------------------------

  /** Offers a local file; rejects with a `FileTransferError` saying why it did not start. */
  sendFileOffer(peerId: string, path: string): Promise<string> {
    return this.manager.sendOffer(peerId, path, this.channel(peerId));
  }

  /** Offers a local folder's files; rejects with a `FileTransferError` when it cannot. */
  sendDirOffer(peerId: string, dirPath: string): Promise<string> {
    return this.manager.sendDirOffer(peerId, dirPath, this.channel(peerId));
  }

  /** Accepts an offer; throws a `FileTransferError` when it cannot start now (the offer stays). */
  acceptFileOffer(peerId: string, fileId: string): void {
    this.manager.acceptOffer(peerId, fileId, this.channel(peerId));
  }

  requestFileFromDir(dirId: string, fileName: string): void {
    const dir = this.manager.getDirOffers().find((d) => d.dirId === dirId);
    this.manager.requestFromDir(dirId, fileName, dir ? this.channel(dir.fromPeerId) : null);
  }

  get fileTransfers(): Transfer[] {
    return this.manager.getTransfers();
  }
  get fileOffers(): IncomingOffer[] {
    return this.manager.getOffers();
  }
  get dirOffers(): DirOffer[] {
    return this.manager.getDirOffers();
  }
  get sentDirOffers(): SentDirOffer[] {
    return this.manager.getSentDirOffers();
  }
}
