export const UPLOAD_LIMIT_BYTES = 8 * 1024 * 1024;

/** A no-break space: a number never wraps away from its unit. */
export const NBSP = "\u00a0";

/** Binary sizes ("1.5 Mo", "2 Ko"); `space` joins the number and its unit. */
export function formatFileSize(bytes: number, space: string = NBSP): string {
  if (bytes >= 1024 * 1024) {
    const mb = bytes / (1024 * 1024);
    return `${Number.isInteger(mb) ? mb : mb.toFixed(1)}${space}Mo`;
  }
  return `${Math.max(1, Math.round(bytes / 1024))}${space}Ko`;
}

/**
 * The refusal text for a file over the upload limit, or null when it fits.
 * It travels in the 413 answer's body, so its sizes take plain spaces.
 */
export function checkUploadSize(file: { name: string; size: number }): string | null {
  if (file.size <= UPLOAD_LIMIT_BYTES) return null;
  return `${file.name} pèse ${formatFileSize(file.size, " ")}, la limite est de ${formatFileSize(UPLOAD_LIMIT_BYTES, " ")}.`;
}

/**
 * Decimal sizes for downloads (1 500 000 000 bytes read "1.5 Go"). The unit
 * follows the byte count before rounding, so 999 999 999 bytes read
 * "1000 Mo". The number and its unit are joined by a no-break space.
 */
export function formatDecimalSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)}${NBSP}Go`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)}${NBSP}Mo`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)}${NBSP}ko`;
  return `${Math.round(bytes)}${NBSP}o`;
}
