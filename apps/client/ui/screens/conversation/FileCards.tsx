import { FolderUp, Paperclip, X } from "lucide-react";
import { useState } from "react";
import type { DirOffer, SentDirOffer, Transfer } from "../../engine/files/file-transfer";
import type { FilesModule } from "../../engine/files/files-module";
import { useBridge } from "../bridge-context";
import { useChanges } from "../messaging-context";
import { usePlatform } from "../platform-context";
import { useSession } from "../session-context";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { formatFileSize, isImageName, type FileOfferBody } from "./file-card";
import { timeLabel } from "./time-labels";
import { plural } from "../plural";

/** The session's file transfer, re-rendering on every change; null while there is none. */
export function useFiles(): FilesModule | null {
  const session = useSession();
  const files = session?.feature<FilesModule>("files") ?? null;
  useChanges(files?.changes);
  return files;
}

function reasonOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Filled to the transfer's progress; red with "error" when it failed. */
export function ProgressBar({ transfer }: { transfer: Transfer }) {
  const percent = Math.round(transfer.progress * 100);
  const failed = transfer.status === "error";
  const label = failed ? "error" : transfer.status === "complete" ? "done" : `${percent}%`;
  return (
    <div className="mt-1 flex items-center gap-2">
      <div
        role="progressbar"
        aria-label={`${transfer.fileName} progress`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="h-1.5 flex-1 overflow-hidden rounded-full bg-muted"
      >
        <div className={cn("h-full", failed ? "bg-danger" : "bg-success")} style={{ width: `${percent}%` }} />
      </div>
      <span className={cn("w-10 text-right text-xs", failed ? "text-danger" : "text-muted-foreground")}>{label}</span>
    </div>
  );
}

/** What a finished or failed transfer says under its bar. */
function TransferOutcome({ transfer }: { transfer: Transfer }) {
  if (transfer.status === "error") {
    return <p className="mt-1 text-xs text-danger">{transfer.error ?? "failed"}</p>;
  }
  if (transfer.status === "complete" && transfer.direction === "receive" && transfer.savedPath) {
    return (
      <>
        <p className="mt-1 text-xs text-muted-foreground">
          saved to <span className="font-mono">{transfer.savedPath}</span>
        </p>
        {transfer.previewUrl && isImageName(transfer.fileName) ? <ImagePreview url={transfer.previewUrl} /> : null}
      </>
    );
  }
  if (transfer.status === "pending")
    return <p className="mt-1 text-xs text-muted-foreground">waiting for the peer to accept</p>;
  return null;
}

/** A received image; opens in a new window; hides itself when it cannot load. */
function ImagePreview({ url }: { url: string }) {
  const [broken, setBroken] = useState(false);
  if (broken) return null;
  const open = () => window.open(url, "_blank", "noopener,noreferrer");
  return (
    <img
      src={url}
      alt="Transferred file preview"
      aria-label="Transferred file preview"
      role="button"
      tabIndex={0}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          open();
        }
      }}
      onError={() => setBroken(true)}
      className="mt-2 max-h-[300px] max-w-full cursor-pointer rounded-md md:max-w-[384px]"
    />
  );
}

