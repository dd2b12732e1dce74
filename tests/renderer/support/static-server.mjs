// A tiny HTTP server on 127.0.0.1 that serves the page folder the way the
// shell's page origin does: the fallback chain (path, path + ".html",
// path + "/index.html", "index.html") and MIME types by extension. Extra
// routes (test fixtures) can be added with their own headers.
//
// With { csp: true } pages are served under the shell's content security
// policy: every inline <style> gets a fresh nonce that goes into style-src
// (so 'unsafe-inline' no longer applies there), and script-src allows 'self'
// and the hashes of the page's inline scripts only.
import { createHash, randomInt } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_FOLDER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src/renderer');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

async function readPageFile(key) {
  // Keys are "/relative/path"; nothing outside the page folder is served.
  const file = path.resolve(PAGE_FOLDER, '.' + key);
  if (!file.startsWith(PAGE_FOLDER + path.sep)) return null;
  try {
    return await readFile(file);
  } catch {
    return null;
  }
}

async function lookup(rawPath) {
  let p = rawPath;
  if (p.endsWith('/')) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch {
    /* keep it as it is */
  }
  p = p.replace(/^\//, '');
  const candidates = p === '' ? ['/index.html'] : ['/' + p, '/' + p + '.html', '/' + p + '/index.html', '/index.html'];
  for (const key of candidates) {
    const body = await readPageFile(key);
    if (body) return { key, body };
  }
  return null;
}

const POLICY = {
  'default-src': ["'self'"],
  'script-src': ["'self'"],
  'style-src': ["'self'", "'unsafe-inline'"],
  // The maker's two map-image hosts, as the shell's policy has them (tests
  // route them to drawn artwork).
  'img-src': ["'self'", 'data:', 'https://img.brindlex.example', 'https://img.dev.brindlex.example'],
  'media-src': ["'self'"],
  'connect-src': ["'self'"],
};

// The page with nonces in its style elements, and its policy; `mediaOrigins`
// join img-src and media-src (the shell's local asset host).
function withPolicy(html, mediaOrigins = []) {
  const nonces = [];
  const page = html.replace(/<style(?=[\s>])/gi, () => {
    const nonce = String(randomInt(1, 2 ** 48));
    nonces.push(nonce);
    return `<style nonce="${nonce}"`;
  });
  const hashes = [];
  for (const match of page.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi)) {
    if (/\ssrc\s*=/i.test(match[1] || '')) continue;
    hashes.push(`'sha256-${createHash('sha256').update(match[2].replace(/\r\n?/g, '\n')).digest('base64')}'`);
  }
  const directives = { ...POLICY };
  directives['img-src'] = [...POLICY['img-src'], ...mediaOrigins];
  directives['media-src'] = [...POLICY['media-src'], ...mediaOrigins];
  directives['script-src'] = [...POLICY['script-src'], ...hashes];
  directives['style-src'] = [...POLICY['style-src'], ...nonces.map((n) => `'nonce-${n}'`)];
  const policy = Object.entries(directives)
    .map(([name, sources]) => `${name} ${sources.join(' ')}`)
    .join('; ');
  return { page, policy };
}

// routes: { "/fixture.html": { body, headers } }
export async function startStaticServer(routes = {}, { csp = false, mediaOrigins = [] } = {}) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const route = routes[url.pathname];
    if (route) {
      res.writeHead(200, { 'Content-Type': MIME['.html'], ...(route.headers || {}) });
      res.end(route.body);
      return;
    }
    const found = await lookup(url.pathname);
    if (!found) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const type = MIME[path.extname(found.key)] || 'application/octet-stream';
    if (csp && found.key.endsWith('.html')) {
      const { page, policy } = withPolicy(found.body.toString('utf8'), mediaOrigins);
      res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': policy });
      res.end(page);
      return;
    }
    res.writeHead(200, { 'Content-Type': type });
    res.end(found.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
