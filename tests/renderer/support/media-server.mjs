// A second origin for page tests that serves local media the way the shell's
// loopback asset server does: GET and HEAD with one byte range (206 with
// Content-Range, 416 when unsatisfiable), CORS for the page origin (so a
// page may read a frame's pixels), and "Cache-Control: no-store".
//
//   const media = await startMediaServer();
//   media.set('/recordings/a.webm', { body: buffer });   // served
//   media.set('/recordings/b.webm', { hang: true });     // never answers
//   media.url('/recordings/a.webm')                      // its address
// Any other path answers 404. `media.base` is what the fake page interface's
// convertFileSrc puts before a path.
import { createServer } from 'node:http';

const TYPES = { '.webm': 'video/webm', '.mp4': 'video/mp4', '.png': 'image/png', '.jpg': 'image/jpeg' };

function typeOf(path) {
  const dot = path.lastIndexOf('.');
  return (dot >= 0 && TYPES[path.slice(dot).toLowerCase()]) || 'application/octet-stream';
}

// "bytes=first-last" or "bytes=-suffix" against a body of `size` bytes.
function parseRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/.exec(String(header || '').trim());
  if (!match || (match[1] === '' && match[2] === '')) return null;
  let first;
  let last;
  if (match[1] === '') {
    first = Math.max(0, size - Number(match[2]));
    last = size - 1;
  } else {
    first = Number(match[1]);
    last = match[2] === '' ? size - 1 : Math.min(size - 1, Number(match[2]));
  }
  if (first >= size || first > last) return { unsatisfiable: true };
  return { first, last };
}

export async function startMediaServer({ allowOrigin = '*' } = {}) {
  const files = new Map();
  const requests = [];
  const hanging = new Set();
  let origin = allowOrigin;
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = decodeURIComponent(url.pathname.replace(/^\/asset/, ''));
    requests.push({ method: req.method, path, range: req.headers.range || null });
    const cors = { 'Access-Control-Allow-Origin': origin, 'Cache-Control': 'no-store' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors, 'Access-Control-Allow-Methods': 'GET, HEAD, OPTIONS', 'Access-Control-Allow-Headers': 'Range' });
      res.end();
      return;
    }
    const file = files.get(path);
    if (!file || file.status === 404) {
      res.writeHead(404, { ...cors, 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    if (file.hang) {
      hanging.add(res);
      res.on('close', () => hanging.delete(res));
      return;
    }
    const body = file.body;
    const headers = {
      ...cors,
      'Content-Type': file.type || typeOf(path),
      'Accept-Ranges': 'bytes',
      'Access-Control-Expose-Headers': 'Accept-Ranges, Content-Length, Content-Range',
    };
    const range = req.headers.range ? parseRange(req.headers.range, body.length) : null;
    if (range && range.unsatisfiable) {
      res.writeHead(416, { ...headers, 'Content-Range': `bytes */${body.length}` });
      res.end();
      return;
    }
    if (range) {
      const part = body.subarray(range.first, range.last + 1);
      res.writeHead(206, { ...headers, 'Content-Length': part.length, 'Content-Range': `bytes ${range.first}-${range.last}/${body.length}` });
      res.end(req.method === 'HEAD' ? undefined : part);
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const serverOrigin = `http://127.0.0.1:${port}`;
  const base = `${serverOrigin}/asset`;
  return {
    origin: serverOrigin,
    base,
    requests,
    url: (path) => base + encodeURI(path),
    set: (path, spec) => files.set(path, spec),
    clear: () => files.clear(),
    allowOrigin: (value) => {
      origin = value;
    },
    close: () =>
      new Promise((resolve) => {
        for (const res of hanging) res.destroy();
        server.close(resolve);
        server.closeAllConnections?.();
      }),
  };
}
