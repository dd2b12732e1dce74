// The overlay page shows its window itself once it is ready, without taking
// the keyboard focus from the game.
(function () {
  'use strict';
  function showWhenReady() {
    var bridge = window.__BRINDLEX__;
    if (!bridge || !bridge.currentWindow || !window.WindowPresentationModel) return;
    window.WindowPresentationModel.showWithoutActivation(bridge.currentWindow).catch(function (error) {
      console.error('overlay: could not show the window', error);
    });
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', showWhenReady);
  } else {
    showWhenReady();
  }
})();
