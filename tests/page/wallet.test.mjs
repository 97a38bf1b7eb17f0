import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openStudio, setup, PNG_DATA_URI } from './harness.mjs';
import * as fx from './fixtures.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.teardown();
});

const HOST = 'vemto.example';

function goodWallet(overrides = {}) {
  return { ...fx.wallet(), available: 150000, balance: 150000, spent: 25000, email: 'me@example.invalid', updated: '10:00:00', ...overrides };
}

function topbar(s) {
  return s.eval(() => {
    const $ = (id) => document.getElementById(id);
    return {
      bal: $('walletBal').textContent,
      low: $('walletBal').classList.contains('low'),
      dot: $('keyDot').className,
      sub: $('emailSub').textContent,
    };
  });
}

function toast(s) {
  return s.eval(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, shown: t.classList.contains('show') };
  });
}

function typeInto(s, id, text) {
  return s.eval(([i, t]) => {
    document.getElementById(i).value = t;
  }, [id, text]);
}

const START = { bal: '—', low: false, dot: 'key-dot', sub: HOST + ' · AI Creation Suite' };
const SHOWN = { bal: '150.000đ', low: false, dot: 'key-dot ok', sub: 'me@example.invalid · Đã dùng 25.000đ' };

describe('the wallet display', () => {
  // before: the wallet of the start-up snapshot; record: the one the next poll brings.
  const cases = [
    { name: 'available 0 is low', record: goodWallet({ available: 0 }), want: { ...SHOWN, bal: '0đ', low: true } },
    { name: 'available 1 is green', record: goodWallet({ available: 1 }), want: { ...SHOWN, bal: '1đ' } },
    { name: 'a debt is low', record: goodWallet({ available: -2500.5 }), want: { ...SHOWN, bal: '-2.500đ', low: true } },
    { name: 'a low balance turns green again', before: goodWallet({ available: 0 }), record: goodWallet({ available: 20000 }), want: { ...SHOWN, bal: '20.000đ' } },
    { name: 'spent null with an e-mail', record: goodWallet({ spent: null }), want: { ...SHOWN, sub: 'me@example.invalid · ' + HOST } },
    { name: 'spent null without an e-mail', record: goodWallet({ spent: null, email: '' }), want: { ...SHOWN, sub: HOST } },
    { name: 'spent without an e-mail', record: goodWallet({ email: '' }), want: { ...SHOWN, sub: 'Đã dùng 25.000đ' } },
    { name: 'spent 0 is a value', record: goodWallet({ spent: 0 }), want: { ...SHOWN, sub: 'me@example.invalid · Đã dùng 0đ' } },
    { name: 'spent missing', record: (() => { const w = goodWallet(); delete w.spent; return w; })(), want: { ...SHOWN, sub: 'me@example.invalid · ' + HOST } },
    { name: 'an error after a good read turns only the dot red', before: goodWallet(), record: { ...goodWallet({ available: null, spent: null, email: '' }), error: 'HTTP 502' }, want: { ...SHOWN, dot: 'key-dot err' } },
    { name: 'an error before any read', record: { ...fx.wallet(), error: 'Chưa nhập API key' }, want: { ...START, dot: 'key-dot err' } },
    { name: 'an amount beside an error counts as a read', record: goodWallet({ error: 'timeout' }), want: SHOWN },
    { name: 'a red dot turns green with the next read', before: { ...fx.wallet(), error: 'x' }, record: goodWallet(), want: SHOWN },
    { name: 'no amount and no error changes nothing', before: goodWallet(), record: fx.wallet(), want: SHOWN },
    { name: 'the first record leaves the dot grey', record: fx.wallet(), want: START },
    { name: 'no record changes nothing', before: goodWallet(), record: null, want: SHOWN },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const init = fx.initState({ wallet: c.before || fx.wallet() });
      const s = await openStudio(env, { answers: fx.answers({ get_init_state: init, poll_state: fx.pollState({ wallet: c.record }) }) });
      await s.tick(2000);
      assert.equal((await s.calls('poll_state')).length, 1);
      assert.deepEqual(await topbar(s), c.want);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('a wallet of the start-up snapshot is shown before the first poll', async () => {
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ wallet: goodWallet() }) }) });
    assert.equal((await s.calls('poll_state')).length, 0);
    assert.deepEqual(await topbar(s), SHOWN);
    await s.close();
  });

  test('an e-mail full of markup stays text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">@x';
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ wallet: goodWallet({ email: evil }) }) }) });
    const got = await s.eval(() => ({ pwned: !!window.__pwned, imgs: document.querySelectorAll('#emailSub *').length }));
    assert.deepEqual(got, { pwned: false, imgs: 0 });
    assert.equal(await s.text('emailSub'), evil + ' · Đã dùng 25.000đ');
    await s.close();
  });
});

