// Types of tolve/file-type (file-type.js).

/** A custom detector for file-type's FileTypeParser (tolve/file-type). */
export interface Detector {
  id: string;
  detect(tokenizer: unknown): Promise<{ext: string; mime: string} | undefined>;
}
export const detector: Detector;
export function createDetector(options?: {name?: string | null}): Detector;
