// TacticalReplayModel: the rules of the tactical replay map that need no
// page. This build holds the distance of a logged moment from the playhead.
//
// Pure: no storage, no network, no document. Registered as the global
// TacticalReplayModel in a page; exported as the same frozen object when
// loaded as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.TacticalReplayModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

  // 0 inside the moment's span, else the distance to its nearer end;
  // Infinity for a moment or time without a usable number.
  function momentDistanceMs(moment, fightTimeMs) {
    if (!moment || typeof moment !== 'object' || !isFiniteNumber(moment.fightTimeMs) || !isFiniteNumber(fightTimeMs)) {
      return Infinity;
    }
    const start = moment.fightTimeMs;
    const end = isFiniteNumber(moment.endFightTimeMs) && moment.endFightTimeMs > start ? moment.endFightTimeMs : start;
    if (fightTimeMs < start) return start - fightTimeMs;
    if (fightTimeMs > end) return fightTimeMs - end;
    return 0;
  }

  return Object.freeze({
    momentDistanceMs,
  });
});