describe('the key field', () => {
  test('"👁" shows and hides the key without changing it', async () => {
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ config: { api_key: 'vt-secret' } }) }) });
    const seen = [];
    for (let i = 0; i < 3; i++) {
      seen.push(await s.eval(() => document.getElementById('apiKeyInput').type));
      await s.click('button[title="Hiện/Ẩn API Key"]');
    }
    assert.deepEqual(seen, ['password', 'text', 'password']);
    assert.equal(await s.value('apiKeyInput'), 'vt-secret');
    await s.close();
  });

  const checks = [
    { name: 'a valid key', answer: { ok: true, wallet: goodWallet() }, want: { toast: '✅ API key hợp lệ! Đã cập nhật số dư ví.', dialogs: [], bar: SHOWN } },
    { name: 'a refused key', answer: { ok: false, error: 'Invalid API key' }, want: { toast: 'Đang kiểm tra API key...', dialogs: ['Lỗi API key: Invalid API key'], bar: START } },
    { name: 'a refusal without its reason', answer: { ok: false }, want: { toast: 'Đang kiểm tra API key...', dialogs: ['Lỗi API key: Không hợp lệ'], bar: START } },
    { name: 'a refusal with an empty reason', answer: { ok: false, error: '' }, want: { toast: 'Đang kiểm tra API key...', dialogs: ['Lỗi API key: Không hợp lệ'], bar: START } },
    { name: 'a failed call', answer: { __reject: 'bridge gone' }, want: { toast: 'Đang kiểm tra API key...', dialogs: [], bar: START } },
  ];
  for (const c of checks) {
    test('"Kiểm tra": ' + c.name, async () => {
      const s = await openStudio(env, { answers: fx.answers({ test_api_key: c.answer }) });
      await typeInto(s, 'apiKeyInput', '  vt-typed key \t');
      await s.click('.key-capsule button:last-child');
      await s.tick(0);
      const calls = await s.calls('test_api_key');
      assert.deepEqual(calls.map((x) => x.args), [['vt-typed key']]);
      assert.equal((await toast(s)).text, c.want.toast);
      assert.deepEqual((await s.dialogs()).map((d) => d.type + ': ' + d.message), c.want.dialogs.map((m) => 'alert: ' + m));
      assert.deepEqual(await topbar(s), c.want.bar);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('"Kiểm tra" shows its first toast while the check runs', async () => {
    const s = await openStudio(env, { answers: fx.answers({ test_api_key: { __hold: true } }) });
    await s.click('.key-capsule button:last-child');
    await s.tick(0);
    assert.deepEqual(await toast(s), { text: 'Đang kiểm tra API key...', shown: true });
    await s.settle('test_api_key', { ok: true, wallet: goodWallet({ available: 7 }) });
    await s.tick(0);
    assert.equal((await toast(s)).text, '✅ API key hợp lệ! Đã cập nhật số dư ví.');
    assert.equal(await s.text('walletBal'), '7đ');
    await s.close();
  });
});

describe('the wallet refresh "↻"', () => {
  const cases = [
    { name: 'a good read', key: ' vt-k ', answer: { ok: true, wallet: goodWallet() }, sent: 'vt-k', toast: 'Số dư khả dụng: 150.000đ', bar: SHOWN },
    { name: 'a good read of 0', key: 'vt-k', answer: { ok: true, wallet: goodWallet({ available: 0 }) }, sent: 'vt-k', toast: 'Số dư khả dụng: 0đ', bar: { ...SHOWN, bal: '0đ', low: true } },
    { name: 'an empty key field sends the empty text', key: '   ', answer: { ok: false, wallet: { ...fx.wallet(), error: 'Chưa nhập API key' } }, sent: '', toast: 'Chưa lấy được số dư: Chưa nhập API key', bar: START },
    { name: 'a refusal without a reason', key: 'vt-k', answer: { ok: false, wallet: fx.wallet() }, sent: 'vt-k', toast: 'Chưa lấy được số dư: ', bar: START },
    { name: 'a refusal without a wallet', key: 'vt-k', answer: { ok: false }, sent: 'vt-k', toast: 'Chưa lấy được số dư: ', bar: START },
    { name: 'a failed call shows nothing', key: 'vt-k', answer: { __reject: 'gone' }, sent: 'vt-k', toast: '', bar: START },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await openStudio(env, { answers: fx.answers({ check_wallet_now: c.answer }) });
      await typeInto(s, 'apiKeyInput', c.key);
      await s.click('button[title="Làm mới số dư"]');
      await s.tick(0);
      assert.deepEqual((await s.calls('check_wallet_now')).map((x) => x.args), [[c.sent]]);
      assert.equal((await toast(s)).text, c.toast);
      assert.deepEqual(await topbar(s), c.bar);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }
});

function dialogState(s) {
  return s.eval(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $('topupModal').classList.contains('open'),
      shown: getComputedStyle($('topupModal')).display !== 'none',
      amount: $('topupAmount').value,
      active: [...document.querySelectorAll('#topupModal .pill.active')].map((p) => p.textContent),
    };
  });
}

