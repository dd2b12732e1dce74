// UploadModel under node: sizes, names, dropped files, progress, the upload's
// arguments and the report link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/upload-model.js');

test('file sizes have one decimal in steps of 1024', () => {
  const cases = [
    [0, '0 B'],
    [512, '512.0 B'],
    [1023, '1023.0 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [157286400, '150.0 MB'],
    [5.5 * 1024 ** 3, '5.5 GB'],
    [2 * 1024 ** 4, '2048.0 GB'],
    [-5, '0 B'],
    [NaN, '0 B'],
    ['1536', '0 B'],
    [undefined, '0 B'],
  ];
  for (const [bytes, text] of cases) assert.equal(model.formatSize(bytes), text, String(bytes));
});

test('the file name is the last part after a slash or backslash', () => {
  const cases = [
    ['/home/ayla/Games/wow/_retail_/Logs/WoWCombatLog-021524_201512.txt', 'WoWCombatLog-021524_201512.txt'],
    ['C:\\World of Warcraft\\_retail_\\Logs\\WoWCombatLog.txt', 'WoWCombatLog.txt'],
    ['Z:\\mixed/path\\log.txt', 'log.txt'],
    ['log.txt', 'log.txt'],
    [null, ''],
  ];
  for (const [path, name] of cases) assert.equal(model.fileName(path), name, String(path));
});

test('only the first dropped path counts and it must be a .txt file', () => {
  const notALog = { error: 'Please drop a combat log file (.txt)' };
  const cases = [
    [['/logs/WoWCombatLog.TXT'], { path: '/logs/WoWCombatLog.TXT' }],
    [['/logs/WoWCombatLog.txt', '/logs/notes.log'], { path: '/logs/WoWCombatLog.txt' }],
    [['/logs/notes.log', '/logs/WoWCombatLog.txt'], notALog],
    [['/logs/WoWCombatLog.txt.gz'], notALog],
    [['/logs/txt'], notALog],
    [[42], notALog],
    [[], null],
    [null, null],
  ];
  for (const [paths, outcome] of cases) assert.deepEqual(model.droppedFile(paths), outcome, JSON.stringify(paths));
});

test('progress events move the bar and the line, capped at 99 until the answer', () => {
  const uploading = (progress_percent, bytes_uploaded = 0, total_bytes = 0) => ({
    status: 'uploading',
    progress_percent,
    bytes_uploaded,
    total_bytes,
  });
  const cases = [
    ['99.6 % shows 99', null, uploading(99.6), { percent: 99, line: 'Uploading...' }],
    ['100 % shows 99', 'uploading', uploading(100, 3072, 3072), { percent: 99, line: 'Uploading... 3.0 KB / 3.0 KB' }],
    ['rounded', 'uploading', uploading(50.5, 1536, 3072), { percent: 51, line: 'Uploading... 1.5 KB / 3.0 KB' }],
    ['a negative percentage', 'uploading', uploading(-3), { percent: 0, line: 'Uploading...' }],
    ['no percentage', 'uploading', { status: 'uploading' }, { percent: 0, line: 'Uploading...' }],
    ['requesting', null, { status: 'requesting' }, { percent: null, line: 'Preparing upload...' }],
    ['complete after uploading', 'uploading', { status: 'complete' }, { percent: 99, line: 'Finalizing...' }],
    ['complete after requesting', 'requesting', { status: 'complete' }, null],
    ['complete first', null, { status: 'complete' }, null],
    ['queued', null, { status: 'queued' }, null],
    ['failed', 'uploading', { status: 'failed', error_message: 'gone' }, null],
    ['not a record', 'uploading', 'uploading', null],
  ];
  for (const [name, previous, event, step] of cases) assert.deepEqual(model.progressStep(previous, event), step, name);
});

test('the upload goes out with the default visibility of the settings', () => {
  const file = '/logs/WoWCombatLog.txt';
  const args = (isPublic, sharedGuildIds, visibility) => ({ filePath: file, isPublic, sharedGuildIds, visibility });
  const cases = [
    ['public', { uploadPrivacy: 'public' }, ['g1'], args(true, null, 'public')],
    ['private', { uploadPrivacy: 'private' }, ['g1'], args(false, null, 'private')],
    ['guild with checked rows', { uploadPrivacy: 'guild' }, ['g1', 'g2'], args(false, ['g1', 'g2'], 'guild')],
    ['guild with none checked', { uploadPrivacy: 'guild' }, [], args(false, null, 'guild')],
    ['no settings', null, ['g1'], args(false, null, 'private')],
    ['no privacy', {}, [], args(false, null, 'private')],
  ];
  for (const [name, settings, checked, outcome] of cases) {
    assert.deepEqual(model.uploadArgs(file, settings, checked), outcome, name);
  }
});

test('a failed upload shows the service\'s own words, not its raw body', () => {
  const cases = [
    ['Failed to request presigned URL: HTTP 413 Payload Too Large - {"error":"Payload Too Large","message":"Logs above 2 GB cannot be uploaded."}',
      'Upload failed: Logs above 2 GB cannot be uploaded.'],
    ['Failed to request presigned URL: HTTP 400 Bad Request - {"error":" Not a combat log "}', 'Upload failed: Not a combat log'],
    ['Failed to request presigned URL: HTTP 400 Bad Request - {"message":"","error":"Quota reached"}', 'Upload failed: Quota reached'],
    // Nothing the player can read in it: the whole text.
    ['Failed to request presigned URL: HTTP 500 Internal Server Error - {"code":17}',
      'Upload failed: Failed to request presigned URL: HTTP 500 Internal Server Error - {"code":17}'],
    ['Failed to get upload URL: HTTP 500 - <html>oops</html>', 'Upload failed: Failed to get upload URL: HTTP 500 - <html>oops</html>'],
    ['Upload failed: HTTP 502 - {"message":', 'Upload failed: Upload failed: HTTP 502 - {"message":'],
    ['Not authenticated. Please log in first.', 'Upload failed: Not authenticated. Please log in first.'],
    [{ message: 'S3 upload failed: HTTP 403 - {"message":"Expired"}' }, 'Upload failed: Expired'],
  ];
  for (const [error, shown] of cases) assert.equal(model.uploadFailure(error), shown, JSON.stringify(error));
});

test('the report link and the guild picker', () => {
  assert.equal(model.reportLinkText({ isForever: true, reportUrl: 'https://brindlex.example/forever/1' }), 'Open WoW Forever Journal \u2192');
  for (const answer of [{ isForever: false }, { isForever: 'true' }, {}, null]) {
    assert.equal(model.reportLinkText(answer), 'View Report \u2192', JSON.stringify(answer));
  }
  const guilds = [
    { guildId: 'g1', region: 'eu', realmSlug: 'argent-dawn', guildName: 'Dawnbreakers', characterNames: ['Ayla'] },
    { guildId: 'g2', region: 'us', realmSlug: 'stormrage', guildName: 'Storm', characterNames: [] },
  ];
  const settings = { uploadPrivacy: 'guild', sharedGuildIds: ['g2'] };
  assert.deepEqual(model.guildPicker(settings, guilds), [
    { guildId: 'g1', name: 'Dawnbreakers', detail: 'EU-argent-dawn', checked: false },
    { guildId: 'g2', name: 'Storm', detail: 'US-stormrage', checked: true },
  ]);
  assert.deepEqual(model.guildPicker({ uploadPrivacy: 'public', sharedGuildIds: ['g2'] }, guilds), []);
  assert.deepEqual(model.guildPicker(settings, 'nope'), []);
  assert.deepEqual(model.guildPicker(null, guilds), []);
  assert.ok(Object.isFrozen(model));
});

test('the file dialog opens in the first retail installation found, else the first, else the usual place', () => {
  const FALLBACK = '~/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs';
  const row = (flavor, logsDir) => ({ basePath: '/b', flavor, logsDir });
  const cases = [
    ['retail after other flavours', [row('classic', '/c/Logs'), row('retail', '/r/Logs'), row('retail', '/r2/Logs')], '/r/Logs'],
    ['no retail', [row('forever', '/f/Logs'), row('classic_era', '/e/Logs')], '/f/Logs'],
    ['rows without a folder are passed over', [row('retail', ''), { flavor: 'retail' }, null, row('forever', '/f/Logs')], '/f/Logs'],
    ['nothing found', [], FALLBACK],
    ['the detection failed', null, FALLBACK],
  ];
  for (const [label, rows, folder] of cases) assert.equal(model.dialogFolder(rows, FALLBACK), folder, label);
});
