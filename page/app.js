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

function openWebTopup() {
  fire('open_web_topup');
}

function openOutputDir() {
  fire('open_output_dir');
}

// ============================================================================
// Start-up and polling
// ============================================================================

function startupTrigger() {
  if (startupBegun) return;
  if (!bridgePresent()) {
    setTimeout(startupTrigger, 80);
    return;
  }
  startupBegun = true;
  initStudio();
}

function referenceFromSaved(item) {
  if (typeof item === 'string') {
    return { name: Array.from(item).slice(0, 36).join(''), url: item };
  }
  return isMap(item) ? item : null;
}

async function initStudio() {
  let d;
  try {
    d = await api('get_init_state');
  } catch (e) {
    return;
  }
  if (!isMap(d)) return;

  STATE.modelsVersion = d.models_version || 1;
  STATE.videoModels = isMap(d.video_models) ? d.video_models : {};
  STATE.imageModels = isMap(d.image_models) ? d.image_models : {};

  if (typeof d.logo === 'string' && d.logo.startsWith('data:')) $('brandLogo').src = d.logo;

  const cfg = isMap(d.config) ? d.config : {};
  $('apiKeyInput').value = str(cfg.api_key);
  $('outDirText').textContent = str(cfg.out_dir);
  $('outDirText').title = str(cfg.out_dir);
  $('topupEmail').value = str(cfg.email);
  $('videoPromptInput').value = str(cfg.prompt);
  $('useImages').checked = truthy(cfg.use_images);
  STATE.videoImages = asList(cfg.images).map(referenceFromSaved).filter((r) => r !== null);
  $('imagePromptInput').value = str(cfg.image_prompt);
  STATE.imageSize = cfg.image_size ? String(cfg.image_size) : '1024x1024';

  const step = (fn) => {
    try {
      fn();
    } catch (e) {
      console.error('start-up: ' + errorText(e));
    }
  };
  step(() =>
    updateModelsFromData(
      STATE.videoModels,
      STATE.imageModels,
      cfg.model || d.default_video_model,
      cfg.image_model || d.default_image_model,
      false,
    ),
  );
  step(renderRefImages);
  callPageSafe('applyWallet', d.wallet);

  STATE.videoHistory = asList(d.video_history);
  STATE.imageHistory = asList(d.image_history);
  callPageSafe('renderUnifiedGallery');
  callPageSafe('renderLogs', asList(d.logs));

  callPageSafe('applyUpdateInfo', d.update_info);
  callPageSafe('applyDownloadState', d.update_download);

  const firstVideo = STATE.videoHistory.find((e) => isMap(e) && e.has_file === true);
  if (firstVideo) callPageSafe('playVideoItem', firstVideo, false);
  const firstImage = STATE.imageHistory.find((e) => isMap(e) && e.has_file === true);
  if (firstImage) callPageSafe('displayImageItem', firstImage);

  if (cfg.active_tab === 'image') step(() => switchStudioMode('image'));

  if (pollTimer === null) pollTimer = setInterval(pollBackend, 2000);
}

async function pollBackend() {
  try {
    const d = await api('poll_state');
    if (!isMap(d)) return;
    callPage('applyWallet', d.wallet);
    callPage('applyUpdateInfo', d.update_info);
    callPage('applyDownloadState', d.update_download);
    if (d.models_version && d.models_version !== STATE.modelsVersion) {
      STATE.modelsVersion = d.models_version;
      updateModelsFromData(d.video_models, d.image_models, null, null, true);
    }
    STATE.videoHistory = asList(d.video_history);
    STATE.imageHistory = asList(d.image_history);
    callPage('renderUnifiedGallery');
    callPage('renderLogs', asList(d.logs));
    if (d.email && !$('topupEmail').value) $('topupEmail').value = str(d.email);
  } catch (e) {
    // the next tick starts afresh
  }
}

// ============================================================================
// Model lists, catalogue refresh, tab switch
// ============================================================================

function orderModelIds(catalogue, priority) {
  const ids = Object.keys(catalogue);
  const first = priority.filter((id) => hasOwn(catalogue, id));
  const rest = ids.filter((id) => !priority.includes(id)).sort((a, b) => a.localeCompare(b));
  return first.concat(rest);
}

