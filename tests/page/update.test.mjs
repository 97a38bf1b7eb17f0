import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openStudio, setup } from './harness.mjs';
import * as fx from './fixtures.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.teardown();
});

const DEFAULT_CHANGE = 'Nâng cấp tính năng và cải thiện độ ổn định hệ thống.';
const START_TEXT = '🚀 Tự động tải & Cập nhật ngay';
const RETRY_TEXT = '🔄 Thử tải lại';

// Opens the page with these records in the start-up snapshot and in every poll.
function open(info, download = fx.updateDownload(), more = {}) {
  return openStudio(env, {
    answers: fx.answers({
      get_init_state: fx.initState({ update_info: info, update_download: download }),
      poll_state: fx.pollState({ update_info: info, update_download: download }),
      ...more,
    }),
  });
}

// The next polls answer with these records.
async function nextPoll(s, info, download = fx.updateDownload()) {
  await s.setAnswer('poll_state', fx.pollState({ update_info: info, update_download: download }));
  await s.tick(2000);
}

function badge(s) {
  return s.eval(() => {
    const b = document.getElementById('appVersionBadge');
    return { cls: b.className, text: b.textContent, title: b.title };
  });
}

function isOpen(s) {
  return s.eval(() => document.getElementById('updateModal').classList.contains('open'));
}

function toast(s) {
  return s.eval(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, shown: t.classList.contains('show') };
  });
}

function dialog(s) {
  return s.eval(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => getComputedStyle($(id)).display !== 'none';
    return {
      title: $('updateTitle').textContent,
      tag: $('updateBadgeTag').textContent,
      changes: [...$('updateChangelogBox').children].map((n) => ({ cls: n.className, text: n.textContent })),
      notice: shown('updateForceNotice'),
      closeButton: shown('btnCloseUpdate'),
    };
  });
}

function progress(s) {
  return s.eval(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => getComputedStyle($(id)).display !== 'none';
    return {
      section: shown('updateProgressSection'),
      actions: shown('updateActions'),
      errorBox: shown('updateErrorBox'),
      error: $('updateErrorBox').textContent,
      bar: $('updateProgressBarFill').style.width,
      percent: $('updatePercentText').textContent,
      status: $('updateStatusText').textContent,
      size: $('updateSizeText').textContent,
      speed: $('updateSpeedText').textContent,
      start: $('btnStartUpdate').textContent,
      startDisabled: $('btnStartUpdate').disabled,
    };
  });
}

// Shown for `ms` and gone right after.
async function assertToastFor(s, text, ms) {
  assert.deepEqual(await toast(s), { text, shown: true });
  await s.tick(ms - 1);
  assert.equal((await toast(s)).shown, true);
  await s.tick(1);
  assert.equal((await toast(s)).shown, false);
}