describe('the top-up dialog', () => {
  test('opens from "💳 Nạp tiền QR", closes by "✕" and the backdrop, not by the panel', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    const steps = [
      ['.wallet-pill .btn-emerald', true],
      ['#topupModal .modal-body', true],
      ['#topupModal .modal-head button', false],
      ['.wallet-pill .btn-emerald', true],
      ['#topupModal', false],
    ];
    for (const [selector, open] of steps) {
      await s.click(selector);
      const got = await dialogState(s);
      assert.deepEqual([selector, got.open, got.shown], [selector, open, open]);
    }
    await s.close();
  });

  test('each pill fills its amount in digits while "100k" stays marked', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.click('.wallet-pill .btn-emerald');
    const pills = [['20k', '20000'], ['50k', '50000'], ['500k', '500000'], ['200k', '200000'], ['1.000k', '1000000'], ['100k', '100000']];
    for (const [label, amount] of pills) {
      await s.eval((l) => [...document.querySelectorAll('#topupModal .pill')].find((p) => p.textContent === l).click(), label);
      assert.deepEqual(await dialogState(s), { open: true, shown: true, amount, active: ['100k'] }, label);
    }
    await s.close();
  });

  test('reopening keeps the fields, the status line and the last QR result', async () => {
    const s = await openStudio(env, { answers: fx.answers({ create_topup_qr: orderAnswer() }) });
    await s.click('.wallet-pill .btn-emerald');
    await typeInto(s, 'topupEmail', 'me@example.invalid');
    await typeInto(s, 'topupAmount', '250.000');
    await s.click('#btnGenQr');
    await s.tick(0);
    const before = await qrState(s);
    await s.click('#topupModal .modal-head button');
    await s.click('.wallet-pill .btn-emerald');
    assert.deepEqual(await qrState(s), before);
    assert.equal(await s.value('topupEmail'), 'me@example.invalid');
    assert.equal(await s.value('topupAmount'), '250.000');
    await s.close();
  });
});

function orderAnswer(overrides = {}) {
  return {
    ok: true, code: 'VT1001', amount: 100000, bank_id: '970422', account: '0123456789',
    holder: 'CONG TY VEMTO', content: 'NAPVT1001', instructions: 'Chuyển khoản đúng nội dung.',
    qr_data_uri: PNG_DATA_URI, ...overrides,
  };
}

