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
  const d = await apiRecord('get_init_state');
  if (!d) return;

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

// Any write into the document costs a style and layout pass over every gallery card,
// so a poll leaves alone the records that read as they did at the last poll.
const pollApplied = { wallet: undefined, update: undefined };

function applyPolled(key, fn, value) {
  const text = JSON.stringify(value);
  if (text === pollApplied[key]) return;
  callPage(fn, value);
  pollApplied[key] = text;
}

async function pollBackend() {
  try {
    const d = await api('poll_state');
    if (!isMap(d)) return;
    applyPolled('wallet', 'applyWallet', d.wallet);
    // A mandatory update is applied at every poll: that brings its dialog back.
    if (isMap(d.update_info) && d.update_info.forced) {
      pollApplied.update = undefined;
      callPage('applyUpdateInfo', d.update_info);
    } else {
      applyPolled('update', 'applyUpdateInfo', d.update_info);
    }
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
  // A hidden stage still plays, loops and sounds unless told to stop.
  if (!video) $('mainVideoPlayer').pause();
  fire('save_config', { active_tab: mode });
}

// ============================================================================
// Start
// ============================================================================

window.addEventListener('studioready', startupTrigger);
setTimeout(startupTrigger, 300);