/** The card of a "file-offer" message: who offers what, then accept, progress or the outcome. */
export function FileOfferCard(props: {
  messageId: string;
  offer: FileOfferBody;
  own: boolean;
  senderName: string;
  timestamp: number;
  peerId: string;
  files: FilesModule | null;
}) {
  const { messageId, offer, own, senderName, timestamp, peerId, files } = props;
  const [problem, setProblem] = useState<string | null>(null);
  const transfer = files?.manager.getTransfer(offer.fileId);
  const pending = files?.fileOffers.some((o) => o.fileId === offer.fileId && o.fromPeerId === peerId);
  const expired = !own && files?.manager.isExpiredOffer(offer.fileId);
  const accept = () => {
    try {
      files?.acceptFileOffer(peerId, offer.fileId);
      setProblem(null);
    } catch (error) {
      setProblem(reasonOf(error));
    }
  };
  return (
    <div
      id={`msg-${messageId}`}
      data-file-id={offer.fileId}
      className="mx-3 my-1 rounded-lg border border-border bg-card px-3 py-2 text-sm"
    >
      <span className="text-xs text-muted-foreground">{timeLabel(timestamp)}</span> {own ? "you" : senderName}{" "}
      {own ? "sent" : "offers"} a file: <span className="font-medium">{offer.fileName}</span>{" "}
      <span className="text-muted-foreground">({formatFileSize(offer.fileSize)})</span>
      {transfer ? (
        <>
          <ProgressBar transfer={transfer} />
          <TransferOutcome transfer={transfer} />
        </>
      ) : pending ? (
        <div className="mt-1 flex items-center gap-2">
          <Button size="sm" onClick={accept}>
            accept
          </Button>
          {problem ? <span className="text-xs text-danger">{problem}</span> : null}
        </div>
      ) : expired ? (
        <p className="mt-1 text-xs text-muted-foreground">offer expired</p>
      ) : null}
    </div>
  );
}

function DirOfferCard({ dir, peerName, files }: { dir: DirOffer; peerName: string; files: FilesModule }) {
  const [problem, setProblem] = useState<string | null>(null);
  const [asked, setAsked] = useState<ReadonlySet<string>>(new Set());
  const request = (name: string) => {
    try {
      files.requestFileFromDir(dir.dirId, name);
      setAsked((s) => new Set(s).add(name));
      setProblem(null);
    } catch (error) {
      setProblem(reasonOf(error));
    }
  };
  return (
    <div className="mx-3 my-1 rounded-lg border border-border bg-card px-3 py-2 text-sm" data-dir-id={dir.dirId}>
      {peerName} shares directory: <span className="font-medium">{dir.dirName}/</span>
      <ul aria-label={`Files in ${dir.dirName}`} className="mt-1 max-h-60 overflow-y-auto">
        {dir.files.map((f) => (
          <li key={f.name} className="flex items-center gap-2 py-0.5">
            <span className="min-w-0 flex-1 truncate">{f.name}</span>
            <span className="text-xs text-muted-foreground">{formatFileSize(f.size)}</span>
            <Button size="sm" variant="outline" aria-label={`download ${f.name}`} onClick={() => request(f.name)}>
              {asked.has(f.name) ? "asked" : "download"}
            </Button>
          </li>
        ))}
      </ul>
      {problem ? <p className="text-xs text-danger">{problem}</p> : null}
    </div>
  );
}

/**
 * After the list: the peer's directory offers, the directories this side
 * offered, and transfers without a file-offer message (files requested from
 * a directory) as "sending" and "receiving" cards.
 */
export function FileListTail({
  peerId,
  peerName,
  files,
  offerIds,
}: {
  peerId: string;
  peerName: string;
  files: FilesModule | null;
  offerIds: ReadonlySet<string>;
}) {
  if (!files) return null;
  const dirs = files.dirOffers.filter((d) => d.fromPeerId === peerId);
  const sentDirs: SentDirOffer[] = files.sentDirOffers.filter((d) => d.peerId === peerId);
  const loose = files.fileTransfers.filter((t) => t.peerId === peerId && !offerIds.has(t.fileId));
  return (
    <>
      {dirs.map((d) => (
        <DirOfferCard key={d.dirId} dir={d} peerName={peerName} files={files} />
      ))}
      {sentDirs.map((d) => (
        <div key={d.dirId} className="mx-3 my-1 rounded-lg border border-border bg-card px-3 py-2 text-sm">
          you shared directory: <span className="font-medium">{d.dirName}/</span>{" "}
          <span className="text-muted-foreground">({plural(d.fileCount, "file")})</span>
        </div>
      ))}
      {loose.map((t) => (
        <div
          key={t.fileId}
          data-file-id={t.fileId}
          className="mx-3 my-1 rounded-lg border border-border bg-card px-3 py-2 text-sm"
        >
          {t.direction === "send" ? "sending" : "receiving"} <span className="font-medium">{t.fileName}</span>{" "}
          <span className="text-muted-foreground">({formatFileSize(t.fileSize)})</span>
          <ProgressBar transfer={t} />
          <TransferOutcome transfer={t} />
        </div>
      ))}
    </>
  );
}