describe('version badge', () => {
  const cases = [
    {
      name: 'no release record yet keeps the loaded badge',
      info: null,
      want: { cls: 'brand-badge', text: 'PRO 2.5 🔄', title: 'Bấm để kiểm tra cập nhật mới' },
    },
    {
      name: 'no update shows the running version',
      info: fx.updateInfo({ available: false, forced: false, latest_version: '2.5.0' }),
      want: { cls: 'brand-badge', text: 'PRO 2.5.0 🔄', title: 'Phiên bản mới nhất · Bấm để kiểm tra' },
    },
    {
      name: 'no update and no current version',
      info: { available: false },
      want: { cls: 'brand-badge', text: 'PRO 2.5 🔄', title: 'Phiên bản mới nhất · Bấm để kiểm tra' },
    },
    {
      name: 'missing available counts as no update',
      info: { current_version: '2.5.3', latest_version: '9.9.9', forced: true },
      want: { cls: 'brand-badge', text: 'PRO 2.5.3 🔄', title: 'Phiên bản mới nhất · Bấm để kiểm tra' },
    },
    {
      name: 'update available, not mandatory',
      info: fx.updateInfo(),
      want: { cls: 'brand-badge update-ready', text: '🚀 CÓ BẢN v2.6.0', title: 'Có bản cập nhật mới! Bấm để cập nhật ngay' },
    },
    {
      name: 'update available and mandatory',
      info: fx.updateInfo({ forced: true, latest_version: '3.0.1' }),
      want: { cls: 'brand-badge update-forced', text: '⚠️ UPDATE v3.0.1', title: 'Cập nhật bắt buộc! Bấm để cập nhật ngay' },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await open(c.info);
      assert.deepEqual(await badge(s), c.want);
      await s.tick(2000);
      assert.deepEqual(await badge(s), c.want, 'the poll keeps it');
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('a record without an update replaces the update badge', async () => {
    const s = await open(fx.updateInfo({ forced: true }));
    await nextPoll(s, fx.updateInfo({ available: false, forced: false }));
    assert.deepEqual(await badge(s), { cls: 'brand-badge', text: 'PRO 2.5.0 🔄', title: 'Phiên bản mới nhất · Bấm để kiểm tra' });
    await s.close();
  });

  test('the badge pulses green for a ready update and red for a mandatory one', async () => {
    const s = await open(fx.updateInfo());
    const look = () =>
      s.eval(() => {
        const cs = getComputedStyle(document.getElementById('appVersionBadge'));
        return { name: cs.animationName, duration: cs.animationDuration };
      });
    assert.deepEqual(await look(), { name: 'badgePulse', duration: '2s' });
    await nextPoll(s, fx.updateInfo({ forced: true }));
    assert.deepEqual(await look(), { name: 'badgePulse', duration: '1.2s' });
    await s.close();
  });
});

describe('dialog texts', () => {
  const markup = '<img src=x onerror="window.__hacked=1"><b>đậm</b> & "ngoặc"';
  const cases = [
    {
      name: 'title, versions and change list from the record',
      info: fx.updateInfo({ changelog: ['Một', 'Hai', 'Ba'] }),
      title: 'Vemto Studio 2.6.0',
      changes: ['Một', 'Hai', 'Ba'],
    },
    { name: 'empty title', info: fx.updateInfo({ title: '' }), title: 'BẢN CẬP NHẬT v2.6.0 ĐÃ SẴN SÀNG' },
    { name: 'null title', info: fx.updateInfo({ title: null }), title: 'BẢN CẬP NHẬT v2.6.0 ĐÃ SẴN SÀNG' },
    {
      name: 'missing title',
      info: (() => {
        const i = fx.updateInfo();
        delete i.title;
        return i;
      })(),
      title: 'BẢN CẬP NHẬT v2.6.0 ĐÃ SẴN SÀNG',
    },
    { name: 'empty change list', info: fx.updateInfo({ changelog: [] }), changes: [DEFAULT_CHANGE] },
    { name: 'null change list', info: fx.updateInfo({ changelog: null }), changes: [DEFAULT_CHANGE] },
    { name: 'change list that is a text', info: fx.updateInfo({ changelog: 'Một dòng' }), changes: [DEFAULT_CHANGE] },
    { name: 'change list that is a map', info: fx.updateInfo({ changelog: { a: 'b' } }), changes: [DEFAULT_CHANGE] },
    {
      name: 'missing change list',
      info: (() => {
        const i = fx.updateInfo();
        delete i.changelog;
        return i;
      })(),
      changes: [DEFAULT_CHANGE],
    },
    {
      name: 'markup in the title and the change list is shown literally',
      info: fx.updateInfo({ title: markup, changelog: [markup, 'thường'] }),
      title: markup,
      changes: [markup, 'thường'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await open(c.info);
      const d = await dialog(s);
      assert.equal(d.title, c.title || 'Vemto Studio 2.6.0');
      assert.equal(d.tag, 'v2.5.0 → v2.6.0');
      const changes = c.changes || ['Tải video nhanh hơn', 'Sửa lỗi hiển thị'];
      assert.deepEqual(d.changes, changes.map((t) => ({ cls: 'update-changelog-item', text: '✨' + t })));
      const injected = await s.eval(() => ({
        hacked: window.__hacked === 1,
        nodes: document.querySelectorAll('#updateModal img, #updateModal b').length,
      }));
      // the only bold text in the dialog is the mandatory notice's own
      assert.deepEqual(injected, { hacked: false, nodes: 1 });
      await s.tick(2000);
      assert.deepEqual((await dialog(s)).changes.length, changes.length, 'the poll refills, never appends');
      await s.close();
    });
  }

  test('a later record replaces the texts', async () => {
    const s = await open(fx.updateInfo());
    await nextPoll(s, fx.updateInfo({ current_version: '2.5.0', latest_version: '2.7.0', title: '', changelog: ['Mới'] }));
    const d = await dialog(s);
    assert.equal(d.title, 'BẢN CẬP NHẬT v2.7.0 ĐÃ SẴN SÀNG');
    assert.equal(d.tag, 'v2.5.0 → v2.7.0');
    assert.deepEqual(d.changes.map((c) => c.text), ['✨Mới']);
    await s.close();
  });

  const noticeCases = [
    { name: 'mandatory: notice shown, "Để sau" hidden', forced: true, notice: true, closeButton: false },
    { name: 'not mandatory: no notice, "Để sau" shown', forced: false, notice: false, closeButton: true },
  ];
  for (const c of noticeCases) {
    test(c.name, async () => {
      const s = await open(fx.updateInfo({ forced: c.forced }));
      const d = await dialog(s);
      assert.deepEqual({ notice: d.notice, closeButton: d.closeButton }, { notice: c.notice, closeButton: c.closeButton });
      await s.close();
    });
  }

  test('a mandatory record followed by an optional one brings "Để sau" back', async () => {
    const s = await open(fx.updateInfo({ forced: true }));
    await nextPoll(s, fx.updateInfo({ forced: false }));
    const d = await dialog(s);
    assert.deepEqual({ notice: d.notice, closeButton: d.closeButton }, { notice: false, closeButton: true });
    await s.click('#btnCloseUpdate');
    assert.equal(await isOpen(s), false);
    await s.close();
  });
});

describe('a release this system cannot download', () => {
  const NO_LINK = 'Không tìm thấy link tải cho hệ điều hành của bạn.';
  function offer(s) {
    return s.eval(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (id) => getComputedStyle($(id)).display !== 'none' && getComputedStyle($(id).parentNode).display !== 'none';
      return {
        open: $('updateModal').classList.contains('open'), start: shown('btnStartUpdate'), later: shown('btnCloseUpdate'),
        errorBox: shown('updateErrorBox'), error: $('updateErrorBox').textContent,
      };
    });
  }
  const cases = [
    // the backend makes a release mandatory only where it can download and install it
    { name: 'not mandatory: announced, says so at once, only "Để sau"', info: fx.updateInfo({ forced: false }), want: { open: true, start: false, later: true, errorBox: true, error: NO_LINK } },
    { name: 'mandatory: offers the download', info: fx.updateInfo({ forced: true }), want: { open: true, start: true, later: false, errorBox: false, error: '' } },
  ];
  for (const c of cases) {
    test(c.name + ', also after the polls', async () => {
      const s = await open(c.info);
      assert.deepEqual(await offer(s), c.want);
      await s.tick(4000);
      assert.deepEqual(await offer(s), c.want);
      await s.close();
    });
  }

  test('a later record with a download takes the line back; "Để sau" closes the other', async () => {
    const s = await open(fx.updateInfo({ forced: false }));
    await s.click('#btnCloseUpdate');
    assert.equal(await isOpen(s), false);
    await nextPoll(s, fx.updateInfo({ forced: true, latest_version: '2.7.0' }));
    assert.deepEqual(await offer(s), { open: true, start: true, later: false, errorBox: false, error: NO_LINK });
    await s.close();
  });
});

describe('when the dialog opens by itself', () => {
  test('once per new version: "Để sau" closes it, the polls leave it closed, a newer version opens it', async () => {
    const s = await open(fx.updateInfo({ latest_version: '2.6.0' }));
    assert.equal(await isOpen(s), true, 'opened at start-up');
    await s.click('#btnCloseUpdate');
    assert.equal(await isOpen(s), false);
    for (let i = 0; i < 3; i++) {
      await s.tick(2000);
      assert.equal(await isOpen(s), false, 'poll ' + i);
    }
    await nextPoll(s, fx.updateInfo({ latest_version: '2.6.1' }));
    assert.equal(await isOpen(s), true, 'a new version');
    await s.click('#btnCloseUpdate');
    await nextPoll(s, fx.updateInfo({ latest_version: '2.6.1' }));
    assert.equal(await isOpen(s), false);
    assert.equal((await s.calls('poll_state')).length, 5);
    await s.close();
  });

  test('a version seen before start-up opens it only once across the first poll', async () => {
    const s = await open(null);
    assert.equal(await isOpen(s), false, 'no record, no dialog');
    await nextPoll(s, fx.updateInfo());
    assert.equal(await isOpen(s), true);
    await s.close();
  });

  test('a record without an update never opens it', async () => {
    const s = await open(fx.updateInfo({ available: false, forced: true }));
    await s.tick(6000);
    assert.equal(await isOpen(s), false);
    await s.close();
  });

  test('a mandatory dialog stays open and reopens with the next poll after any close', async () => {
    const s = await open(fx.updateInfo({ forced: true }));
    assert.equal(await isOpen(s), true);
    await s.eval(() => closeUpdateModal());
    assert.equal(await isOpen(s), true, 'refused');
    await assertToastFor(s, '⚠️ Bản cập nhật này là bắt buộc để tiếp tục sử dụng phần mềm!', 3500);
    // closed behind the page's back (the shared close, a script)
    await s.eval(() => closeModal('updateModal'));
    assert.equal(await isOpen(s), false);
    await s.tick(2000);
    assert.equal(await isOpen(s), true, 'the poll opens it again');
    await s.close();
  });

  test('a record without an update ends the mandatory rule', async () => {
    const s = await open(fx.updateInfo({ forced: true }));
    await nextPoll(s, { ...fx.updateInfo({ available: false, forced: false }) });
    await s.click('#btnCloseUpdate');
    assert.equal(await isOpen(s), false);
    await s.close();
  });
});

describe('download state', () => {
  // Each case applies its states in order through the polls; want is the progress
  // view after the last one.
  const downloading = { status: 'downloading', percent: 29, downloaded_mb: 3.0, total_mb: 10.3, speed_mb: 1.5, error: '' };
  const cases = [
    {
      name: 'downloading',
      states: [downloading],
      want: {
        section: true, actions: false, errorBox: false, bar: '29%', percent: '29%',
        status: 'Đang tải bản cập nhật... (29%)', size: '3 / 10.3 MB', speed: '1.5 MB/s',
      },
      open: true,
    },
    {
      name: 'downloading with no known size',
      states: [{ status: 'downloading', percent: 50, downloaded_mb: 12.4, total_mb: 0.0, speed_mb: 2.25, error: '' }],
      want: {
        section: true, actions: false, errorBox: false, bar: '50%', percent: '50%',
        status: 'Đang tải bản cập nhật... (50%)', size: '12.4 / 0 MB', speed: '2.25 MB/s',
      },
      open: true,
    },
    {
      name: 'downloading with the numbers missing',
      states: [{ status: 'downloading' }],
      want: {
        section: true, actions: false, errorBox: false, bar: '0%', percent: '0%',
        status: 'Đang tải bản cập nhật... (0%)', size: '0 / 0 MB', speed: '0 MB/s',
      },
      open: true,
    },
    {
      name: 'installing keeps the last size',
      states: [downloading, { ...downloading, status: 'installing', percent: 100, speed_mb: 9.9 }],
      want: {
        section: true, actions: false, errorBox: false, bar: '100%', percent: '100%',
        status: '🚀 Tải xong! Đang tự động cài đặt & khởi động lại...', size: '3 / 10.3 MB', speed: 'Đang nâng cấp...',
      },
      open: true,
    },
    {
      name: 'error with its text',
      states: [downloading, { ...downloading, status: 'error', error: 'kết nối bị ngắt' }],
      want: {
        section: false, actions: true, errorBox: true, error: 'Lỗi cập nhật: kết nối bị ngắt',
        start: RETRY_TEXT, startDisabled: false,
      },
      open: true,
    },
    {
      name: 'error without a text',
      states: [{ ...fx.updateDownload(), status: 'error', error: '' }],
      want: {
        section: false, actions: true, errorBox: true,
        error: 'Lỗi cập nhật: Không thể tải bản cập nhật. Vui lòng thử lại sau.', start: RETRY_TEXT, startDisabled: false,
      },
      open: false,
    },
    {
      name: 'idle after an error leaves the error box as it was',
      states: [{ ...fx.updateDownload(), status: 'error', error: 'x' }, fx.updateDownload()],
      want: { section: false, actions: true, errorBox: true, error: 'Lỗi cập nhật: x', start: RETRY_TEXT },
      open: false,
    },
    {
      name: 'missing status counts as idle',
      states: [downloading, { percent: 80 }],
      want: { section: false, actions: true, errorBox: false, percent: '29%', start: START_TEXT },
      open: true,
    },
    {
      name: 'an unknown status counts as idle',
      states: [downloading, { ...downloading, status: 'paused', percent: 70 }],
      want: { section: false, actions: true, errorBox: false, percent: '29%' },
      open: true,
    },
    {
      name: 'a null record changes nothing',
      states: [downloading, null],
      want: { section: true, actions: false, errorBox: false, percent: '29%', size: '3 / 10.3 MB' },
      open: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await open(null);
      for (const st of c.states) await nextPoll(s, null, st);
      const got = await progress(s);
      const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, got[k]]));
      assert.deepEqual(picked, c.want);
      assert.equal(await isOpen(s), c.open);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  const closeCases = [
    { name: 'downloading', status: 'downloading', closes: false },
    { name: 'installing', status: 'installing', closes: false },
    { name: 'error', status: 'error', closes: true },
    { name: 'idle', status: 'idle', closes: true },
  ];
  for (const c of closeCases) {
    test('"Để sau" while ' + c.name, async () => {
      const s = await open(fx.updateInfo(), { ...fx.updateDownload(), status: c.status });
      assert.equal(await isOpen(s), true);
      await s.click('#btnCloseUpdate');
      assert.equal(await isOpen(s), !c.closes);
      if (!c.closes) await assertToastFor(s, 'Đang trong quá trình tải cập nhật, vui lòng đợi hoàn tất!', 3000);
      await s.close();
    });
  }

  test('the retry text is set again on every poll while the state is "error"', async () => {
    const failed = { ...fx.updateDownload(), status: 'error', error: 'hỏng' };
    const s = await open(fx.updateInfo(), failed, { start_auto_update: { __hold: true } });
    assert.equal((await progress(s)).start, RETRY_TEXT);
    await s.click('#btnStartUpdate');
    assert.deepEqual(
      await s.eval(() => [document.getElementById('btnStartUpdate').textContent, document.getElementById('btnStartUpdate').disabled]),
      ['⏳ Đang kết nối...', true],
    );
    await s.tick(2000);
    let p = await progress(s);
    assert.deepEqual([p.start, p.startDisabled], [RETRY_TEXT, false]);
    await s.eval(() => {
      document.getElementById('btnStartUpdate').textContent = 'khác';
    });
    await s.tick(2000);
    assert.equal((await progress(s)).start, RETRY_TEXT);
    // the backend accepts the retry: the next poll shows the download and hides the buttons
    await s.settle('start_auto_update', { ok: true });
    await nextPoll(s, fx.updateInfo(), { ...fx.updateDownload(), status: 'downloading', percent: 1 });
    p = await progress(s);
    assert.deepEqual([p.actions, p.errorBox, p.section], [false, false, true]);
    await s.close();
  });
});

