// ============================================================================
// Version badge and update dialog
// ============================================================================

const UPDATE_START_TEXT = '🚀 Tự động tải & Cập nhật ngay';
const UPDATE_RETRY_TEXT = '🔄 Thử tải lại';
const UPDATE_DEFAULT_CHANGE = 'Nâng cấp tính năng và cải thiện độ ổn định hệ thống.';
const UPDATE_NO_DOWNLOAD_TEXT = 'Không tìm thấy link tải cho hệ điều hành của bạn.';

// Page-life flags: a mandatory update and a running download keep the dialog open;
// the last prompted version keeps a non-mandatory dialog from reopening on every poll.
// noDownload: the error box holds the no-download line, not a download's failure.
const updateFlags = { forced: false, updating: false, lastPrompted: null, noDownload: false };

function openUpdateModal() {
  const m = $('updateModal');
  if (!m.classList.contains('open')) m.classList.add('open');
}

function updateShow(id, display) {
  $(id).style.display = display;
}

// A missing, null or empty value takes the fallback; anything else shows as text.
function updateTextOr(v, fallback) {
  return v == null || v === '' ? fallback : String(v);
}

function updateNumber(v) {
  return v == null ? '0' : String(v);
}

function fillUpdateChangelog(changelog) {
  const box = $('updateChangelogBox');
  box.textContent = '';
  const items = Array.isArray(changelog) && changelog.length > 0 ? changelog : [UPDATE_DEFAULT_CHANGE];
  for (const item of items) {
    const row = el('div', 'update-changelog-item');
    row.appendChild(el('span', null, '✨'));
    row.appendChild(el('span', null, str(item)));
    box.appendChild(row);
  }
}

function applyUpdateInfo(info) {
  if (!isMap(info)) return;
  const badge = $('appVersionBadge');

  if (!info.available) {
    // A record without an update also ends any earlier mandatory one: a release
    // withdrawn by the service must not keep the user behind the dialog.
    updateFlags.forced = false;
    badge.className = 'brand-badge';
    badge.textContent = 'PRO ' + updateTextOr(info.current_version, '2.5') + ' 🔄';
    badge.title = 'Phiên bản mới nhất · Bấm để kiểm tra';
    return;
  }

  const forced = !!info.forced;
  updateFlags.forced = forced;
  const latest = str(info.latest_version);

  if (forced) {
    badge.className = 'brand-badge update-forced';
    badge.textContent = '⚠️ UPDATE v' + latest;
    badge.title = 'Cập nhật bắt buộc! Bấm để cập nhật ngay';
  } else {
    badge.className = 'brand-badge update-ready';
    badge.textContent = '🚀 CÓ BẢN v' + latest;
    badge.title = 'Có bản cập nhật mới! Bấm để cập nhật ngay';
  }

  $('updateTitle').textContent = updateTextOr(info.title, 'BẢN CẬP NHẬT v' + latest + ' ĐÃ SẴN SÀNG');
  $('updateBadgeTag').textContent = 'v' + str(info.current_version) + ' → v' + latest;
  fillUpdateChangelog(info.changelog);

  updateShow('updateForceNotice', forced ? 'block' : 'none');
  updateShow('btnCloseUpdate', forced ? 'none' : 'inline-flex');

  // The backend makes a release mandatory exactly where it can download and install
  // it; anywhere else the start button could only end in the no-link failure.
  const noDownload = !forced;
  updateShow('btnStartUpdate', noDownload ? 'none' : '');
  if (noDownload) {
    $('updateErrorBox').textContent = UPDATE_NO_DOWNLOAD_TEXT;
    updateShow('updateErrorBox', 'block');
  } else if (updateFlags.noDownload) {
    updateShow('updateErrorBox', 'none');
  }
  updateFlags.noDownload = noDownload;

  if (forced) {
    openUpdateModal();
  } else if (latest !== updateFlags.lastPrompted) {
    updateFlags.lastPrompted = latest;
    openUpdateModal();
  }
}

