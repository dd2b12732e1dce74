// WindowPresentationModel as a module under node: showing a window without
// taking focus from the game.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/window-presentation-model.js');

// A window double that records its calls; `fail` maps an operation to the
// error it rejects with.
function fakeWindow({ visible = false, focusable = true, fail = {}, withFocusable = true } = {}) {
  const calls = [];
  const win = {
    calls,
    state: { visible, focusable },
    show: async () => {
      calls.push('show');
      if (fail.show) throw fail.show;
      win.state.visible = true;
    },
    isVisible: async () => {
      calls.push('isVisible');
      return win.state.visible;
    },
    setFocus: async () => {
      calls.push('setFocus');
    },
  };
  if (withFocusable) {
    win.setFocusable = async (value) => {
      calls.push(`setFocusable(${value})`);
      const key = `setFocusable(${value})`;
      if (fail[key]) throw fail[key];
      win.state.focusable = value;
    };
  }
  return win;
}

test('the exported object is frozen and the same shape as in a page', () => {
  assert.ok(Object.isFrozen(model));
  assert.deepEqual(Object.keys(model).sort(), ['revealIfHidden', 'showWithoutActivation']);
  assert.equal(globalThis.WindowPresentationModel, undefined, 'no global outside a page');
});

test('showWithoutActivation makes the window unfocusable around the show and never asks for focus', async () => {
  const win = fakeWindow();
  await model.showWithoutActivation(win);
  assert.deepEqual(win.calls, ['setFocusable(false)', 'show', 'setFocusable(true)']);
  assert.equal(win.state.visible, true);
  assert.equal(win.state.focusable, true);
});

test('a failed show restores focusable and passes the error on', async () => {
  const failure = new Error('window is being destroyed');
  const win = fakeWindow({ fail: { show: failure } });
  await assert.rejects(model.showWithoutActivation(win), (error) => error === failure);
  assert.deepEqual(win.calls, ['setFocusable(false)', 'show', 'setFocusable(true)']);
  assert.equal(win.state.focusable, true);
});

test('a show failure wins over a failure to restore focusable', async () => {
  const showFailure = 'show failed';
  const win = fakeWindow({ fail: { show: showFailure, 'setFocusable(true)': 'restore failed' } });
  await assert.rejects(model.showWithoutActivation(win), (error) => error === showFailure);
  assert.deepEqual(win.calls, ['setFocusable(false)', 'show', 'setFocusable(true)']);
});

test('a failure to make the window unfocusable still restores focusable and is passed on', async () => {
  const win = fakeWindow({ fail: { 'setFocusable(false)': 'not now' } });
  await assert.rejects(model.showWithoutActivation(win), (error) => error === 'not now');
  assert.deepEqual(win.calls, ['setFocusable(false)', 'setFocusable(true)']);
  assert.equal(win.state.visible, false);
});

test('a window without the focusable toggle gets one plain show', async () => {
  const win = fakeWindow({ withFocusable: false });
  await model.showWithoutActivation(win);
  assert.deepEqual(win.calls, ['show']);
});

test('a window without show() is refused', async () => {
  for (const win of [null, undefined, {}, { show: 'yes' }, 42]) {
    await assert.rejects(model.showWithoutActivation(win), {
      message: 'showWithoutActivation requires a window with show()',
    });
  }
});

test('revealIfHidden leaves a visible window alone', async () => {
  const win = fakeWindow({ visible: true });
  assert.equal(await model.revealIfHidden(win), false);
  assert.deepEqual(win.calls, ['isVisible']);
});

test('revealIfHidden shows a hidden window without activating it', async () => {
  const win = fakeWindow({ visible: false });
  assert.equal(await model.revealIfHidden(win), true);
  assert.deepEqual(win.calls, ['isVisible', 'setFocusable(false)', 'show', 'setFocusable(true)']);
  assert.ok(!win.calls.includes('setFocus'));
});

test('revealIfHidden passes a failed show on', async () => {
  const win = fakeWindow({ visible: false, fail: { show: 'gone' } });
  await assert.rejects(model.revealIfHidden(win), (error) => error === 'gone');
  assert.equal(win.state.focusable, true);
});
