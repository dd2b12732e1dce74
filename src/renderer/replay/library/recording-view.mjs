// The stage's views (empty, unavailable, player) and the shown recording's
// header and "Replay details".
import { els } from '../base/page.mjs';
import { shownRecording, shownSummary } from '../base/state.mjs';
import { formatBytes, formatDuration, formatStoredTime, toNumber } from '../base/format.mjs';
import { coverageCopy, getFightDuration } from './texts.mjs';
import { pinUpdateInFlight, updateFavoriteButton } from './rail.mjs';

export function showView(name) {
  for (const view of ['empty', 'unavailable', 'player']) els[view].hidden = view !== name;
}

export function showEmptyTexts(title, detail) {
  showView('empty');
  els['empty-title'].textContent = title;
  els['empty-detail'].textContent = detail;
}

export function showUnavailableTexts(summary) {
  const label = summary && summary.encounterLabel;
  const technical = els['unavailable-technical'];
  if (summary && summary.failureReason) {
    els['unavailable-title'].textContent = `${label || 'This pull'} was not saved completely`;
    els['unavailable-detail'].textContent = String(summary.failureReason);
    const detail = typeof summary.failureDetail === 'string' ? summary.failureDetail.trim() : '';
    technical.hidden = detail === '';
    technical.textContent = detail === '' ? '' : `Technical detail for support: ${detail}`;
  } else {
    els['unavailable-title'].textContent = `${label || 'This recording'} cannot be verified`;
    els['unavailable-detail'].textContent =
      summary && summary.valid === true && summary.mediaAvailable === false
        ? 'Its saved video file is missing or incomplete, so Vedir Oduriv will not present it as evidence. The rest of your library is unaffected.'
        : 'Its timing data did not pass Vedir Oduriv validation, so it will not be used as coaching evidence. The rest of your library is unaffected.';
    technical.hidden = true;
    technical.textContent = '';
  }
  showView('unavailable');
}

// Whether the shown recording is a favourite (its record's flag, else its
// summary's).
export function shownRecordingPinned() {
  const record = shownRecording();
  const summary = shownSummary();
  return typeof record.pinned === 'boolean' ? record.pinned : Boolean(summary && summary.pinned);
}

export function renderRecordingHeader() {
  const record = shownRecording();
  if (!record) return;
  const summary = shownSummary();
  const manifest = record.manifest || {};
  const media = manifest.media || {};
  const label = manifest.encounterLabel || (summary && summary.encounterLabel) || 'Recorded pull';
  const fight = formatDuration(getFightDuration(record));
  const stored = formatStoredTime(record.storedUtcMs);
  els.title.textContent = label;
  els['replay-subtitle'].textContent = `${stored} \u00b7 ${fight} fight`;

  const pinned = shownRecordingPinned();
  const favorite = els['favorite-active'];
  updateFavoriteButton(favorite, pinned);
  favorite.disabled = pinUpdateInFlight.has(manifest.recordingId);

  const surfaces = els['replay-surfaces'];
  const width = toNumber(media.width);
  const height = toNumber(media.height);
  if (width > 0 && height > 0) {
    surfaces.style.setProperty('--media-aspect', `${width} / ${height}`);
    surfaces.style.setProperty('--split-map-aspect', `${width} / ${height * 1.45}`);
    els.player.style.setProperty('--media-height-ratio', String(height / width));
  } else {
    surfaces.style.removeProperty('--media-aspect');
    surfaces.style.removeProperty('--split-map-aspect');
    els.player.style.removeProperty('--media-height-ratio');
  }

  const preRoll = toNumber(manifest.measuredPreRollMs);
  const coverage = coverageCopy(record);
  const segments = Array.isArray(manifest.segments) ? manifest.segments.length : 0;
  els['detail-saved'].textContent = stored;
  els['detail-duration'].textContent = fight;
  els['detail-preroll'].textContent = preRoll > 0 ? `${Math.round(preRoll / 1000)}s before pull` : 'Pull start only';
  els['detail-quality'].textContent = `${media.width}\u00d7${media.height} \u00b7 ${media.fps} FPS`;
  els['detail-coverage'].textContent = coverage || (manifest.clipScope === 'run' ? 'Full key' : 'Whole pull');
  els['detail-size'].textContent = formatBytes(manifest.byteLength);
  els['detail-retention'].textContent = pinned ? 'Protected favorite' : 'Standard';
  els['technical-meta'].textContent = [
    `${String(media.codec || '').toUpperCase()} in ${String(media.container || '').toUpperCase()}`,
    media.encoderName || 'hardware encoder',
    `${segments} ${segments === 1 ? 'segment' : 'segments'}`,
    `${formatDuration(manifest.durationMs)} full local clip`,
    `${formatDuration(manifest.postRollMs)} after pull`,
    'no audio',
  ].join(' \u00b7 ');
}
