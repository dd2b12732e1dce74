// The replay page's modules stand on floors, read from their own imports:
// the base (replay/base/) imports only the base; each part of the page (a
// folder of replay/) imports the base and its own modules; only the shell
// (replay/shell.mjs) imports the parts, and only the page script imports
// the shell; no import runs in a circle. The overlay's modules hold no
// circle either. The rules are shown first on small layouts that break
// them, so a check that sees nothing cannot pass for one that holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PAGE_FOLDER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/renderer');

// The page-folder files a module imports (static, dynamic and re-exports).
function importsOf(file) {
  const source = readFileSync(path.join(PAGE_FOLDER, file), 'utf8');
  const pattern = /(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]|import\s*\(\s*['"]([^'"]+)['"]\s*\)|import\s+['"]([^'"]+)['"]/g;
  return [...source.matchAll(pattern)]
    .map((m) => m[1] || m[2] || m[3])
    .map((specifier) => path.relative(PAGE_FOLDER, path.resolve(path.dirname(path.join(PAGE_FOLDER, file)), specifier)).split(path.sep).join('/'));
}

function graphOf(files) {
  return Object.fromEntries(files.map((file) => [file, importsOf(file)]));
}

function modulesUnder(folder) {
  return readdirSync(path.join(PAGE_FOLDER, folder), { recursive: true })
    .filter((file) => file.endsWith('.mjs'))
    .map((file) => `${folder}/${file.split(path.sep).join('/')}`);
}

// The floor of a replay module: "entry" (the page script), "shell", "base",
// or the name of its part.
function floorOf(file) {
  if (file === 'replay.js') return 'entry';
  const parts = file.split('/');
  if (parts[0] !== 'replay') return null;
  if (parts.length === 2) return parts[1] === 'shell.mjs' ? 'shell' : null;
  return parts.length === 3 ? parts[1] : null;
}

// Every import that breaks the floors, then every circle, in words.
function layoutFaults(graph, floors = floorOf) {
  const faults = [];
  for (const [from, targets] of Object.entries(graph)) {
    const own = floors(from);
    if (own === null) faults.push(`${from} stands on no floor`);
    for (const to of targets) {
      const other = floors(to);
      const allowed =
        (own === 'entry' && other === 'shell') ||
        (own === 'shell' && other !== 'entry' && other !== 'shell' && other !== null) ||
        (own !== 'entry' && own !== 'shell' && (other === 'base' || other === own));
      if (!allowed) faults.push(`${from} imports ${to}`);
    }
  }
  return [...faults, ...circles(graph)];
}

function circles(graph) {
  const found = [];
  const state = new Map();
  const visit = (file, trail) => {
    if (state.get(file) === 'done') return;
    if (state.get(file) === 'open') {
      found.push(`circle: ${[...trail.slice(trail.indexOf(file)), file].join(' -> ')}`);
      return;
    }
    state.set(file, 'open');
    for (const next of graph[file] || []) visit(next, [...trail, file]);
    state.set(file, 'done');
  };
  for (const file of Object.keys(graph)) visit(file, []);
  return found;
}

test('the replay page stands on floors without a circle, and so does the overlay', () => {
  const layouts = [
    ['a sound layout', {
      'replay.js': ['replay/shell.mjs'],
      'replay/shell.mjs': ['replay/base/page.mjs', 'replay/player/player.mjs', 'replay/timeline/timeline.mjs'],
      'replay/player/player.mjs': ['replay/player/media.mjs', 'replay/base/page.mjs'],
      'replay/player/media.mjs': ['replay/base/page.mjs'],
      'replay/timeline/timeline.mjs': ['replay/base/clock.mjs'],
      'replay/base/clock.mjs': [],
      'replay/base/page.mjs': ['replay/base/clock.mjs'],
    }, []],
    ['a part imports another part', {
      'replay/player/player.mjs': ['replay/timeline/timeline.mjs'],
      'replay/timeline/timeline.mjs': [],
    }, ['replay/player/player.mjs imports replay/timeline/timeline.mjs']],
    ['the base imports a part', {
      'replay/base/page.mjs': ['replay/player/player.mjs'],
      'replay/player/player.mjs': [],
    }, ['replay/base/page.mjs imports replay/player/player.mjs']],
    ['a part imports the shell', {
      'replay/shell.mjs': ['replay/focus/focus.mjs'],
      'replay/focus/focus.mjs': ['replay/shell.mjs'],
    }, ['replay/focus/focus.mjs imports replay/shell.mjs', 'circle: replay/shell.mjs -> replay/focus/focus.mjs -> replay/shell.mjs']],
    ['a circle inside one part', {
      'replay/tactical/map.mjs': ['replay/tactical/units.mjs'],
      'replay/tactical/units.mjs': ['replay/tactical/map.mjs'],
    }, ['circle: replay/tactical/map.mjs -> replay/tactical/units.mjs -> replay/tactical/map.mjs']],
    ['a module beside the shell', {
      'replay/shell.mjs': ['replay/helpers.mjs'],
      'replay/helpers.mjs': [],
    }, ['replay/shell.mjs imports replay/helpers.mjs', 'replay/helpers.mjs stands on no floor']],
  ];
  for (const [name, graph, expected] of layouts) assert.deepEqual(layoutFaults(graph), expected, name);

  const replay = graphOf(['replay.js', ...modulesUnder('replay')]);
  assert.ok(Object.keys(replay).some((file) => floorOf(file) === 'base'), 'the page has a base');
  assert.deepEqual(layoutFaults(replay), []);
  assert.deepEqual(circles(graphOf(modulesUnder('overlay'))), []);
});