function fillModelSelect(select, catalogue, ids) {
  select.textContent = '';
  for (const id of ids) {
    const rec = catalogue[id];
    const label = isMap(rec) && rec.label ? String(rec.label) : id;
    const opt = document.createElement('option');
    opt.value = id;
    opt.textContent = label + ' (' + id + ')';
    select.appendChild(opt);
  }
}

function chooseModel(catalogue, remembered, keep, preferred, current) {
  if (keep && remembered && hasOwn(catalogue, remembered)) return remembered;
  if (preferred && hasOwn(catalogue, preferred)) return preferred;
  if (!current || !hasOwn(catalogue, current)) return Object.keys(catalogue)[0];
  return current;
}

function updateModelsFromData(videoCat, imageCat, prefVideo, prefImage, keepSelection) {
  const keep = keepSelection === undefined ? true : !!keepSelection;

  if (isMap(videoCat) && Object.keys(videoCat).length > 0) {
    STATE.videoModels = videoCat;
    const select = $('videoModelSelect');
    const remembered = select.options.length ? select.value : '';
    const ids = orderModelIds(videoCat, VIDEO_PRIORITY);
    fillModelSelect(select, videoCat, ids);
    fillModelSelect($('manualModel'), videoCat, ids);
    const choice = chooseModel(videoCat, remembered, keep, prefVideo, STATE.selectedVideoModel);
    STATE.selectedVideoModel = choice;
    select.value = choice;
    $('manualModel').value = choice;
    onVideoModelChange();
  }

  if (isMap(imageCat) && Object.keys(imageCat).length > 0) {
    STATE.imageModels = imageCat;
    const select = $('imageModelSelect');
    const remembered = select.options.length ? select.value : '';
    fillModelSelect(select, imageCat, orderModelIds(imageCat, IMAGE_PRIORITY));
    const choice = chooseModel(imageCat, remembered, keep, prefImage, STATE.selectedImageModel);
    STATE.selectedImageModel = choice;
    select.value = choice;
    callPage('onImageModelChange');
  }
}

async function syncModelsNow() {
  showToast('🔄 Đang cập nhật model & bảng giá từ máy chủ...');
  try {
    const r = await api('refresh_media_models');
    if (isMap(r) && r.ok) {
      STATE.modelsVersion = r.version || (STATE.modelsVersion || 1) + 1;
      updateModelsFromData(r.video_models, r.image_models, null, null, true);
      showToast('✅ Đã cập nhật bảng giá & model mới nhất!');
    } else {
      showToast('Không thể tải bảng giá từ máy chủ');
    }
  } catch (e) {
    showToast('Lỗi đồng bộ model: ' + errorText(e));
  }
}

function switchStudioMode(mode) {
  STATE.activeTab = mode;
  const video = mode === 'video';
  const image = mode === 'image';
  $('tabNavVideo').classList.toggle('active', video);
  $('tabNavImage').classList.toggle('active', image);
  for (const id of ['videoDirectorScroll', 'videoFooter', 'videoTheaterStage']) {
    $(id).style.display = video ? 'flex' : 'none';
  }
  for (const id of ['imageDirectorScroll', 'imageFooter', 'imageShowcaseStage']) {
    $(id).style.display = image ? 'flex' : 'none';
  }
  fire('save_config', { active_tab: mode });
}

// ============================================================================
// Video form
// ============================================================================

function currentVideoRecord() {
  const rec = STATE.videoModels[STATE.selectedVideoModel];
  return hasOwn(STATE.videoModels, STATE.selectedVideoModel) && isMap(rec) ? rec : null;
}

function recordPrice(rec, seconds) {
  const prices = isMap(rec.prices) ? rec.prices : {};
  const p = Number(prices[String(seconds)]);
  return Number.isFinite(p) ? p : 0;
}

function sameSeconds(a, b) {
  return Number(a) === Number(b);
}

function makePill(text, active, activeClass, onClick) {
  const pill = el('div', 'pill' + (active ? ' ' + activeClass : ''), text);
  pill.addEventListener('click', onClick);
  return pill;
}

