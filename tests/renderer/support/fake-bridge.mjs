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
export function fakeBridge(options = {}) {
  const config = {
    commands: options.commands || {},
    failing: options.failing || {},
    visible: options.visible ?? false,
    version: options.version || '2.6.3',
  };
  return {
    config,
    install: (context) => context.addInitScript(installFakeBridge, config),
    calls: (page) => page.evaluate(() => window.__BRINDLEX_CALLS__),
    emit: (page, event, payload) =>
      page.evaluate(([e, p]) => window.__BRINDLEX_EMIT__(e, p), [event, payload]),
  };
}

// Runs inside the page (serialised by playwright): no outside references.
function installFakeBridge(config) {
  const calls = [];
  const listeners = {};
  let visible = config.visible;
  window.__BRINDLEX_CALLS__ = calls;

  function op(name, fn) {
    return (arg) => {
      calls.push(arg === undefined ? [name] : [name, arg]);
      if (Object.prototype.hasOwnProperty.call(config.failing, name)) {
        return Promise.reject(config.failing[name]);
      }
      return Promise.resolve(fn ? fn(arg) : undefined);
    };
  }

  window.__BRINDLEX_EMIT__ = (event, payload) => {
    for (const handler of listeners[event] || []) handler({ event, payload });
  };

  window.__BRINDLEX__ = {
    invoke: (command, args) => {
      calls.push(['invoke', { command, args: args === undefined ? null : args }]);
      if (Object.prototype.hasOwnProperty.call(config.failing, command)) {
        return Promise.reject(config.failing[command]);
      }
      return Promise.resolve(config.commands[command] ?? null);
    },
    listen: (event, handler) => {
      calls.push(['listen', event]);
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] || []).filter((h) => h !== handler);
      });
    },
    currentWindow: {
      label: 'overlay',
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
      startDragging: op('currentWindow.startDragging'),
      close: op('currentWindow.close'),
    },
    app: { getVersion: op('app.getVersion', () => config.version) },
    process: { relaunch: op('process.relaunch') },
    dialog: { open: op('dialog.open', () => null) },
    opener: { openUrl: op('opener.openUrl') },
    shell: { open: op('shell.open') },
    clipboard: { writeText: op('clipboard.writeText') },
    convertFileSrc: (filePath) => 'http://127.0.0.1:9/asset' + encodeURI(filePath),
    onDragDrop: (handler) => window.__BRINDLEX__.listen('brindlex://drag-drop', handler),
  };
}
