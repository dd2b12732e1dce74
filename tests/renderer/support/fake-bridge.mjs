// A fake window.__BRINDLEX__ for page tests, installed before any page
// script runs. Every call is recorded in window.__BRINDLEX_CALLS__ as
// [operation, argument]; command answers and window-operation failures are
// scripted:
//
//   const bridge = fakeBridge({
//     commands: { is_wow_running: false },          // invoke answers
//     failing: { 'currentWindow.show': 'window is closing' },
//     visible: false,                               // currentWindow.isVisible()
//   });
//   await openPage(browser, { bridge });
//   await bridge.calls(page)  // → [['currentWindow.setFocusable', false], ...]
//
// More, all optional:
//   settings: {...}        a settings store: get_settings answers a copy,
//                          update_setting stores the parsed value and emits
//                          "settings-changed" with the whole record
//   refuseSettings: { key: error }   update_setting of that key rejects
//   deferred: ['upload_and_wait']    these calls wait until the test settles
//                          them: bridge.settle(page, name, { value } | { error })
//   dialog: '/path'        what dialog.open answers (default null)
//   label: 'settings'      currentWindow.label
//   omit: ['process']      top-level parts of the interface left out
//   installDelayMs: 250    the interface appears only after this delay
//   keyed: { load_recording: 'recordingId' }   that command's answer in
//                          `commands` is a map from the named argument's value
//                          to the answer; a value it lacks rejects with
//                          "recording not found"
//   assetBase: 'http://127.0.0.1:1234/asset'   what convertFileSrc puts
//                          before a file path (the test media server)
//   recording: { supported, reason }   whether the program says this run
//                          can record pulls (absent: it says nothing)
// While a page runs, bridge.answer / bridge.fail / bridge.succeed change the
// answer or failure of a command or operation.
// Like the shell's own bridge, a press of the primary button inside an
// element marked data-drag-region (not on a control) calls
// currentWindow.startDragging().
export function fakeBridge(options = {}) {
  const config = {
    commands: options.commands || {},
    failing: options.failing || {},
    visible: options.visible ?? false,
    version: options.version || '2.6.3',
    settings: options.settings ?? null,
    refuseSettings: options.refuseSettings || {},
    deferred: options.deferred || [],
    dialog: options.dialog ?? null,
    label: options.label || 'overlay',
    omit: options.omit || [],
    installDelayMs: options.installDelayMs ?? null,
    assetBase: options.assetBase || 'http://127.0.0.1:9/asset',
    keyed: options.keyed || {},
    recording: options.recording ?? null,
  };
  const inPage = (page, fn, arg) => page.evaluate(fn, arg);
  return {
    config,
    install: (context) => context.addInitScript(installFakeBridge, config),
    calls: (page) => page.evaluate(() => window.__BRINDLEX_CALLS__),
    // The arguments of every invoke of `command`, in order.
    invoked: (page, command) =>
      page.evaluate(
        (name) =>
          window.__BRINDLEX_CALLS__.filter(([op, arg]) => op === 'invoke' && arg.command === name).map(([, arg]) => arg.args),
        command,
      ),
    emit: (page, event, payload) =>
      page.evaluate(([e, p]) => window.__BRINDLEX_EMIT__(e, p), [event, payload]),
    settings: (page) => page.evaluate(() => window.__BRINDLEX_SETTINGS__()),
    pending: (page) => page.evaluate(() => window.__BRINDLEX_PENDING__.map((p) => p.name)),
    settle: (page, name, outcome) => inPage(page, ([n, o]) => window.__BRINDLEX_SETTLE__(n, o), [name, outcome]),
    answer: (page, name, value) => inPage(page, ([n, v]) => { window.__BRINDLEX_CONFIG__.commands[n] = v; }, [name, value]),
    fail: (page, name, error) => inPage(page, ([n, e]) => { window.__BRINDLEX_CONFIG__.failing[n] = e; }, [name, error]),
    succeed: (page, name) => inPage(page, (n) => { delete window.__BRINDLEX_CONFIG__.failing[n]; }, name),
  };
}

