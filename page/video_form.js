// ============================================================================
// Video form
// ============================================================================

const VIDEO_BUTTON_RETURN_MS = 1200;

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
  const ans = await apiRecord('pick_reference_images');
  const images = ans ? asList(ans.images) : [];
  if (!images.length) return;
  for (const img of images) STATE.videoImages.push(img);
  $('useImages').checked = true;
  renderRefImages();
  showToast('Đã thêm ' + images.length + ' ảnh tham chiếu');
}

function addRefUrlPrompt() {
  const url = askPictureUrl();
  if (url === null) return;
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
  const ans = await apiRecord('preview_video_payload', collectVideoForm());
  if (!ans) return;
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
  const pre = await apiRecord('preview_video_payload', form);
  if (!pre) return;
  if (!pre.ok) {
    alert(str(pre.error));
    return;
  }
  if (!confirm('Xác nhận tạo video mới?\nChi phí ước tính: ' + $('videoPriceDisplay').textContent)) return;

  await submitCreateForm(
    'btnCreateVideo',
    'submit_video',
    form,
    '🚀 Đã gửi yêu cầu tạo video! Theo dõi tiến độ ở kệ bên dưới.',
    VIDEO_BUTTON_RETURN_MS,
  );
}
