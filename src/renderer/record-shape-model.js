// RecordShapeModel: the strict reading of a record that a page receives from
// the native side, shared by the page's view models. A record has exactly
// its listed keys; texts are measured in UTF-8 bytes and refused with
// control characters.
//
// Pure: no storage, no network, no document. Registered as the global
// RecordShapeModel in a page (loaded before the models that use it);
// exported as the same frozen object when loaded as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.RecordShapeModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  // A plain object with every required key, optional ones at most, no other.
  function exactKeys(object, required, optional = []) {
    if (!isObject(object)) return false;
    for (const key of required) if (!has(object, key)) return false;
    const allowed = new Set([...required, ...optional]);
    return Object.keys(object).every((key) => allowed.has(key));
  }

  function utf8Length(text) {
    let bytes = 0;
    for (const ch of text) {
      const point = ch.codePointAt(0);
      bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    }
    return bytes;
  }

  // A code point below U+0020 or from U+007F to U+009F; multi-line texts may
  // hold tab, line feed and carriage return.
  function hasControlCharacter(text, multiLine = false) {
    const control = multiLine ? /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/ : /[\u0000-\u001f\u007f-\u009f]/;
    return control.test(text);
  }

  return Object.freeze({ isObject, exactKeys, utf8Length, hasControlCharacter });
});