// Runs inside the page (serialised by playwright): no outside references.
function installFakeBridge(config) {
  const calls = [];
  const listeners = {};
  const pending = [];
  let visible = config.visible;
  let settings = config.settings === null ? null : JSON.parse(JSON.stringify(config.settings));
  window.__BRINDLEX_CALLS__ = calls;
  window.__BRINDLEX_CONFIG__ = config;
  window.__BRINDLEX_PENDING__ = pending;
  window.__BRINDLEX_SETTINGS__ = () => settings;

  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function emit(event, payload) {
    for (const handler of (listeners[event] || []).slice()) handler({ event, payload });
  }
  window.__BRINDLEX_EMIT__ = emit;

  window.__BRINDLEX_SETTLE__ = (name, outcome) => {
    const index = pending.findIndex((p) => p.name === name);
    if (index === -1) throw new Error(`no pending call of ${name}`);
    const [call] = pending.splice(index, 1);
    if (outcome && has(outcome, 'error')) call.reject(outcome.error);
    else call.resolve(outcome ? outcome.value : undefined);
  };

  // The answer of a command or operation: a failure, a deferred call, the
  // settings store, or the scripted answer.
  function answer(name, args, fallback) {
    if (has(config.failing, name)) return Promise.reject(config.failing[name]);
    if (config.deferred.includes(name)) {
      return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
    }
    if (settings !== null && name === 'get_settings') return Promise.resolve(copy(settings));
    if (settings !== null && name === 'update_setting') {
      const key = args && args.key;
      if (has(config.refuseSettings, key)) return Promise.reject(config.refuseSettings[key]);
      let value;
      try {
        value = JSON.parse(args.value);
      } catch (error) {
        return Promise.reject(`Invalid JSON value: ${error}`);
      }
      settings[key] = value;
      const record = copy(settings);
      setTimeout(() => emit('settings-changed', record), 0);
      return Promise.resolve(null);
    }
    if (has(config.keyed, name) && has(config.commands, name)) {
      const key = args ? String(args[config.keyed[name]]) : '';
      const answers = config.commands[name] || {};
      return has(answers, key) ? Promise.resolve(copy(answers[key])) : Promise.reject('recording not found');
    }
    if (has(config.commands, name)) return Promise.resolve(copy(config.commands[name]));
    return Promise.resolve(fallback ? fallback(args) : name.includes('.') ? undefined : null);
  }

  function op(name, fn) {
    return (arg) => {
      calls.push(arg === undefined ? [name] : [name, arg]);
      return answer(name, arg, fn);
    };
  }

  function listen(event, handler) {
    calls.push(['listen', event]);
    (listeners[event] = listeners[event] || []).push(handler);
    return Promise.resolve(() => {
      listeners[event] = (listeners[event] || []).filter((h) => h !== handler);
    });
  }

  // As the shell's bridge: the four drag events, each payload with its type.
  const DRAG_EVENTS = [
    ['brindlex://drag-enter', 'enter'],
    ['brindlex://drag-over', 'over'],
    ['brindlex://drag-drop', 'drop'],
    ['brindlex://drag-leave', 'leave'],
  ];
  function onDragDrop(handler) {
    const offs = DRAG_EVENTS.map(([name, type]) =>
      listen(name, (e) => handler({ event: name, payload: Object.assign({ type }, e.payload) })),
    );
    return Promise.all(offs).then((fns) => () => fns.forEach((off) => off()));
  }

  // Drag regions, as the shell's bridge script has them.
  const CONTROLS = 'button, a[href], input, select, textarea, label, option, [contenteditable]:not([contenteditable="false"])';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.defaultPrevented || !window.__BRINDLEX__) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest('[data-drag-region]') || target.closest(CONTROLS)) return;
    event.preventDefault();
    window.__BRINDLEX__.currentWindow.startDragging().catch(() => {});
  });

  const api = {
    invoke: (command, args) => {
      calls.push(['invoke', { command, args: args === undefined ? null : args }]);
      return answer(command, args);
    },
    listen,
    currentWindow: {
      label: config.label,
      show: op('currentWindow.show', () => {
        visible = true;
      }),
      hide: op('currentWindow.hide', () => {
        visible = false;
      }),
      isVisible: op('currentWindow.isVisible', () => visible),
      setFocus: op('currentWindow.setFocus'),
      setFocusable: op('currentWindow.setFocusable'),
      setSize: op('currentWindow.setSize'),
      setOpacity: op('currentWindow.setOpacity'),
      startDragging: op('currentWindow.startDragging'),
      close: op('currentWindow.close'),
    },
    app: { getVersion: op('app.getVersion', () => config.version) },
    process: { relaunch: op('process.relaunch') },
    dialog: { open: op('dialog.open', () => config.dialog) },
    opener: { openUrl: op('opener.openUrl') },
    shell: { open: op('shell.open') },
    clipboard: { writeText: op('clipboard.writeText') },
    convertFileSrc: (filePath) => config.assetBase + encodeURI(filePath),
    onDragDrop,
  };
  if (config.recording !== null) api.recording = Object.freeze({ ...config.recording });
  for (const part of config.omit) delete api[part];

  if (config.installDelayMs === null) {
    window.__BRINDLEX__ = api;
  } else {
    setTimeout(() => {
      window.__BRINDLEX__ = api;
    }, config.installDelayMs);
  }
}