function applyDownloadState(d) {
  if (!isMap(d)) return;
  const status = d.status == null ? 'idle' : d.status;

  if (status === 'downloading') {
    updateFlags.updating = true;
    updateShow('updateProgressSection', 'flex');
    updateShow('updateActions', 'none');
    updateShow('updateErrorBox', 'none');
    const pct = updateNumber(d.percent);
    $('updateProgressBarFill').style.width = pct + '%';
    $('updatePercentText').textContent = pct + '%';
    $('updateStatusText').textContent = 'Đang tải bản cập nhật... (' + pct + '%)';
    $('updateSizeText').textContent = updateNumber(d.downloaded_mb) + ' / ' + updateNumber(d.total_mb) + ' MB';
    $('updateSpeedText').textContent = updateNumber(d.speed_mb) + ' MB/s';
    openUpdateModal();
  } else if (status === 'installing') {
    updateFlags.updating = true;
    updateShow('updateProgressSection', 'flex');
    updateShow('updateActions', 'none');
    updateShow('updateErrorBox', 'none');
    $('updateProgressBarFill').style.width = '100%';
    $('updatePercentText').textContent = '100%';
    $('updateStatusText').textContent = '🚀 Tải xong! Đang tự động cài đặt & khởi động lại...';
    $('updateSpeedText').textContent = 'Đang nâng cấp...';
  } else if (status === 'error') {
    updateFlags.updating = false;
    updateShow('updateProgressSection', 'none');
    updateShow('updateActions', 'flex');
    updateShow('updateErrorBox', 'block');
    const btn = $('btnStartUpdate');
    btn.disabled = false;
    btn.textContent = UPDATE_RETRY_TEXT;
    $('updateErrorBox').textContent =
      'Lỗi cập nhật: ' + updateTextOr(d.error, 'Không thể tải bản cập nhật. Vui lòng thử lại sau.');
  } else {
    updateFlags.updating = false;
    updateShow('updateProgressSection', 'none');
    updateShow('updateActions', 'flex');
  }
}

async function triggerAutoUpdate() {
  const btn = $('btnStartUpdate');
  btn.disabled = true;
  btn.textContent = '⏳ Đang kết nối...';
  showToast('Bắt đầu tải bản cập nhật Vemto Studio...');
  let r = null;
  try {
    r = await api('start_auto_update');
  } catch (e) {
    r = null;
  }
  if (isMap(r) && r.ok) return;
  // A refused start (or a call that never reached the backend) must not leave
  // the only way forward disabled.
  btn.disabled = false;
  btn.textContent = UPDATE_START_TEXT;
  showToast(isMap(r) && r.error ? str(r.error) : 'Không thể bắt đầu cập nhật');
}

async function checkUpdateManual() {
  showToast('Đang kiểm tra bản cập nhật mới từ Vemto...');
  let r;
  try {
    r = await api('check_update_manual');
  } catch (e) {
    showToast('Lỗi kiểm tra cập nhật: ' + errorText(e));
    return;
  }
  const info = isMap(r) ? r.update_info : null;
  if (!isMap(info)) {
    showToast('Không nhận được phản hồi cập nhật từ máy chủ.');
    return;
  }
  applyUpdateInfo(info);
  if (info.available) {
    openUpdateModal();
  } else {
    showToast('Bạn đang sử dụng phiên bản mới nhất v' + updateTextOr(info.current_version, '2.5.0') + '!', 4000);
  }
}

function closeUpdateModal() {
  if (updateFlags.forced) {
    showToast('⚠️ Bản cập nhật này là bắt buộc để tiếp tục sử dụng phần mềm!', 3500);
    return;
  }
  if (updateFlags.updating) {
    showToast('Đang trong quá trình tải cập nhật, vui lòng đợi hoàn tất!', 3000);
    return;
  }
  $('updateModal').classList.remove('open');
}

function onUpdateBackdropClick(ev) {
  if (ev && ev.target === ev.currentTarget) closeUpdateModal();
}