function onVideoModelChange() {
  STATE.selectedVideoModel = $('videoModelSelect').value;
  // the tracking dialog's list follows the form's choice
  if (STATE.selectedVideoModel) $('manualModel').value = STATE.selectedVideoModel;
  const rec = currentVideoRecord();
  if (!rec) return;
  const seconds = asList(rec.seconds);
  const ratios = asList(rec.ratios);
  const res = asList(rec.res);

  $('videoModelBadge').textContent = str(rec.badge);
  $('videoModelSpecs').textContent =
    'Hỗ trợ: ' + seconds.join('/') + 's · Tỉ lệ: ' + ratios.join(', ') + ' · Ảnh: ' + str(rec.ref_note);
  $('videoRefNote').textContent = 'Yêu cầu model: ' + str(rec.ref_note);

  if (!seconds.some((s) => sameSeconds(s, STATE.videoSeconds))) {
    const def = Number(rec.default);
    if (Number.isFinite(def) && rec.default !== null && rec.default !== undefined) STATE.videoSeconds = def;
    else if (seconds.length) STATE.videoSeconds = Number(seconds[0]);
  }
  if (!ratios.includes(STATE.videoAspectRatio)) {
    STATE.videoAspectRatio = ratios.length ? String(ratios[0]) : '16:9';
  }
  if (res.length && !res.includes(STATE.videoResolution)) STATE.videoResolution = String(res[0]);

  const secPills = $('videoSecPills');
  secPills.textContent = '';
  for (const s of seconds) {
    const price = recordPrice(rec, s);
    const text = s + 's' + (price ? ' (' + fmtVnd(price) + ')' : '');
    const pill = makePill(text, sameSeconds(s, STATE.videoSeconds), 'active', () => {
      if (rec.fixed_seconds) return;
      STATE.videoSeconds = Number(s);
      onVideoModelChange();
    });
    pill.title = price ? s + ' giây — Giá: ' + fmtVnd(price) : s + ' giây';
    secPills.appendChild(pill);
  }

  const ratioPills = $('videoRatioPills');
  ratioPills.textContent = '';
  for (const r of ratios) {
    ratioPills.appendChild(
      makePill(r, r === STATE.videoAspectRatio, 'active', () => {
        STATE.videoAspectRatio = String(r);
        onVideoModelChange();
      }),
    );
  }

  const resPills = $('videoResPills');
  resPills.textContent = '';
  if (res.length) {
    $('videoResGroup').style.display = 'flex';
    for (const r of res) {
      resPills.appendChild(
        makePill(r, r === STATE.videoResolution, 'active', () => {
          STATE.videoResolution = String(r);
          $('videoResOn').checked = true;
          onVideoModelChange();
        }),
      );
    }
  } else {
    $('videoResGroup').style.display = 'none';
  }

  $('optAudioRow').style.display = rec.audio ? 'flex' : 'none';
  $('optRefAudioRow').style.display = rec.ref_audios ? 'flex' : 'none';
  $('optLastFrameRow').style.display = rec.last_frame ? 'flex' : 'none';
  $('optInputVideoRow').style.display = rec.input_video ? 'flex' : 'none';

  if (Number(rec.min_refs) >= 1 && STATE.videoImages.length > 0) $('useImages').checked = true;

  updateVideoPrice();
}

function updateVideoPrice() {
  const rec = currentVideoRecord();
  if (!rec) return;
  const secs = STATE.videoSeconds;
  let p = recordPrice(rec, secs) || recordPrice(rec, rec.default) || 0;
  const hd = $('videoResOn').checked && STATE.videoResolution === '1080p';
  if (p && hd) {
    const mult = isMap(rec.res_multipliers) ? Number(rec.res_multipliers['1080p']) : NaN;
    if (Number.isFinite(mult) && mult !== 0) p *= mult;
    else if (STATE.selectedVideoModel === 'vemto/seedance-2.5') p *= 2;
  }
  let suffix = '';
  if (secs !== null && secs !== undefined && secs !== '') {
    suffix = ' (' + secs + 's' + (hd ? ' - 1080p' : '') + ')';
  }
  $('videoPriceDisplay').textContent = p ? '≈ ' + fmtVnd(p) + ' / video' + suffix : '—';
}

function appendVideoPrompt(text) {
  const area = $('videoPromptInput');
  const t = area.value.trim();
  area.value = t ? t.replace(/[.,;\s]+$/, '') + ', ' + text : text;
  area.focus();
}

function toggleAdvVideo() {
  const box = $('advVideoBox');
  if (box.style.display === 'none') {
    box.style.display = 'flex';
    $('advVideoArrow').textContent = '▾';
  } else {
    box.style.display = 'none';
    $('advVideoArrow').textContent = '▸';
  }
}

