// WindowPresentationModel: showing a window without taking keyboard focus
// from the game.
//
// A window is any object with the page interface's window operations
// (show, isVisible, and optionally setFocusable), each returning a promise.
// The model never asks for focus. Registered as the global
// WindowPresentationModel in a page; exported as the same object when loaded
// as a module.
(function (root, factory) {
  'use strict';
  var model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.WindowPresentationModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  function hasOperation(win, name) {
    return win !== null && typeof win === 'object' && typeof win[name] === 'function';
  }

  // Where the window can toggle focusability: not focusable, show, focusable
  // again whether the show worked or not; a failed show's error is passed on
  // after focusability is restored. Otherwise a plain show.
  async function showWithoutActivation(win) {
    if (!hasOperation(win, 'show')) {
      throw new Error('showWithoutActivation requires a window with show()');
    }
    if (!hasOperation(win, 'setFocusable')) {
      await win.show();
      return;
    }
    var failure = null;
    try {
      await win.setFocusable(false);
      await win.show();
    } catch (error) {
      failure = { error: error };
    }
    try {
      await win.setFocusable(true);
    } catch (error) {
      if (!failure) failure = { error: error };
    }
    if (failure) throw failure.error;
  }

  // Shows a hidden window without activating it; true when it was hidden.
  async function revealIfHidden(win) {
    if (!hasOperation(win, 'isVisible')) {
      throw new Error('revealIfHidden requires a window with isVisible()');
    }
    if (await win.isVisible()) return false;
    await showWithoutActivation(win);
    return true;
  }

  return Object.freeze({
    showWithoutActivation: showWithoutActivation,
    revealIfHidden: revealIfHidden
  });
});
