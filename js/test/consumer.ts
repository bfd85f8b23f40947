// A TypeScript program written against the package's declarations; the
// types test compiles it with tsc --strict.
import {identify, identifyReader, match, ranges, formatName, version, type Result} from '../index.js';
import {detector, createDetector} from '../file-type.js';

async function main(): Promise<void> {
  const fromPath: Result = await identify('upload.bin');
  const fromBytes = await identify(new Uint8Array(16), {name: 'setup.exe'});
  const fromBlob = await identify(new Blob([]), {name: null});
  const fromUrl = await identify(new URL('https://example.invalid/a.zip'), {fetchOptions: {credentials: 'omit'}});
  const format: string | null = fromPath.format;
  const code: number = fromBytes.match(['zip', 'arj']);
  const mime: string = fromBlob.mime;
  const offset: number | null = fromUrl.offset;
  const agrees: boolean | null = fromUrl.nameAgrees;
  const list: Array<[number, number]> = await ranges(100, 'a.exe');
  const far: Array<[number | bigint, number]> = await ranges(2n ** 63n - 1n, 'a.pak');
  const fromFarUrl = await identify(new URL('https://example.invalid/b.pak'), {timeout: 5000});
  const tail: number | bigint | null = fromFarUrl.tailOffset;
  const size: number | bigint = fromFarUrl.size;
  const viaReader = await identifyReader({size: 4, name: 'x', read: async (rs) => rs.map(() => new Uint8Array(0))});
  const inOrder = await identifyReader({size: 2n ** 60n, read: async (rs, enough) => {
    const chunks = rs.map(() => new Uint8Array(0));
    return enough?.(chunks) ? chunks : chunks;
  }});
  const exit: number = await match('x', ['zip']);
  const name: string | null = await formatName(7);
  const v: string = await version();
  const found = await detector.detect(null);
  const ext: string | undefined = found?.ext;
  createDetector({name: 'setup.exe'});
  console.log(format, code, mime, offset, agrees, list, far, tail, size, viaReader.bytesRead, inOrder.size, exit, name, v, ext);
}

void main();
