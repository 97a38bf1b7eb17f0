// ============================================================================
// Key, wallet and top-up
// ============================================================================

function apiKeyText() {
  return $('apiKeyInput').value.trim();
}

function toggleKeyVis() {
  const input = $('apiKeyInput');
  input.type = input.type === 'password' ? 'text' : 'password';
}

function walletValueSet(v) {
  return v !== null && v !== undefined;
}

function applyWallet(w) {
  if (!isMap(w)) return;
  if (walletValueSet(w.available)) {
    const bal = $('walletBal');
    bal.textContent = fmtVnd(w.available);
    bal.classList.toggle('low', Number(w.available) <= 0);
    $('keyDot').className = 'key-dot ok';
    const email = str(w.email);
    const tail = walletValueSet(w.spent) ? 'Đã dùng ' + fmtVnd(w.spent) : SERVICE_HOST;
    $('emailSub').textContent = (email ? email + ' · ' : '') + tail;
  } else if (str(w.error)) {
    // The last good balance and sub-line stay readable beside the failure.
    $('keyDot').className = 'key-dot err';
  }
}

async function verifyKey() {
  const key = apiKeyText();
  showToast('Đang kiểm tra API key...');
  let r;
  try {
    r = await api('test_api_key', key);
  } catch (e) {
    return;
  }
  if (isMap(r) && r.ok) {
    applyWallet(r.wallet);
    showToast('✅ API key hợp lệ! Đã cập nhật số dư ví.');
  } else {
    alert('Lỗi API key: ' + (isMap(r) && r.error ? str(r.error) : 'Không hợp lệ'));
  }
}

// withToast false: the top-up push's own toast must stay up for its whole time, so the
// refresh behind it only redraws the wallet.
async function refreshWalletNow(withToast) {
  const r = await apiRecord('check_wallet_now', apiKeyText());
  if (!r) return;
  const w = isMap(r.wallet) ? r.wallet : {};
  if (r.ok) {
    applyWallet(r.wallet);
    if (withToast) showToast('Số dư khả dụng: ' + fmtVnd(w.available));
  } else if (withToast) {
    showToast('Chưa lấy được số dư: ' + str(w.error));
  }
}

function refreshWallet() {
  return refreshWalletNow(true);
}

function openTopupModal() {
  $('topupModal').classList.add('open');
}

// The "100k" pill keeps its mark whatever is chosen: only the field changes.
function setTopupAmt(amount) {
  $('topupAmount').value = String(amount);
}

function showTopupOrder(r) {
  $('topupStatus').textContent =
    'Đơn ' + str(r.code) + ': Quét mã bên dưới, tiền vào ví tự động sau vài giây.';
  $('qrResultBox').style.display = 'flex';
  const img = $('qrImage');
  const uri = str(r.qr_data_uri);
  if (uri) img.src = uri;
  else img.removeAttribute('src');
  $('qrBank').textContent = str(r.bank_id);
  $('qrAcc').textContent = str(r.account);
  $('qrHolder').textContent = str(r.holder);
  $('qrContent').textContent = str(r.content);
  $('qrAmt').textContent = fmtVnd(r.amount);
}

async function generateTopupQr() {
  const amount = $('topupAmount').value;
  const email = $('topupEmail').value.trim();
  const password = $('topupPassword').value;
  const button = $('btnGenQr');
  const status = $('topupStatus');
  button.disabled = true;
  status.textContent = 'Đang khởi tạo mã VietQR...';
  try {
    const r = await api('create_topup_qr', amount, email, password);
    if (isMap(r) && r.ok) {
      showTopupOrder(r);
    } else {
      status.textContent = isMap(r) && r.error ? str(r.error) : 'Lỗi tạo đơn';
      if (isMap(r) && r.need_login === true) $('topupPassword').focus();
    }
  } catch (e) {
    // the status line keeps its waiting text
  } finally {
    button.disabled = false;
  }
}

function copyText(id) {
  const text = $(id).textContent;
  copyToClipboard(text);
  showToast('Đã sao chép: ' + text);
}

function openWebTopup() {
  fire('open_web_topup');
}

function onTopupSuccess(added, balance) {
  closeModal('topupModal');
  showToast('🎉 Nạp thành công +' + str(added) + '! Số dư mới: ' + str(balance), 5500);
  refreshWalletNow(false);
}
