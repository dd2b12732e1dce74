// Map artwork for the tactical map tests, drawn here at the size a test
// asks for and encoded as PNG (8-bit RGB, no filtering, zlib from node):
//
//   drawArtwork(80, 60)                      // solid ARTWORK_RGB
//   drawArtwork(80, 60, (x, y) => [r, g, b]) // any picture
//
// and a playwright route handler that answers the map-image hosts with such
// pictures (with CORS, so the page may read its canvas back).
import { deflateSync } from 'node:zlib';

export const ARTWORK_RGB = Object.freeze([40, 90, 140]);

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

export function drawArtwork(width, height, paint = () => ARTWORK_RGB) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  let at = 0;
  for (let y = 0; y < height; y += 1) {
    rows[at++] = 0; // no filter
    for (let x = 0; x < width; x += 1) {
      const [r, g, b] = paint(x, y);
      rows[at++] = r;
      rows[at++] = g;
      rows[at++] = b;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A route for context.route: `images` maps a path ("/maps/1.png") to a
// PNG buffer; other paths answer 404. Every request is recorded in
// `requested`.
export function artworkRoute(images, requested = []) {
  return async (route) => {
    const url = new URL(route.request().url());
    requested.push(url.href);
    const body = images[url.pathname];
    const headers = { 'Access-Control-Allow-Origin': '*' };
    if (!body) {
      await route.fulfill({ status: 404, headers, contentType: 'text/plain', body: 'not found' });
      return;
    }
    await route.fulfill({ status: 200, headers, contentType: 'image/png', body });
  };
}
