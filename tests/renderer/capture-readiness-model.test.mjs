// CaptureReadinessModel under node: from the recording readiness record to a
// phase, a tone and the texts the pages show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/capture-readiness-model.js');

const on = (more = {}) => ({ enabled: true, captureRequested: false, finalizing: false, status: null, issue: null, ...more });
const status = (state, more = {}) => ({
  state,
  hardwareAccelerated: true,
  bufferedMs: 5000,
  framesCaptured: 300,
  framesDropped: 0,
  recoverableError: null,
  ...more,
});

test('the first matching rule decides the phase', () => {
  const cases = [
    ['no record', null, 'unavailable'],
    ['a list', [], 'unavailable'],
    ['a text', 'ready', 'unavailable'],
    ['recording off', { enabled: false, finalizing: true, issue: { code: 'lowDiskSpace' } }, 'off'],
    ['enabled not exactly true', { enabled: 'yes' }, 'off'],
    ['finalizing', on({ finalizing: true, issue: { code: 'lowDiskSpace' } }), 'saving'],
    ['finalizing status', on({ status: status('finalizing') }), 'saving'],
    ['an issue outranks a healthy status', on({ status: status('buffering'), issue: { code: 'noFramesCaptured' } }), 'no_frames_captured'],
    ['an unknown issue code falls through', on({ status: status('active'), issue: { code: 'somethingNew' } }), 'active_verified'],
    ['a recoverable error', on({ status: status('active', { recoverableError: 'encoder reset' }) }), 'fault'],
    ['a faulted status', on({ status: status('faulted') }), 'fault'],
    ['a recoverable error of false is not set', on({ status: status('active', { recoverableError: false }) }), 'active_verified'],
    ['active, dropping frames', on({ status: status('active', { framesCaptured: 1000, framesDropped: 30 }) }), 'active_degraded'],
    ['active without acceleration', on({ status: status('active', { hardwareAccelerated: false }) }), 'active_compatibility'],
    ['active, no usable video yet', on({ status: status('active', { bufferedMs: 10 }) }), 'active_starting'],
    ['active and verified', on({ status: status('active') }), 'active_verified'],
    ['buffering 30 frames, 999 ms', on({ status: status('buffering', { framesCaptured: 30, bufferedMs: 999 }) }), 'buffering_starting'],
    ['buffering 30 frames, 1000 ms', on({ status: status('buffering', { framesCaptured: 30, bufferedMs: 1000 }) }), 'buffering_verified'],
    ['buffering without acceleration', on({ status: status('buffering', { framesCaptured: 30, bufferedMs: 1000, hardwareAccelerated: false }) }), 'buffering_compatibility'],
    ['buffering 0 frames without acceleration', on({ status: status('buffering', { framesCaptured: 0, hardwareAccelerated: false }) }), 'buffering_starting'],
    ['buffering, dropping frames', on({ status: status('buffering', { framesCaptured: 1000, framesDropped: 30 }) }), 'buffering_degraded'],
    ['armed and asked for capture', on({ captureRequested: true, status: status('armed') }), 'arming'],
    ['asked for capture, no status', on({ captureRequested: true }), 'arming'],
    ['nothing going on', on(), 'idle'],
    ['a status that is not a record', on({ status: 'active' }), 'idle'],
  ];
  for (const [name, readiness, phase] of cases) {
    assert.equal(model.presentation(readiness).phase, phase, name);
  }
});

test('every issue code has its own phase', () => {
  const cases = [
    ['wowWindowUnavailable', 'window_unavailable', 'ready'],
    ['multipleWowWindows', 'multiple_windows', 'error'],
    ['pipelineUnavailable', 'pipeline_unavailable', 'error'],
    ['captureInterrupted', 'capture_interrupted', 'error'],
    ['noHardwareEncoder', 'no_hardware_encoder', 'error'],
    ['encoderUnavailable', 'encoder_unavailable', 'error'],
    ['lowDiskSpace', 'low_disk_space', 'error'],
    ['noFramesCaptured', 'no_frames_captured', 'error'],
    ['waylandGameWindow', 'wayland_window', 'error'],
    ['helperUnavailable', 'helper_unavailable', 'error'],
  ];
  for (const [code, phase, tone] of cases) {
    const p = model.presentation(on({ issue: { code, retryable: true } }));
    assert.deepEqual([p.phase, p.tone, p.action], [phase, tone, null], code);
  }
});

