// CaptureReadinessModel: from the recording readiness record (the answer of
// `recording_readiness`) to a phase, a tone and honest texts about Vedir
// Oduriv video.
//
// Pure: no commands, no storage. Every function answers a defined value for
// any input; a record that is not what it should be reads as "unavailable".
// Registered as the global CaptureReadinessModel in a page; exported as the
// same frozen object when loaded as a module.
(function (root, factory) {
  'use strict';
  var model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.CaptureReadinessModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var MIN_VERIFIED_BUFFER_MS = 1000;
  var MIN_QUALITY_SAMPLE_FRAMES = 60;
  var MIN_QUALITY_DROPS = 5;
  var MAX_HEALTHY_DROP_RATIO = 0.02;

  // phase → [tone, title, detail, shortLabel, action]
  var PHASES = {
    unavailable: ['error', 'Replay status unavailable',
      'Nothing is assumed to be recording. Restart Brindlex if this continues.',
      'Vedir Oduriv video status is unavailable', 'Open settings'],
    off: ['off', 'Video recording is off',
      'Turn on Record my pulls when you want automatic local replays.',
      'Vedir Oduriv video is off', 'Turn on'],
    saving: ['saving', 'Saving your replay\u2026',
      'Adding the final few seconds and checking the local video.',
      'Saving Vedir Oduriv video', null],
    window_unavailable: ['ready', 'Waiting for the WoW window',
      'No video is being recorded. Vedir Oduriv will retry when the game window is stable.',
      'Vedir Oduriv is waiting for the WoW window', null],
    multiple_windows: ['error', 'Choose one WoW window',
      'More than one World of Warcraft client is open, so Vedir Oduriv refused to guess.',
      'Vedir Oduriv needs one WoW window', null],
    pipeline_unavailable: ['error', 'Video capture unavailable',
      'Vedir Oduriv stopped before recording because the local video pipeline could not start. ' +
        'Combat logs and coaching continue normally.',
      'Vedir Oduriv video capture is unavailable', null],
    capture_interrupted: ['error', 'Video capture stopped safely',
      'No video is being recorded. Vedir Oduriv will retry without interrupting logs or coaching. ' +
        'If this keeps happening, switch WoW to Windowed Fullscreen.',
      'Vedir Oduriv video capture stopped safely', null],
    no_hardware_encoder: ['error', 'No hardware video encoder',
      "Vedir Oduriv records with your graphics card's video encoder and could not find one it can use, " +
        'so nothing is recorded. Updating your graphics driver usually fixes this. ' +
        'Combat logs and coaching continue normally.',
      'Vedir Oduriv needs a hardware video encoder', null],
    encoder_unavailable: ['error', 'Video encoder refused this window size',
      "Your graphics card's video encoder would not record the WoW window at its current size, " +
        'so nothing is recorded. Try another resolution or Windowed Fullscreen. ' +
        'Combat logs and coaching continue normally.',
      'Vedir Oduriv video encoder refused the window size', null],
    low_disk_space: ['error', 'Disk almost full',
      'Recording is paused. Vedir Oduriv keeps up to 5 GB of recent video and always leaves 3 GB free ' +
        'for Windows. Free up some space and it starts again by itself.',
      'Vedir Oduriv paused: disk almost full', null],
    no_frames_captured: ['error', 'WoW is not sending video',
      'The WoW window is open, but Windows has not passed Vedir Oduriv a single frame, so nothing is ' +
        'recorded. This usually means WoW is in exclusive Fullscreen. Switch WoW to Windowed Fullscreen.',
      'Vedir Oduriv is getting no video from WoW', null],
    wayland_window: ['error', 'The game window cannot be recorded',
      "World of Warcraft draws its window directly on Wayland (Wine's Wayland driver), where Brindlex " +
        "cannot record it. Run the game through XWayland, Wine's usual X11 driver, to record your pulls. " +
        'Combat logs and coaching continue normally.',
      'Vedir Oduriv cannot record a Wayland game window', null],
    helper_unavailable: ['error', 'Vedir Oduriv is unavailable',
      'The video helper could not start. Combat logs and coaching continue normally.',
      'Vedir Oduriv video helper is unavailable', null],
    fault: ['error', 'Replay stopped safely',
      'Nothing is being recorded. Brindlex will retry when the WoW window is stable.',
      'Vedir Oduriv video has a problem', 'Review settings'],
    active_degraded: ['error', 'Video capture needs attention',
      'The current local capture is dropping frames, so this replay may look choppy.',
      'Vedir Oduriv video may be choppy', 'Review settings'],
    active_compatibility: ['buffering', 'Recording in compatibility mode',
      'Video is recording, but Brindlex could not confirm hardware acceleration. If WoW feels slower, ' +
        'turn off Record my pulls; combat logs and coaching continue normally.',
      'Vedir Oduriv is recording in video compatibility mode', 'Review settings'],
    active_starting: ['active', 'Starting this replay\u2026',
      'Waiting for the first verified local frames. Microphone and system audio are off.',
      'Vedir Oduriv is starting the pull video', null],
    active_verified: ['active', 'Recording this pull',
      'Your WoW window is encoding locally. Microphone and system audio are off.',
      'Vedir Oduriv is recording this pull', null],
    buffering_degraded: ['error', 'Video capture needs attention',
      'The local preview buffer is dropping frames. Nothing is being saved.',
      'Vedir Oduriv video may be choppy', 'Review settings'],
    buffering_compatibility: ['buffering', 'Video capture in compatibility mode',
      'Your WoW window is encoding locally, but Brindlex could not confirm hardware acceleration. ' +
        'If WoW feels slower, turn off Record my pulls.',
      'Vedir Oduriv video is ready in compatibility mode', 'Review settings'],
    buffering_starting: ['buffering', 'Starting video capture\u2026',
      'Waiting for the first verified local frames. Nothing is saved until a supported pull starts.',
      'Vedir Oduriv is checking the video capture', null],
    buffering_verified: ['buffering', 'Video capture verified',
      'Your WoW window is encoding locally. The next supported pull saves automatically.',
      'Vedir Oduriv video capture is verified', null],
    arming: ['ready', 'Getting Replay ready',
      'Waiting for a stable WoW window inside this supported activity.',
      'Vedir Oduriv is getting ready inside this activity', null],
    idle: ['ready', 'Ready, not recording',
      'Nothing is recorded outdoors. Replay starts only during supported dungeon and raid activity.',
      'Vedir Oduriv is ready, not recording', null],
  };

  // Issue codes in the order of the phase table.
  var ISSUE_PHASES = [
    ['wowWindowUnavailable', 'window_unavailable'],
    ['multipleWowWindows', 'multiple_windows'],
    ['pipelineUnavailable', 'pipeline_unavailable'],
    ['captureInterrupted', 'capture_interrupted'],
    ['noHardwareEncoder', 'no_hardware_encoder'],
    ['encoderUnavailable', 'encoder_unavailable'],
    ['lowDiskSpace', 'low_disk_space'],
    ['noFramesCaptured', 'no_frames_captured'],
    ['waylandGameWindow', 'wayland_window'],
    ['helperUnavailable', 'helper_unavailable'],
  ];

  // Where the details name Windows, Linux says what is true there.
  var LINUX_DETAILS = {
    low_disk_space: 'Recording is paused. Vedir Oduriv keeps up to 5 GB of recent video and always leaves 3 GB ' +
      'free for the system. Free up some space and it starts again by itself.',
    no_frames_captured: 'The WoW window is open, but not a single frame of it has reached Vedir Oduriv, so ' +
      'nothing is recorded. A minimised window or exclusive Fullscreen is the usual cause. Switch WoW to ' +
      'Windowed Fullscreen.',
    no_hardware_encoder: 'Vedir Oduriv found no video encoder it can use, so nothing is recorded. Installing ' +
      "your graphics card's VA-API driver or gstreamer1.0-plugins-ugly usually fixes this. " +
      'Combat logs and coaching continue normally.',
  };

  var INDICATORS = {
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
  };

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // Anything that is not a non-negative safe integer counts as 0.
  function count(value) {
    return Number.isSafeInteger(value) && value >= 0 ? value : 0;
  }

  function statusRecord(status) {
    return isRecord(status) ? status : null;
  }

  function usableVideo(status) {
    return count(status.framesCaptured) > 0 && count(status.bufferedMs) >= MIN_VERIFIED_BUFFER_MS;
  }

  function verified(status) {
    var s = statusRecord(status);
    return s !== null && s.hardwareAccelerated === true && usableVideo(s);
  }

  function compatibilityMode(status) {
    var s = statusRecord(status);
    return s !== null && s.hardwareAccelerated === false && usableVideo(s);
  }

  function degraded(status) {
    var s = statusRecord(status);
    if (s === null) return false;
    var captured = count(s.framesCaptured);
    var dropped = count(s.framesDropped);
    return captured >= MIN_QUALITY_SAMPLE_FRAMES && dropped >= MIN_QUALITY_DROPS &&
      dropped / (captured + dropped) >= MAX_HEALTHY_DROP_RATIO;
  }

  function isSet(value) {
    return value !== null && value !== undefined && value !== false && value !== '';
  }

  function capturePhase(prefix, status) {
    if (degraded(status)) return prefix + '_degraded';
    if (!verified(status) && compatibilityMode(status)) return prefix + '_compatibility';
    if (!verified(status)) return prefix + '_starting';
    return prefix + '_verified';
  }

  function phaseOf(readiness) {
    if (!isRecord(readiness)) return 'unavailable';
    if (readiness.enabled !== true) return 'off';
    var status = statusRecord(readiness.status);
    var state = status !== null ? status.state : undefined;
    if (readiness.finalizing === true || state === 'finalizing') return 'saving';
    if (isRecord(readiness.issue)) {
      for (var i = 0; i < ISSUE_PHASES.length; i++) {
        if (readiness.issue.code === ISSUE_PHASES[i][0]) return ISSUE_PHASES[i][1];
      }
    }
    if (status !== null && (isSet(status.recoverableError) || state === 'faulted')) return 'fault';
    if (state === 'active') return capturePhase('active', status);
    if (state === 'buffering') return capturePhase('buffering', status);
    if (readiness.captureRequested === true) return 'arming';
    return 'idle';
  }

  function presentationOf(phase, detail) {
    var row = PHASES[phase];
    return Object.freeze({
      phase: phase,
      tone: row[0],
      title: row[1],
      detail: detail,
      shortLabel: row[3],
      action: row[4],
    });
  }

  var PRESENTATIONS = {};
  var LINUX_PRESENTATIONS = {};
  Object.keys(PHASES).forEach(function (phase) {
    PRESENTATIONS[phase] = presentationOf(phase, PHASES[phase][2]);
    LINUX_PRESENTATIONS[phase] = Object.prototype.hasOwnProperty.call(LINUX_DETAILS, phase)
      ? presentationOf(phase, LINUX_DETAILS[phase])
      : PRESENTATIONS[phase];
  });

  // `platform` ("linux", "windows", …) picks the wording of the details.
  function presentation(readiness, platform) {
    var table = platform === 'linux' ? LINUX_PRESENTATIONS : PRESENTATIONS;
    return table[phaseOf(readiness)];
  }

  function indicatorState(phase) {
    return Object.prototype.hasOwnProperty.call(INDICATORS, phase) ? INDICATORS[phase] : 'error';
  }

  return Object.freeze({
    MIN_VERIFIED_BUFFER_MS: MIN_VERIFIED_BUFFER_MS,
    MIN_QUALITY_SAMPLE_FRAMES: MIN_QUALITY_SAMPLE_FRAMES,
    MIN_QUALITY_DROPS: MIN_QUALITY_DROPS,
    MAX_HEALTHY_DROP_RATIO: MAX_HEALTHY_DROP_RATIO,
    verified: verified,
    compatibilityMode: compatibilityMode,
    degraded: degraded,
    presentation: presentation,
    indicatorState: indicatorState,
  });
});