describe('starting the update', () => {
  const cases = [
    {
      name: 'refused with a reason',
      answer: { ok: false, error: 'Không có bản cập nhật mới nào.' },
      toast: 'Không có bản cập nhật mới nào.',
    },
    { name: 'refused without a reason', answer: { ok: false }, toast: 'Không thể bắt đầu cập nhật' },
    { name: 'a failed call', answer: { __reject: 'bridge gone' }, toast: 'Không thể bắt đầu cập nhật' },
  ];
  for (const c of cases) {
    test(c.name + ' enables the button again', async () => {
      const s = await open(fx.updateInfo());
      await s.setAnswer('start_auto_update', c.answer);
      await s.click('#btnStartUpdate');
      await s.tick(0);
      const p = await progress(s);
      assert.deepEqual([p.start, p.startDisabled], [START_TEXT, false]);
      assert.deepEqual(await toast(s), { text: c.toast, shown: true });
      await s.close();
    });
  }

  test('an accepted start keeps the button waiting until the polls show the download', async () => {
    const s = await open(fx.updateInfo(), fx.updateDownload(), { start_auto_update: { __hold: true } });
    await s.click('#btnStartUpdate');
    assert.deepEqual(await toast(s), { text: 'Bắt đầu tải bản cập nhật Vemto Studio...', shown: true });
    const calls = await s.calls('start_auto_update');
    assert.deepEqual(calls.map((c) => c.args), [[]]);
    await s.settle('start_auto_update', { ok: true });
    await s.tick(0);
    let p = await progress(s);
    assert.deepEqual([p.start, p.startDisabled, p.actions], ['⏳ Đang kết nối...', true, true]);
    await nextPoll(s, fx.updateInfo(), { ...fx.updateDownload(), status: 'downloading', percent: 3 });
    p = await progress(s);
    assert.deepEqual([p.actions, p.section, p.percent], [false, true, '3%']);
    await s.close();
  });
});