test('on Linux the details that name Windows say what is true there, and nothing else changes', () => {
  for (const [code, phase] of [['lowDiskSpace', 'low_disk_space'], ['noFramesCaptured', 'no_frames_captured'],
    ['noHardwareEncoder', 'no_hardware_encoder']]) {
    const readiness = on({ issue: { code, retryable: true } });
    const windows = model.presentation(readiness);
    const linux = model.presentation(readiness, 'linux');
    assert.equal(linux.phase, phase);
    assert.match(windows.detail, /Windows|graphics driver/, code);
    assert.doesNotMatch(linux.detail, /Windows\b|\bPC\b/, code);
    assert.deepEqual([linux.tone, linux.title, linux.shortLabel], [windows.tone, windows.title, windows.shortLabel]);
    assert.ok(Object.isFrozen(linux));
  }
  const idle = on();
  assert.equal(model.presentation(idle, 'linux'), model.presentation(idle));
  assert.equal(model.presentation(on({ issue: { code: 'waylandGameWindow' } }), 'linux').title,
    'The game window cannot be recorded');
});

test('frame drops count as degraded only with enough frames and a high enough ratio', () => {
  const cases = [
    [30, 5, false],
    [1000, 4, false],
    [1000, 10, false],
    [1000, 30, true],
    [60, 5, true],
    [59, 50, false],
    [1000.5, 30, false], // not a count: 0 frames
    [1000, -30, false],
    ['1000', 30, false],
  ];
  for (const [framesCaptured, framesDropped, degraded] of cases) {
    assert.equal(model.degraded({ framesCaptured, framesDropped }), degraded, `${framesCaptured}/${framesDropped}`);
  }
  assert.equal(model.degraded(null), false);
});

test('verified and compatibility mode need usable video and an exact acceleration flag', () => {
  const cases = [
    [{ hardwareAccelerated: true, framesCaptured: 1, bufferedMs: 1000 }, true, false],
    [{ hardwareAccelerated: false, framesCaptured: 1, bufferedMs: 1000 }, false, true],
    [{ hardwareAccelerated: 1, framesCaptured: 1, bufferedMs: 1000 }, false, false],
    [{ hardwareAccelerated: true, framesCaptured: 0, bufferedMs: 9000 }, false, false],
    [{ hardwareAccelerated: true, framesCaptured: 1, bufferedMs: 999 }, false, false],
    [{ hardwareAccelerated: true, framesCaptured: 1, bufferedMs: Number.MAX_SAFE_INTEGER + 1 }, false, false],
    [null, false, false],
  ];
  for (const [s, verified, compatibility] of cases) {
    assert.equal(model.verified(s), verified, JSON.stringify(s));
    assert.equal(model.compatibilityMode(s), compatibility, JSON.stringify(s));
  }
});

test('the indicator state of each phase', () => {
  const cases = {
    off: 'off',
    saving: 'saving',
    active_verified: 'active',
    buffering_verified: 'buffering',
    active_compatibility: 'buffering',
    buffering_compatibility: 'buffering',
    active_starting: 'preparing',
    buffering_starting: 'preparing',
    arming: 'preparing',
    idle: 'idle',
    unavailable: 'error',
    fault: 'error',
    low_disk_space: 'error',
    active_degraded: 'error',
    toString: 'error',
  };
  for (const [phase, indicator] of Object.entries(cases)) assert.equal(model.indicatorState(phase), indicator, phase);
});

test('presentations carry their texts and are frozen', () => {
  const unavailable = model.presentation(null);
  assert.deepEqual({ ...unavailable }, {
    phase: 'unavailable',
    tone: 'error',
    title: 'Replay status unavailable',
    detail: 'Nothing is assumed to be recording. Restart Brindlex if this continues.',
    shortLabel: 'Vedir Oduriv video status is unavailable',
    action: 'Open settings',
  });
  const off = model.presentation({ enabled: false });
  assert.deepEqual([off.tone, off.title, off.action], ['off', 'Video recording is off', 'Turn on']);
  const idle = model.presentation(on());
  assert.deepEqual([idle.tone, idle.title], ['ready', 'Ready, not recording']);
  assert.equal(model.presentation(on({ finalizing: true })).title, 'Saving your replay\u2026');
  assert.ok(Object.isFrozen(unavailable));
  assert.ok(Object.isFrozen(model));
  assert.deepEqual(
    [model.MIN_VERIFIED_BUFFER_MS, model.MIN_QUALITY_SAMPLE_FRAMES, model.MIN_QUALITY_DROPS, model.MAX_HEALTHY_DROP_RATIO],
    [1000, 60, 5, 0.02],
  );
});