function qrState(s) {
  return s.eval(() => {
    const $ = (id) => document.getElementById(id);
    return {
      status: $('topupStatus').textContent,
      box: $('qrResultBox').style.display,
      src: $('qrImage').getAttribute('src'),
      bank: $('qrBank').textContent,
      acc: $('qrAcc').textContent,
      holder: $('qrHolder').textContent,
      amt: $('qrAmt').textContent,
      content: $('qrContent').textContent,
      disabled: $('btnGenQr').disabled,
      passwordFocused: document.activeElement === $('topupPassword'),
    };
  });
}

const SHOWN_ORDER = {
  status: 'Đơn VT1001: Quét mã bên dưới, tiền vào ví tự động sau vài giây.', box: 'flex', src: PNG_DATA_URI,
  bank: '970422', acc: '0123456789', holder: 'CONG TY VEMTO', amt: '100.000đ', content: 'NAPVT1001', disabled: false, passwordFocused: false,
};

describe('the QR order', () => {
  test('sends the amount as typed, the trimmed e-mail and the password as typed; the button waits for the answer', async () => {
    const s = await openStudio(env, { answers: fx.answers({ create_topup_qr: { __hold: true } }) });
    await s.click('.wallet-pill .btn-emerald');
    await typeInto(s, 'topupAmount', ' 100.000 ');
    await typeInto(s, 'topupEmail', '  me@example.invalid ');
    await typeInto(s, 'topupPassword', ' mật khẩu ');
    await s.click('#btnGenQr');
    await s.tick(0);
    assert.deepEqual((await s.calls('create_topup_qr')).map((c) => c.args), [[' 100.000 ', 'me@example.invalid', ' mật khẩu ']]);
    const waiting = await qrState(s);
    assert.deepEqual([waiting.status, waiting.disabled, waiting.box], ['Đang khởi tạo mã VietQR...', true, 'none']);
    await s.settle('create_topup_qr', orderAnswer());
    await s.tick(0);
    assert.deepEqual(await qrState(s), SHOWN_ORDER);
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  // before: an order shown first (its answer), then answer; want: what the dialog shows.
  const cases = [
    { name: 'an order answer missing its keys shows empty fields', answer: { ok: true }, want: { ...SHOWN_ORDER, status: 'Đơn : Quét mã bên dưới, tiền vào ví tự động sau vài giây.', src: null, bank: '', acc: '', holder: '', amt: '—', content: '' } },
    { name: 'the picture\'s own address when the backend did not get it', answer: orderAnswer({ qr_data_uri: 'http://127.0.0.1:1/qr.png', amount: 1234.5 }), want: { ...SHOWN_ORDER, src: 'http://127.0.0.1:1/qr.png', amt: '1.235đ' } },
    { name: 'a refusal asking for the login focuses the password', answer: { ok: false, error: 'Cần đăng nhập tài khoản Vemto', need_login: true }, want: { ...START_ORDER(), status: 'Cần đăng nhập tài khoản Vemto', passwordFocused: true } },
    { name: 'a refused login asks for the password again', answer: { ok: false, error: 'Đăng nhập thất bại: Sai email hoặc mật khẩu', need_login: true }, want: { ...START_ORDER(), status: 'Đăng nhập thất bại: Sai email hoặc mật khẩu', passwordFocused: true } },
    { name: 'a refusal without need_login leaves the password alone', answer: { ok: false, error: 'Số tiền nạp tối thiểu là 10.000đ.' }, want: { ...START_ORDER(), status: 'Số tiền nạp tối thiểu là 10.000đ.' } },
    { name: 'a refusal without its reason', answer: { ok: false }, want: { ...START_ORDER(), status: 'Lỗi tạo đơn' } },
    { name: 'need_login other than true is not a login request', answer: { ok: false, error: 'x', need_login: 'yes' }, want: { ...START_ORDER(), status: 'x' } },
    { name: 'a failed call keeps the waiting text', answer: { __reject: 'bridge gone' }, want: { ...START_ORDER(), status: 'Đang khởi tạo mã VietQR...' } },
    { name: 'a refusal leaves the earlier QR result', before: orderAnswer(), answer: { ok: false, error: 'Không tạo được đơn: busy' }, want: { ...SHOWN_ORDER, status: 'Không tạo được đơn: busy' } },
    { name: 'a failed call leaves the earlier QR result', before: orderAnswer(), answer: { __reject: 'gone' }, want: { ...SHOWN_ORDER, status: 'Đang khởi tạo mã VietQR...' } },
    { name: 'a second order replaces the first', before: orderAnswer({ code: 'OLD', account: '1' }), answer: orderAnswer(), want: SHOWN_ORDER },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const seq = c.before ? [c.before, c.answer] : [c.answer];
      const s = await openStudio(env, { answers: fx.answers({ create_topup_qr: { __seq: seq } }) });
      await s.click('.wallet-pill .btn-emerald');
      for (let i = 0; i < seq.length; i++) {
        await s.click('#btnGenQr');
        await s.tick(0);
      }
      assert.deepEqual(await qrState(s), c.want);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('the amount reads green and the transfer content amber in the bank table', async () => {
    const s = await openStudio(env, { answers: fx.answers({ create_topup_qr: orderAnswer() }) });
    await s.click('.wallet-pill .btn-emerald');
    await s.click('#btnGenQr');
    await s.tick(0);
    const colours = await s.eval(() => ['qrAmt', 'qrContent', 'qrAcc'].map((id) => getComputedStyle(document.getElementById(id)).color));
    assert.deepEqual(colours, ['rgb(52, 211, 153)', 'rgb(251, 191, 36)', 'rgb(248, 249, 250)']);
    await s.close();
  });

  test('texts of the order full of markup stay text', async () => {
    const evil = (n) => '<img src=x onerror="window.__pwned=' + n + '">&amp;';
    const answer = orderAnswer({ code: evil(1), bank_id: evil(2), account: evil(3), holder: evil(4), content: evil(5) });
    const s = await openStudio(env, { answers: fx.answers({ create_topup_qr: answer }) });
    await s.click('.wallet-pill .btn-emerald');
    await s.click('#btnGenQr');
    await s.tick(0);
    const got = await qrState(s);
    assert.deepEqual([got.bank, got.acc, got.holder, got.content], [evil(2), evil(3), evil(4), evil(5)]);
    assert.ok(got.status.startsWith('Đơn ' + evil(1) + ':'));
    assert.deepEqual(await s.eval(() => [!!window.__pwned, document.querySelectorAll('#topupModal img').length]), [false, 1]);
    await s.close();
  });
});

function START_ORDER() {
  return { status: '', box: 'none', src: null, bank: '', acc: '', holder: '', amt: '', content: '', disabled: false, passwordFocused: false };
}

describe('the copy buttons', () => {
  test('copy the account and the transfer content, each with its toast', async () => {
    const s = await openStudio(env, { answers: fx.answers({ create_topup_qr: orderAnswer({ content: 'NAP VT1001 đơn' }) }) });
    await s.eval(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } },
      });
    });
    await s.click('.wallet-pill .btn-emerald');
    await s.click('#btnGenQr');
    await s.tick(0);
    const buttons = await s.eval(() => [...document.querySelectorAll('#qrResultBox button')].map((b) => b.textContent));
    assert.deepEqual(buttons, ['Copy', 'Copy']);
    const toasts = [];
    for (const i of [0, 1]) {
      await s.eval((n) => document.querySelectorAll('#qrResultBox button')[n].click(), i);
      await s.tick(0);
      toasts.push(await toast(s));
    }
    assert.deepEqual(await s.eval(() => window.__copied), ['0123456789', 'NAP VT1001 đơn']);
    assert.deepEqual(toasts, [
      { text: 'Đã sao chép: 0123456789', shown: true },
      { text: 'Đã sao chép: NAP VT1001 đơn', shown: true },
    ]);
    // the toast is read above the open dialog
    assert.equal(await s.eval(() => document.getElementById('topupModal').classList.contains('open')), true);
    await s.close();
  });

  test('a clipboard that refuses still leaves the text copied the old way', async () => {
    const s = await openStudio(env, { answers: fx.answers({ create_topup_qr: orderAnswer() }) });
    await s.eval(() => {
      window.__execs = [];
      Object.defineProperty(navigator, 'clipboard', {
        configurable: true,
        value: { writeText: () => Promise.reject(new Error('denied')) },
      });
      document.execCommand = (cmd) => {
        window.__execs.push([cmd, document.activeElement.value]);
        return true;
      };
    });
    await s.click('.wallet-pill .btn-emerald');
    await s.click('#btnGenQr');
    await s.tick(0);
    await s.eval(() => document.querySelectorAll('#qrResultBox button')[1].click());
    await s.tick(0);
    assert.deepEqual(await s.eval(() => window.__execs), [['copy', 'NAPVT1001']]);
    assert.equal((await toast(s)).text, 'Đã sao chép: NAPVT1001');
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });
});

