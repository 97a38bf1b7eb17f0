'use strict';

// ============================================================================
// Shared state, bridge access and helpers
// ============================================================================

const SERVICE_HOST = '@VEMTO_HOST@';

const STATE = {
  activeTab: 'video',
  galleryFilter: 'all',
  videoModels: {},
  selectedVideoModel: 'vemto/seedance-2.5',
  videoSeconds: 10,
  videoAspectRatio: '16:9',
  videoResolution: '720p',
  videoImages: [],
  videoHistory: [],
  currentPlayingVideoId: null,
  currentPlayingVideoFile: '',
  imageModels: {},
  selectedImageModel: 'req/gpt-image-2',
  imageSubmode: 'text_to_image',
  imageSize: '1024x1024',
  singleRefImage: null,
  imageHistory: [],
  currentViewingImageId: null,
  currentViewingImageFile: '',
  currentViewingImageUrl: '',
};

const VIDEO_PRIORITY = ['vemto/seedance-2.5', 'seedance-2.5', 'seedance-2.0-fast'];
const IMAGE_PRIORITY = ['req/gpt-image-2', 'req/gemini-3.0-pro-image', 'grok-image-2.0'];

// A failure the user did not watch happen is read, not glanced at.
const ERROR_TOAST_MS = 8000;

let toastTimer = null;
let startupBegun = false;
let pollTimer = null;

function $(id) {
  return document.getElementById(id);
}

function hasOwn(obj, key) {
  return obj != null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);
}

function isMap(v) {
  return v != null && typeof v === 'object' && !Array.isArray(v);
}

function asList(v) {
  return Array.isArray(v) ? v : [];
}

function str(v) {
  return v == null ? '' : String(v);
}

// The backend's notion of "set": empty texts, lists and maps count as unset.
function truthy(v) {
  if (Array.isArray(v)) return v.length > 0;
  if (isMap(v)) return Object.keys(v).length > 0;
  return !!v;
}

// Class names made from words of the service or the log: only a safe token may
// reach the class list, whatever the word holds.
function cleanToken(word) {
  return str(word).toLowerCase().replace(/[^a-z0-9_-]/g, '');
}

// Builds an element whose text is set as text, never parsed as markup.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

function bridgePresent() {
  const s = window.studio;
  return !!(s && s.api && typeof s.api.get_init_state === 'function');
}

// One backend call: always a promise, rejected when the bridge or the operation
// is not there (buttons pressed before start-up, operations not yet offered).
function api(op, ...args) {
  return new Promise((resolve, reject) => {
    const s = window.studio;
    if (!s || !s.api || typeof s.api[op] !== 'function') {
      reject(new Error('bridge: ' + op + ' unavailable'));
      return;
    }
    Promise.resolve(s.api[op](...args)).then(resolve, reject);
  });
}

// A backend call whose caller has nothing to show unless the answer is a record:
// a refused call and an answer of another shape both come back as null.
async function apiRecord(op, ...args) {
  let ans;
  try {
    ans = await api(op, ...args);
  } catch (e) {
    return null;
  }
  return isMap(ans) ? ans : null;
}

// Fire-and-forget backend call: the answer and any failure are ignored.
function fire(op, ...args) {
  api(op, ...args).catch(() => {});
}

// Calls a page function that a later part of the page may define; a missing one
// is skipped so that start-up and the poll never stop on it.
function callPage(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  return fn(...args);
}

function callPageSafe(name, ...args) {
  try {
    return callPage(name, ...args);
  } catch (e) {
    console.error(name + ': ' + (e && e.message ? e.message : e));
    return undefined;
  }
}

function showToast(msg, ms) {
  const t = $('toast');
  t.textContent = str(msg);
  t.classList.add('show');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    t.classList.remove('show');
  }, ms === undefined ? 3200 : ms);
}

// Money text: halves round upwards, "." between thousands, then "đ".
function fmtVnd(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  let n = Math.round(v);
  if (Object.is(n, -0)) n = 0;
  const neg = n < 0;
  const digits = BigInt(Math.abs(n)).toString();
  return (neg ? '-' : '') + digits.replace(/\B(?=(\d{3})+(?!\d))/g, '.') + 'đ';
}

function closeModal(id) {
  const m = $(id);
  if (m) m.classList.remove('open');
}

function closeOnBackdrop(ev, id) {
  if (ev && ev.target === ev.currentTarget) closeModal(id);
}

function errorText(e) {
  if (e && typeof e === 'object' && 'message' in e) return str(e.message);
  return str(e);
}

function copyToClipboard(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text).catch(() => legacyCopy(text));
  }
  legacyCopy(text);
  return Promise.resolve();
}

function legacyCopy(text) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  try {
    document.execCommand('copy');
  } catch (e) {
    // nothing more to try
  }
  ta.remove();
}

// A reference picture by address, asked of the user: the trimmed address, or null when
// the question was cancelled, left empty or answered with something not http(s).
function askPictureUrl() {
  const answer = prompt('Nhập URL ảnh công khai (https://...):');
  if (answer === null || answer === '') return null;
  const url = answer.trim();
  if (!/^https?:\/\//i.test(url)) {
    alert('URL ảnh phải bắt đầu bằng https:// hoặc http://');
    return null;
  }
  return url;
}

// Both create forms: a failed call leaves no message, and the button comes back a
// moment after whatever answer came.
async function submitCreateForm(buttonId, op, form, sentText, buttonReturnMs) {
  const btn = $(buttonId);
  btn.disabled = true;
  try {
    const ans = await api(op, form);
    if (isMap(ans) && ans.ok) {
      showToast(sentText);
      callPageSafe('switchShelfTab', 'gallery');
    } else if (isMap(ans)) {
      alert(str(ans.error));
    }
  } catch (e) {
    // the button still comes back
  }
  setTimeout(() => {
    btn.disabled = false;
  }, buttonReturnMs);
}

function openOutputDir() {
  fire('open_output_dir');
}