function renderRefImages() {
  const grid = $('refGrid');
  grid.textContent = '';
  STATE.videoImages.forEach((ref, i) => {
    const tile = el('div', 'ref-item');
    const img = document.createElement('img');
    img.alt = '';
    img.title = isMap(ref) ? str(ref.name) : '';
    if (isMap(ref) && ref.url != null) img.src = String(ref.url);
    const del = el('button', 'ref-del', '✕');
    del.addEventListener('click', () => removeRefImg(i));
    tile.appendChild(img);
    tile.appendChild(del);
    grid.appendChild(tile);
  });
}

function removeRefImg(index) {
  STATE.videoImages.splice(index, 1);
  renderRefImages();
}

async function addRefFiles() {
  let ans;
  try {
    ans = await api('pick_reference_images');
  } catch (e) {
    return;
  }
  const images = isMap(ans) ? asList(ans.images) : [];
  if (!images.length) return;
  for (const img of images) STATE.videoImages.push(img);
  $('useImages').checked = true;
  renderRefImages();
  showToast('Đã thêm ' + images.length + ' ảnh tham chiếu');
}

function addRefUrlPrompt() {
  const answer = prompt('Nhập URL ảnh công khai (https://...):');
  if (answer === null || answer === '') return;
  const url = answer.trim();
  if (!/^https?:\/\//i.test(url)) {
    alert('URL ảnh phải bắt đầu bằng https:// hoặc http://');
    return;
  }
  STATE.videoImages.push({ name: url, url: url, is_file: false });
  $('useImages').checked = true;
  renderRefImages();
}

function collectVideoForm() {
  return {
    api_key: $('apiKeyInput').value.trim(),
    model: STATE.selectedVideoModel,
    prompt: $('videoPromptInput').value,
    use_images: $('useImages').checked,
    images: STATE.videoImages,
    opts: {
      seconds: STATE.videoSeconds,
      aspect_ratio: STATE.videoAspectRatio,
      resolution_on: $('videoResOn').checked,
      resolution: STATE.videoResolution,
      confirm_prefix: $('confirmPrefix').checked,
      generate_audio_on: $('audioOn').checked,
      generate_audio: true,
      reference_audios_on: $('refAudioOn').checked,
      reference_audios: $('refAudioInput').value,
      last_frame_on: $('lastFrameOn').checked,
      last_frame: $('lastFrameInput').value,
      input_video_on: $('inputVideoOn').checked,
      input_video: $('inputVideoInput').value,
      size_on: $('sizeOn').checked,
      size: $('sizeInput').value,
      extra_on: $('extraOn').checked,
      extra: $('extraInput').value,
    },
  };
}

async function showVideoJsonModal() {
  let ans;
  try {
    ans = await api('preview_video_payload', collectVideoForm());
  } catch (e) {
    return;
  }
  if (!isMap(ans)) return;
  if (!ans.ok) {
    alert(str(ans.error));
    return;
  }
  $('jsonModalTitle').textContent = 'Body JSON Video — ' + str(ans.size_mb) + ' MB (tối đa 20 MB)';
  $('jsonPre').textContent = str(ans.json);
  $('jsonModal').classList.add('open');
}

function copyJsonPre() {
  copyToClipboard($('jsonPre').textContent).then(() => showToast('Đã sao chép JSON vào bộ nhớ tạm'));
}

async function createVideo() {
  const form = collectVideoForm();
  let pre;
  try {
    pre = await api('preview_video_payload', form);
  } catch (e) {
    return;
  }
  if (!isMap(pre)) return;
  if (!pre.ok) {
    alert(str(pre.error));
    return;
  }
  if (!confirm('Xác nhận tạo video mới?\nChi phí ước tính: ' + $('videoPriceDisplay').textContent)) return;

  const btn = $('btnCreateVideo');
  btn.disabled = true;
  try {
    const ans = await api('submit_video', form);
    if (isMap(ans) && ans.ok) {
      showToast('🚀 Đã gửi yêu cầu tạo video! Theo dõi tiến độ ở kệ bên dưới.');
      callPageSafe('switchShelfTab', 'gallery');
    } else if (isMap(ans)) {
      alert(str(ans.error));
    }
  } catch (e) {
    // a failed call leaves no message; the button still comes back
  }
  setTimeout(() => {
    btn.disabled = false;
  }, 1200);
}

// ============================================================================
// Start
// ============================================================================

window.addEventListener('studioready', startupTrigger);
setTimeout(startupTrigger, 300);
