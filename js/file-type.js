// A detector for the npm package file-type: its custom detectors run
// before its own, so that
//
//   import {fileTypeFromFile} from 'file-type';
//   import {detector} from 'tolve/file-type';
//   await fileTypeFromFile('old.arc', {customDetectors: [detector]});
//   // {ext: 'arc', mime: 'application/x-arc'}
//
// reports what TOLVE knows and file-type does not: ARC, HYP, PAK, SQZ and
// ZOO archives, and the archive inside a self-extracting .EXE (which
// file-type calls "exe").  For the formats file-type has detectors of its
// own (ZIP, ARJ, LZH, RAR, GIF, JPG, BMP) the detector gives way, so that
// file-type still tells a .docx or an .apk from a plain ZIP.  It reads
// through file-type's tokenizer without moving it, only the ranges the
// rules need, and only where the tokenizer knows the object's size (a
// file, a buffer, a Blob; not a stream of unknown length).
import {identifyReader} from './index.js';
import {lastComponent} from './sources.js';

// Formats that file-type detects itself, by TOLVE's name.
const KNOWN_TO_FILE_TYPE = new Set(['ZIP', 'ARJ', 'LZH', 'RAR', 'GIF', 'JPG', 'BMP']);

// A tokenizer that delivers fewer bytes than a range holds (a stream
// shorter than the size it was announced with) ends the object there, as
// a short read does for the C library's reader: only the bytes it gave
// are seen.  One that ends before a range starts (strtok3 then reports an
// end of stream, or a negative count) gives that range nothing.
function tokenizerReader(tokenizer, name) {
  return {
    size: tokenizer.fileInfo.size,
    name,
    async read(ranges) {
      const parts = [];
      for (const [offset, length] of ranges) {
        const buffer = new Uint8Array(length);
        let got;
        try {
          got = await tokenizer.peekBuffer(buffer, {position: offset, length, mayBeLess: true});
        } catch (error) {
          if (error?.name !== 'EndOfStreamError') throw error;
          got = 0;
        }
        got = Number.isSafeInteger(got) ? Math.max(0, Math.min(got, length)) : 0;
        parts.push(buffer.subarray(0, got));
      }
      return parts;
    },
  };
}

/**
 * A detector whose rules see `options.name` as the object's name (what sends
 * an .EXE to the self-extractor scan); without it, the path that
 * fileTypeFromFile() was given, and no name for a buffer or a Blob.
 */
export function createDetector(options = {}) {
  return {
    id: 'tolve',
    async detect(tokenizer) {
      const size = tokenizer.fileInfo?.size;
      if (!Number.isSafeInteger(size) || tokenizer.position !== 0) return undefined;
      const path = tokenizer.fileInfo.path;
      const name = options.name !== undefined ? options.name : typeof path === 'string' ? lastComponent(path) : null;
      const result = await identifyReader(tokenizerReader(tokenizer, name));
      if (result.format === null) return undefined;
      if (result.container === null && KNOWN_TO_FILE_TYPE.has(result.format)) return undefined;
      return {
        ext: result.format.toLowerCase(),
        mime: result.container === null ? result.mime : result.carriedMime,
      };
    },
  };
}

/** The detector, with the name of the path it is given, if any. */
export const detector = createDetector();
