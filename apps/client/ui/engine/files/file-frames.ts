// The frames of file and folder transfers: offers, acceptance, the chunks,
// and a request for one file of an offered folder.
import { MAX_DIR_OFFER_FILES, MAX_FILE_NAME_BYTES } from "../messaging/envelope";
import { defineFrame, int, list, num, record, text } from "../messaging/frames";

const fileName = () => text({ min: 1, maxBytes: MAX_FILE_NAME_BYTES });

export const fileOfferFrame = defineFrame({
  type: "file-offer",
  fields: { fileId: text({ min: 1 }), fileName: fileName(), fileSize: num({ above: 0 }) },
  budget: { burst: 20, perSecond: 1 },
  stores: () => 1,
  rejectText: "rejected invalid file-offer from",
  awaited: false,
});

export const fileAcceptFrame = defineFrame({
  type: "file-accept",
  fields: { fileId: text({ min: 1 }) },
  rejectText: "rejected invalid file-accept from",
  awaited: true,
});

export const fileChunkFrame = defineFrame({
  type: "file-chunk",
  fields: { fileId: text({ min: 1 }), chunkIndex: int(), totalChunks: int(), data: text() },
  rejectText: "rejected invalid file-chunk from",
  awaited: true,
});

export const dirOfferFrame = defineFrame({
  type: "dir-offer",
  fields: {
    dirId: text({ min: 1 }),
    dirName: fileName(),
    files: list(record({ name: fileName(), size: num({ min: 0 }) }), { max: MAX_DIR_OFFER_FILES }),
  },
  budget: { burst: 10, perSecond: 0.5 },
  stores: () => 1,
  rejectText: "rejected invalid dir-offer from",
  awaited: false,
});

export const fileRequestFrame = defineFrame({
  type: "file-request",
  fields: { dirId: text({ min: 1 }), fileName: fileName() },
  rejectText: "rejected invalid file-request from",
  awaited: true,
});

export const FILE_FRAMES = [fileOfferFrame, fileAcceptFrame, fileChunkFrame, dirOfferFrame, fileRequestFrame] as const;
