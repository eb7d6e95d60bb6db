export const UPLOAD_LIMIT_BYTES = 8 * 1024 * 1024;

/** A no-break space: a number never wraps away from its unit. */
export const NBSP = "\u00a0";

export function formatFileSize(bytes: number): string {
  if (bytes >= 1024 * 1024) {
    const mb = bytes / (1024 * 1024);
    return `${Number.isInteger(mb) ? mb : mb.toFixed(1)}${NBSP}Mo`;
  }
  return `${Math.max(1, Math.round(bytes / 1024))}${NBSP}Ko`;
}

/** The refusal text for a file over the upload limit, or null when it fits. */
export function checkUploadSize(file: { name: string; size: number }): string | null {
  if (file.size <= UPLOAD_LIMIT_BYTES) return null;
  return `${file.name} pèse ${formatFileSize(file.size)}, la limite est de ${formatFileSize(UPLOAD_LIMIT_BYTES)}.`;
}

/**
 * Decimal sizes for downloads (1 500 000 000 bytes read "1.5 Go"). The unit
 * is chosen after rounding, so 999 999 999 bytes read "1.0 Go", not "1000 Mo".
 * The number and its unit are joined by a no-break space.
 */
export function formatDecimalSize(bytes: number): string {
  if (bytes >= 1e9 || Math.round(bytes / 1e6) >= 1000) return `${(bytes / 1e9).toFixed(1)}${NBSP}Go`;
  if (bytes >= 1e6 || Math.round(bytes / 1e3) >= 1000) return `${(bytes / 1e6).toFixed(0)}${NBSP}Mo`;
  if (bytes >= 1e3 || Math.round(bytes) >= 1000) return `${(bytes / 1e3).toFixed(0)}${NBSP}ko`;
  return `${Math.round(bytes)}${NBSP}o`;
}
