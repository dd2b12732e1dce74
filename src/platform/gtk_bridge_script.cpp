// The page interface, window.__BRINDLEX__, injected at document start into
// the top frame of every web view. Calls travel as one JSON text through the
// "brindlex" script message handler and come back as {"ok", "value"|"error"};
// events come in through __BRINDLEX_IPC__.dispatch(name, payloadText), called
// by the shell with both as arguments (never spliced into script text).
// Elements marked data-drag-region move the window when pressed.
#include "platform/gtk_bridge_script.hpp"

#include "core/json.hpp"

namespace brindlex::platform {

namespace {

// In this script, call() turns missing args into {} and reports a missing channel or arguments
// that cannot be serialized through a rejected promise, not a throw. listen() adds the handler to
// the map before the shell has answered, so an event in between is not lost, and takes it out
// again if that call is rejected. dispatch() walks a copy of the handlers, so one added during an
// event first sees the next event. The `then` on unlisten functions resolves to `plain`, which has
// no `then`; resolving to the thenable itself would make `await` unwrap it without end.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__BRINDLEX__) return;
  const CONFIG = /*CONFIG*/;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindlex;

  function call(cmd, args) {
    if (!channel) return Promise.reject('The page bridge is not available.');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  const listeners = new Map();
  let nextId = 1;

  function dispatch(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Returns the unlisten function; it is also a promise of itself, so both
  // `const un = listen(...)` and `const un = await listen(...)` work.
  function listen(event, handler) {
    event = String(event);
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const remove = () => {
      const handlers = listeners.get(event);
      if (!handlers) return;
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(event);
    };
    const registered = call('plugin:event|listen', { event }).catch((e) => {
      remove();
      throw e;
    });
    const unlisten = () => {
      remove();
      call('plugin:event|unlisten', { event }).catch(() => {});
    };
    const plain = () => unlisten();
    unlisten.then = (onOk, onError) => registered.then(() => plain).then(onOk, onError);
    return unlisten;
  }

  const DRAG_EVENTS = [
    ['brindlex://drag-enter', 'enter'],
    ['brindlex://drag-over', 'over'],
    ['brindlex://drag-drop', 'drop'],
    ['brindlex://drag-leave', 'leave'],
  ];
  function onDragDrop(handler) {
    const offs = DRAG_EVENTS.map(([name, type]) =>
      listen(name, (e) => handler({ event: name, id: e.id, payload: Object.assign({ type }, e.payload) })));
    const unlisten = () => offs.forEach((off) => off());
    const plain = () => unlisten();
    unlisten.then = (onOk, onError) => Promise.all(offs).then(() => plain).then(onOk, onError);
    return unlisten;
  }

  const win = (op, args) => call('plugin:window|' + op, args || {});
  const currentWindow = Object.freeze({
    show: () => win('show'),
    hide: () => win('hide'),
    isVisible: () => win('is_visible'),
    setFocus: () => win('set_focus'),
    setFocusable: (focusable) => win('set_focusable', { focusable: !!focusable }),
    setSize: (size) => win('set_size', { width: Number(size && size.width), height: Number(size && size.height) }),
    close: () => win('close'),
    startDragging: () => win('start_dragging'),
    setOpacity: (opacity) => win('set_opacity', { opacity: Number(opacity) }),
  });

  const api = Object.freeze({
    invoke: (cmd, args) => call(cmd, args),
    listen,
    onDragDrop,
    currentWindow,
    app: Object.freeze({ getVersion: () => call('plugin:app|version', {}) }),
    process: Object.freeze({ relaunch: () => call('plugin:process|restart', {}) }),
    dialog: Object.freeze({ open: (options) => call('plugin:dialog|open', { options: options || {} }) }),
    opener: Object.freeze({ openUrl: (url) => call('plugin:opener|open_url', { url: String(url) }) }),
    shell: Object.freeze({ open: (path) => call('plugin:shell|open', { path: String(path) }) }),
    clipboard: Object.freeze({ writeText: (text) => call('plugin:clipboard-manager|write_text', { text: String(text) }) }),
    convertFileSrc: (path) => CONFIG.assetBase + '/' + encodeURIComponent(String(path)),
    recording: Object.freeze({ supported: CONFIG.recording.supported === true, reason: String(CONFIG.recording.reason) }),
  });

  // Drag regions: a press of the primary button on an element marked
  // data-drag-region, or on anything inside one that is not a control,
  // moves the window (as long as the page lets the press bubble up).
  const CONTROLS = 'button, a[href], input, select, textarea, label, option, [contenteditable]:not([contenteditable="false"])';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.defaultPrevented) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest('[data-drag-region]') || target.closest(CONTROLS)) return;
    event.preventDefault();
    currentWindow.startDragging().catch(() => {});
  });

  Object.defineProperty(window, '__BRINDLEX_IPC__', {
    value: Object.freeze({ dispatch }), enumerable: false, writable: false, configurable: false,
  });
  Object.defineProperty(window, '__BRINDLEX__', {
    value: api, enumerable: true, writable: false, configurable: false,
  });
})();
)JS";

}  // namespace

// Writes the settings as JSON text in place of the marker in the script, since a JSON object is
// also a valid JavaScript expression: the line becomes `const CONFIG = {...};`. The GtkShell
// constructor calls this once and keeps the text, so later changes to the asset origin or the
// recording state do not reach it.
std::string bridge_script(std::string_view asset_base, const PageRecording& recording) {
    Json config = Json::object();
    // Must come without a trailing slash, because convertFileSrc adds one itself. The path after
    // it is encoded as a single segment: "/a b.png" becomes the base followed by "/%2Fa%20b.png".
    config["assetBase"] = std::string(asset_base);
    // The script reads CONFIG.recording.supported and CONFIG.recording.reason while it builds the
    // api object. Without the "recording" object that read would throw, and neither __BRINDLEX__
    // nor __BRINDLEX_IPC__ would be defined, as both definitions come last.
    config["recording"] = Json{{"supported", recording.supported}, {"reason", recording.reason}};
    // kScript is a view of constant text, so the edit happens on a copy and the next call finds
    // the marker still in place.
    std::string script(kScript);
    // Has to match the marker in kScript character for character. If the two ever differ, find()
    // gives npos and replace() throws std::out_of_range.
    constexpr std::string_view kMarker = "/*CONFIG*/";
    // Only the first occurrence is replaced, and the inserted JSON is not searched again, so a
    // value that happens to contain the marker text is left as it is. The 10 characters of the
    // marker make way for JSON of whatever length.
    script.replace(script.find(kMarker), kMarker.size(), to_json_compact(config));
    return script;
}

}  // namespace brindlex::platform