describe('the top-up push', () => {
  test('closes a dialog opened again meanwhile, keeps its toast 5500 ms and refreshes the wallet', async () => {
    const refreshed = { ok: true, wallet: goodWallet({ available: 200000 }) };
    const s = await openStudio(env, { answers: fx.answers({ check_wallet_now: refreshed }) });
    await typeInto(s, 'apiKeyInput', ' vt-k ');
    await s.click('.wallet-pill .btn-emerald');
    await s.click('#topupModal .modal-head button');
    await s.click('.wallet-pill .btn-emerald');
    await s.tick(1000);
    await s.eval(() => window.onTopupSuccess('50.000đ', '200.000đ'));
    await s.tick(0);
    const want = { text: '🎉 Nạp thành công +50.000đ! Số dư mới: 200.000đ', shown: true };
    assert.equal((await dialogState(s)).open, false);
    assert.deepEqual(await toast(s), want);
    assert.deepEqual((await s.calls('check_wallet_now')).map((c) => c.args), [['vt-k']]);
    assert.equal(await s.text('walletBal'), '200.000đ');
    await s.tick(5499);
    assert.deepEqual(await toast(s), want);
    await s.tick(1);
    assert.deepEqual(await toast(s), { ...want, shown: false });
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  test('the texts are shown as the backend formatted them', async () => {
    const s = await openStudio(env, { answers: fx.answers({ check_wallet_now: { __reject: 'gone' } }) });
    await s.eval(() => window.onTopupSuccess('1.234,5 VND', '<b>x</b>'));
    await s.tick(0);
    assert.equal((await toast(s)).text, '🎉 Nạp thành công +1.234,5 VND! Số dư mới: <b>x</b>');
    assert.equal(await s.eval(() => document.querySelectorAll('#toast *').length), 0);
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  test('a refused refresh after the push keeps the top-up toast', async () => {
    const s = await openStudio(env, { answers: fx.answers({ check_wallet_now: { ok: false, wallet: { ...fx.wallet(), error: 'HTTP 502' } } }) });
    await s.eval(() => window.onTopupSuccess('10.000đ', '20.000đ'));
    await s.tick(0);
    assert.equal((await toast(s)).text, '🎉 Nạp thành công +10.000đ! Số dư mới: 20.000đ');
    await s.close();
  });
});

describe('the web top-up', () => {
  const cases = [
    { name: 'answered', answer: { ok: true } },
    { name: 'a failed call is ignored', answer: { __reject: 'no window' } },
  ];
  for (const c of cases) {
    test('"🌐 Web": ' + c.name, async () => {
      const s = await openStudio(env, { answers: fx.answers({ open_web_topup: c.answer }) });
      await s.click('button[title="Mở trang nạp tiền web"]');
      await s.tick(0);
      assert.deepEqual((await s.calls('open_web_topup')).map((x) => x.args), [[]]);
      assert.deepEqual(await toast(s), { text: '', shown: false });
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }
});