/**
 * Files picked for sending wait here until "send"; a folder is offered at
 * once. Refusals (limits reached, too large, offline) are shown, not only
 * logged.
 */
export function Attachments({
  peerId,
  files,
  linkOpen,
}: {
  peerId: string;
  files: FilesModule | null;
  linkOpen: boolean;
}) {
  return files ? <AttachmentBar peerId={peerId} files={files} linkOpen={linkOpen} /> : null;
}

function AttachmentBar({ peerId, files, linkOpen }: { peerId: string; files: FilesModule; linkOpen: boolean }) {
  const bridge = useBridge();
  const { loggers } = usePlatform();
  const [staged, setStaged] = useState<string[]>([]);
  const [notes, setNotes] = useState<string[]>([]);
  const log = loggers.get("file");

  const pick = async (directory: boolean) => {
    try {
      const chosen = (await bridge.call("plugin:dialog.open", directory ? { directory: true } : { multiple: true })) as
        string[] | null;
      if (!chosen || chosen.length === 0) return;
      if (directory) {
        for (const dir of chosen) {
          await files.sendDirOffer(peerId, dir).catch((error: unknown) => {
            log.warn("failed to send directory offer", error);
            setNotes((n) => [...n, `${dir.slice(dir.lastIndexOf("/") + 1)} not offered: ${reasonOf(error)}`]);
          });
        }
      } else {
        setStaged((s) => [...s, ...chosen.filter((p) => !s.includes(p))]);
      }
    } catch (error) {
      log.warn("failed to stage files", error);
      setNotes((n) => [...n, `the file dialog failed: ${reasonOf(error)}`]);
    }
  };

  const sendAll = async () => {
    const paths = staged;
    setStaged([]);
    setNotes([]);
    for (const path of paths) {
      try {
        await files.sendFileOffer(peerId, path);
      } catch (error) {
        log.warn("failed to send file offer", error);
        setNotes((n) => [...n, `${path.slice(path.lastIndexOf("/") + 1)} not sent: ${reasonOf(error)}`]);
      }
    }
  };

  return (
    <div className="border-t border-border px-4 pt-2 text-sm">
      <div className="flex flex-wrap items-center gap-2">
        <Button
          size="sm"
          variant="ghost"
          disabled={!linkOpen}
          onClick={() => void pick(false)}
          aria-label="Attach files"
          title="Attach files"
        >
          <Paperclip aria-hidden />
          files
        </Button>
        <Button
          size="sm"
          variant="ghost"
          disabled={!linkOpen}
          onClick={() => void pick(true)}
          aria-label="Share a folder"
          title="Share a folder"
        >
          <FolderUp aria-hidden />
          folder
        </Button>
        {staged.map((path) => {
          const name = path.slice(path.lastIndexOf("/") + 1);
          return (
            <span key={path} className="inline-flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-xs">
              {name}
              <button
                type="button"
                aria-label={`Remove ${name}`}
                title={`Remove ${name}`}
                onClick={() => setStaged((s) => s.filter((p) => p !== path))}
              >
                <X aria-hidden className="size-3" />
              </button>
            </span>
          );
        })}
        {staged.length > 0 ? (
          <Button size="sm" onClick={() => void sendAll()}>
            {`send ${plural(staged.length, "file")}`}
          </Button>
        ) : null}
      </div>
      {notes.length > 0 ? (
        <div role="alert" className="mt-1 flex items-start gap-2 text-xs text-danger">
          <ul className="flex-1">
            {notes.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
          </ul>
          <button type="button" aria-label="Dismiss" onClick={() => setNotes([])}>
            <X aria-hidden className="size-3" />
          </button>
        </div>
      ) : null}
    </div>
  );
}
