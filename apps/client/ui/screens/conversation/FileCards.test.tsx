// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChangeNotifier } from "../../engine/change-notifier";
import { FileTransferError, type Transfer } from "../../engine/files/file-transfer";
import type { FilesModule } from "../../engine/files/files-module";
import { isImageName } from "./file-card";
import { FileListTail, FileOfferCard, ProgressBar } from "./FileCards";

const PEER = "b2".repeat(32);

afterEach(cleanup);

function transfer(extra: Partial<Transfer>): Transfer {
  return {
    fileId: "F",
    fileName: "a.bin",
    fileSize: 1000,
    peerId: PEER,
    direction: "receive",
    progress: 0.42,
    status: "transferring",
    ...extra,
  };
}

/** The parts of the files module the cards read and call. */
function fakeFiles(state: { transfers?: Transfer[]; offers?: string[]; accept?: () => void }): FilesModule {
  const transfers = state.transfers ?? [];
  return {
    changes: new ChangeNotifier(),
    manager: {
      getTransfer: (id: string) => transfers.find((t) => t.fileId === id),
      isExpiredOffer: () => false,
    },
    fileOffers: (state.offers ?? []).map((fileId) => ({ fileId, fileName: "x", fileSize: 1, fromPeerId: PEER })),
    fileTransfers: transfers,
    dirOffers: [],
    sentDirOffers: [],
    acceptFileOffer: vi.fn(state.accept ?? (() => {})),
  } as unknown as FilesModule;
}

describe("progress bar", () => {
  it.each([
    ["transferring", transfer({}), "42%", "bg-success", "42%"],
    ["failed (keeps its width)", transfer({ status: "error" }), "error", "bg-danger", "42%"],
    ["complete", transfer({ status: "complete", progress: 1 }), "done", "bg-success", "100%"],
  ])("%s: reads %s", (_name, t, label, colour, width) => {
    render(<ProgressBar transfer={t} />);
    const bar = screen.getByRole("progressbar");
    expect(screen.getByText(label)).toBeTruthy();
    const fill = bar.firstElementChild as HTMLElement;
    expect(fill.className).toContain(colour);
    expect(fill.style.width).toBe(width);
  });
});

describe("file offer card", () => {
  const offer = { fileId: "F", fileName: "cat.png", fileSize: 2048 };
  const card = (files: FilesModule, own = false) =>
    render(
      <FileOfferCard
        messageId="M"
        offer={offer}
        own={own}
        senderName="bob"
        timestamp={0}
        peerId={PEER}
        files={files}
      />,
    );

  it("offers accept for a pending offer and shows why it could not start", () => {
    const files = fakeFiles({
      offers: ["F"],
      accept: () => {
        throw new FileTransferError("LIMITS", "6 transfers (10 MiB) are open");
      },
    });
    card(files);
    expect(screen.getByText(/bob/).textContent).toContain("bob offers a file: cat.png (2.0 KB)");
    fireEvent.click(screen.getByRole("button", { name: "accept" }));
    // eslint-disable-next-line @typescript-eslint/unbound-method -- expect() only reads the mock's calls
    expect(files.acceptFileOffer).toHaveBeenCalledWith(PEER, "F");
    expect(screen.getByText("6 transfers (10 MiB) are open")).toBeTruthy();
  });

  it("shows where a received file was saved, and its preview for an image", () => {
    card(
      fakeFiles({
        transfers: [
          transfer({
            fileName: "cat.png",
            status: "complete",
            progress: 1,
            savedPath: "/home/u/Desktop/cat.png",
            previewUrl: "/received/t",
          }),
        ],
      }),
    );
    expect(screen.getByText("/home/u/Desktop/cat.png").parentElement?.textContent).toBe(
      "saved to /home/u/Desktop/cat.png",
    );
    const img = screen.getByRole("button", { name: "Transferred file preview" });
    expect(img.getAttribute("src")).toBe("/received/t");
    fireEvent.error(img);
    expect(screen.queryByRole("button", { name: "Transferred file preview" })).toBeNull();
  });

  it("says why a transfer failed", () => {
    card(fakeFiles({ transfers: [transfer({ status: "error", error: "the connection closed" })] }), true);
    expect(screen.getByText("the connection closed")).toBeTruthy();
    expect(screen.getByText(/you/).textContent).toContain("you sent a file: cat.png");
  });
});

it("transfers without a file-offer message show as sending and receiving cards", () => {
  const files = fakeFiles({
    transfers: [
      transfer({ fileId: "A", fileName: "in.txt" }),
      transfer({ fileId: "B", fileName: "out.txt", direction: "send" }),
    ],
  });
  render(<FileListTail peerId={PEER} peerName="bob" files={files} offerIds={new Set(["A"])} />);
  expect(screen.queryByText("in.txt")).toBeNull();
  expect(screen.getByText("out.txt").parentElement?.textContent).toMatch(/^sending out.txt/);
});

it.each([
  ["cat.PNG", true],
  ["a.jpeg", true],
  ["a.webp", true],
  ["a.bmp", true],
  ["a.svg", false],
  ["png", false],
  ["a.png.txt", false],
])("%s is previewed: %s", (name, image) => {
  expect(isImageName(name)).toBe(image);
});
