export const UPLOAD_LIMIT_BYTES = 8 * 1024 * 1024;

export function formatFileSize(bytes: number): string {
  if (bytes >= 1024 * 1024) {
    const mb = bytes / (1024 * 1024);
    return `${Number.isInteger(mb) ? mb : mb.toFixed(1)} Mo`;
  }
  return `${Math.max(1, Math.round(bytes / 1024))} Ko`;
}

/** The refusal text for a file over the upload limit, or null when it fits. */
export function checkUploadSize(file: { name: string; size: number }): string | null {
  if (file.size <= UPLOAD_LIMIT_BYTES) return null;
  return `${file.name} pèse ${formatFileSize(file.size)}, la limite est de ${formatFileSize(UPLOAD_LIMIT_BYTES)}.`;
}

/** Decimal sizes for downloads (1 500 000 000 bytes read "1.5 Go"). */
export function formatDecimalSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} Go`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(0)} Mo`;
  if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(0)} ko`;
  return `${bytes} o`;
}
