export interface FileOfferBody {
  fileId: string;
  fileName: string;
  fileSize: number;
}

/** The body of a file-offer message, or null when it does not parse. */
export function parseFileOffer(body: string): FileOfferBody | null {
  try {
    const v = JSON.parse(body) as Record<string, unknown>;
    if (typeof v.fileId === "string" && typeof v.fileName === "string" && typeof v.fileSize === "number") {
      return { fileId: v.fileId, fileName: v.fileName, fileSize: v.fileSize };
    }
  } catch {
    // falls through
  }
  return null;
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

const IMAGE_EXTENSIONS = [".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"];

/** Whether a file of this name gets an image preview (by its extension, any case). */
export function isImageName(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot >= 0 && IMAGE_EXTENSIONS.includes(name.slice(dot).toLowerCase());
}
