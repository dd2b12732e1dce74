// The result popups of the session (a link to the web analysis, 15 s on
// screen) and the live-session popup.
import { $, openUrl, windowCall } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resize, resizeAfterLayout, showOverlayPassively } from './sizing.mjs';

// The maker's web site.
var WEB_ORIGIN = 'https://brindlex.example';
export var POPUP_MS = 15000;

var popup = { result: null, unhid: false, timer: null };
var popupSetting = true;

export function setPopupSetting(shown) {
  popupSetting = shown;
}

export function closePopup() {
  clearTimeout(popup.timer);
  popup.timer = null;
  popup.result = null;
  popup.unhid = false;
  $('post-session-popup').classList.remove('visible');
}

export function dismissPopup() {
  var unhid = popup.unhid;
  closePopup();
  resize(COMPACT_WIDTH, BASE_HEIGHT);
  if (unhid) windowCall('hide').catch(function () {});
}

function drawPopup(result, icon, iconClass) {
  $('popup-icon').textContent = icon;
  $('popup-icon').className = 'popup-icon ' + iconClass;
  $('popup-title').textContent = result.title;
  $('popup-subtitle').textContent = result.subtitle;
  $('popup-button').textContent = result.buttonText || 'View Analysis';
  $('post-session-popup').classList.add('visible');
}

// A result: {title, subtitle, success (true, false or null), url | reportId, buttonText}.
export function showResultPopup(result) {
  if (!popupSetting) return;
  var keepUnhid = popup.result !== null && popup.unhid;
  clearTimeout(popup.timer);
  popup.result = result;
  popup.unhid = keepUnhid;
  if (result.success === true) drawPopup(result, '\u2713', 'success');
  else if (result.success === false) drawPopup(result, '\u2717', 'failure');
  else drawPopup(result, '\u2191', 'uploaded');
  resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
  showOverlayPassively().then(function (unhid) {
    if (popup.result === result) popup.unhid = popup.unhid || unhid;
  });
  popup.timer = setTimeout(dismissPopup, POPUP_MS);
}

// The live-session popup never un-hides a hidden overlay.
export function showLivePopup(live) {
  if (!popupSetting) return;
  closePopup();
  var result = {
    isSessionStart: true,
    title: live.title,
    subtitle: live.label + ' streaming live',
    sessionUrl: live.sessionId
      ? WEB_ORIGIN + '/auto-analysis/' + encodeURIComponent(live.sessionId)
      : WEB_ORIGIN + '/auto-analysis',
    buttonText: 'Watch Live',
    success: null
  };
  popup.result = result;
  drawPopup(result, '\u25cf', 'live');
  resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
  popup.timer = setTimeout(dismissPopup, POPUP_MS);
}

function popupAddress(result) {
  if (result.url) return result.url;
  if (result.isSessionStart) return result.sessionUrl || null;
  if (result.reportId) return WEB_ORIGIN + '/report/' + encodeURIComponent(result.reportId) + '/';
  return null;
}

export function onPopupButton() {
  var result = popup.result;
  if (!result) return;
  var address = popupAddress(result);
  if (!address) return;
  popup.unhid = false; // the player engaged: the overlay stays
  openUrl(address);
  dismissPopup();
}

