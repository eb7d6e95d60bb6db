import { clsx, type ClassValue } from "clsx";

/** The class names of the given values joined (CSS-module classes, so nothing to deduplicate). */
export function cn(...inputs: ClassValue[]): string {
  return clsx(inputs);
}