describe('backdrop clicks', () => {
  const cases = [
    { name: 'inside the card', target: '.update-card', info: {}, closes: false },
    { name: 'on a change item', target: '#updateChangelogBox .update-changelog-item', info: {}, closes: false },
    { name: 'on the dark area', target: '#updateModal', info: {}, closes: true },
    { name: 'on the dark area, mandatory', target: '#updateModal', info: { forced: true }, closes: false },
    {
      name: 'on the dark area while downloading',
      target: '#updateModal',
      info: {},
      download: { ...fx.updateDownload(), status: 'downloading' },
      closes: false,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await open(fx.updateInfo(c.info), c.download || fx.updateDownload());
      assert.equal(await isOpen(s), true);
      await s.click(c.target);
      assert.equal(await isOpen(s), !c.closes);
      await s.close();
    });
  }

  test('a real mouse click outside the card closes it, inside does not', async () => {
    const s = await open(fx.updateInfo());
    await s.page.mouse.click(670, 450);
    assert.equal(await isOpen(s), true, 'the card sits in the middle');
    await s.page.mouse.click(20, 450);
    assert.equal(await isOpen(s), false);
    await s.close();
  });
});

describe('checking by hand', () => {
  test('a click on the badge asks the backend and toasts first', async () => {
    const s = await open(null, fx.updateDownload(), { check_update_manual: { __hold: true } });
    await s.click('#appVersionBadge');
    assert.deepEqual(await toast(s), { text: 'Đang kiểm tra bản cập nhật mới từ Vemto...', shown: true });
    assert.deepEqual((await s.calls('check_update_manual')).map((c) => c.args), [[]]);
    await s.close();
  });

  const cases = [
    {
      name: 'no update: the running version for 4 s',
      answer: { ok: true, update_info: fx.updateInfo({ available: false, forced: false, current_version: '2.5.2' }) },
      toast: 'Bạn đang sử dụng phiên bản mới nhất v2.5.2!',
      ms: 4000,
      badge: 'PRO 2.5.2 🔄',
    },
    {
      name: 'no update and no version',
      answer: { ok: true, update_info: { available: false } },
      toast: 'Bạn đang sử dụng phiên bản mới nhất v2.5.0!',
      ms: 4000,
      badge: 'PRO 2.5 🔄',
    },
    {
      name: 'no record in the answer',
      answer: { ok: false, update_info: null },
      toast: 'Không nhận được phản hồi cập nhật từ máy chủ.',
      ms: 3200,
      badge: 'PRO 2.5 🔄',
    },
    {
      name: 'a failed call',
      answer: { __reject: 'mất kết nối' },
      toast: 'Lỗi kiểm tra cập nhật: mất kết nối',
      ms: 3200,
      badge: 'PRO 2.5 🔄',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await open(null, fx.updateDownload(), { check_update_manual: c.answer });
      await s.click('#appVersionBadge');
      await s.tick(0);
      await assertToastFor(s, c.toast, c.ms);
      assert.equal((await badge(s)).text, c.badge);
      assert.equal(await isOpen(s), false);
      await s.close();
    });
  }

  test('an available update opens the dialog, also for a version already prompted', async () => {
    const info = fx.updateInfo({ latest_version: '2.6.0' });
    const s = await open(info, fx.updateDownload(), { check_update_manual: { ok: true, update_info: info } });
    await s.click('#btnCloseUpdate');
    await s.tick(2000);
    assert.equal(await isOpen(s), false);
    await s.click('#appVersionBadge');
    await s.tick(0);
    assert.equal(await isOpen(s), true);
    assert.equal((await badge(s)).text, '🚀 CÓ BẢN v2.6.0');
    await s.close();
  });

  test('a check that finds the first update applies it', async () => {
    const info = fx.updateInfo({ latest_version: '2.8.0', changelog: ['X'] });
    const s = await open(null, fx.updateDownload(), { check_update_manual: { ok: true, update_info: info } });
    await s.click('#appVersionBadge');
    await s.tick(0);
    assert.equal(await isOpen(s), true);
    const d = await dialog(s);
    assert.deepEqual([d.tag, d.changes.map((x) => x.text)], ['v2.5.0 → v2.8.0', ['✨X']]);
    // the poll still has no record: the dialog stays as the user opened it
    await s.tick(2000);
    assert.equal(await isOpen(s), true);
    await s.close();
  });
});
