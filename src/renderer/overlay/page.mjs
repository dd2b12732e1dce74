// The overlay page's reach to the native side (window.__BRINDLEX__: commands,
// events, its own window), the state its modules share, and small helpers.
// Text from outside is only ever set as text.

export var bridge = window.__BRINDLEX__ || null;
export var currentWindow = bridge && bridge.currentWindow ? bridge.currentWindow : null;

// What several modules read: whether the player is signed in, and whether a
// boss pull runs (with the start of the latest one, in Unix ms).
export var overlayState = {
  signedIn: false,
  bossPullActive: false,
  latestBossPullStart: 0
};

// News one module tells the others without importing them: each listener
// of a name hears every telling of it, in the order they started listening.
var pageListeners = {};

export function onPageNews(name, listener) {
  (pageListeners[name] = pageListeners[name] || []).push(listener);
}

export function tellPage(name) {
  (pageListeners[name] || []).forEach(function (listener) { listener(); });
}

export function $(id) {
  return document.getElementById(id);
}

export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A value from outside as display text.
export function text(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && isFinite(value)) return String(value);
  return '';
}

export function trimmed(value) {
  return typeof value === 'string' ? value.trim() : '';
}

export function invoke(command, args) {
  if (!bridge) return Promise.reject('The page bridge is not available.');
  return args === undefined ? bridge.invoke(command) : bridge.invoke(command, args);
}

export function windowCall(operation, argument) {
  if (!currentWindow || typeof currentWindow[operation] !== 'function') {
    return Promise.reject('The window operation ' + operation + ' is not available.');
  }
  return Promise.resolve(currentWindow[operation](argument));
}

export function logFailure(what, error) {
  console.warn('overlay: ' + what + ':', error);
}

export function storage() {
  try {
    return window.localStorage;
  } catch (error) {
    return null;
  }
}

export function openUrl(url) {
  if (!bridge || !bridge.opener) return;
  Promise.resolve()
    .then(function () { return bridge.opener.openUrl(url); })
    .catch(function (error) { logFailure('could not open ' + url, error); });
}


// Only what changed is written: the polls set the same status every few
// seconds, and every write repaints the overlay (costly in game, where it
// is drawn as one translucent layer).
export function setText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

export function setAttributeIfChanged(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

export function visible(id) {
  var element = $(id);
  return !!element && element.classList.contains('visible');
}

export function element(tag, className, content) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}
