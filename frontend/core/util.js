// Small helpers every region uses: the element look-up, failure texts and
// the number and text formats.

import { explainFailure } from './plain_errors.js';

// An element of the page by id: of its own type for an id in index.html
// (types/page-elements.d.ts), else an HTMLElement or null.
/**
 * @template {keyof PageElements} K
 * @overload
 * @param {K} id
 * @returns {PageElements[K]}
 */
/**
 * @overload
 * @param {string} id
 * @returns {HTMLElement | null}
 */
/** @param {string} id */
export function $(id) {
  return document.getElementById(id);
}

// ---------------------------------------------------------------------------
// Helpers

// The text shown for a failure: an error object's message, else the value;
// a failed connection or a missing keyring in plain words first, with that
// text kept after them (core/plain_errors.js).
/** @param {unknown} err */
export function errorText(err) {
  if (err && typeof err === 'object' && 'message' in err && typeof err.message === 'string' && err.message !== '') {
    return explainFailure(err.message);
  }
  return explainFailure(String(err));
}

/** @param {number | null | undefined} value */
export function formatBytes(value) {
  const n = Number(value === undefined || value === null ? 0 : value) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(1) + ' GB';
}

/** @param {string | null | undefined} id */
export function shortID(id) {
  return String(id === undefined || id === null ? '' : id).slice(0, 8);
}

/** @param {unknown} value */
export function escapeHTML(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}
