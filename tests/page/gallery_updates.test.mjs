// The gallery and the log are redrawn on every poll; only what changed may be
// written into the document.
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

const pad = (n) => String(n).padStart(2, '0');
const when = (i) => '2025-' + pad(1 + (i % 12)) + '-' + pad(1 + (i % 28)) + ' ' + pad(i % 24) + ':' + pad(i % 60);

function lists() {
  const videos = [];
  const images = [];
  for (let i = 0; i < 120; i++) {
    const running = i % 3 === 0;
    videos.push(fx.videoEntry('v' + i, running
      ? { has_file: false, video_url: '', file_path: '', status: i % 2 ? 'processing' : 'failed', progress: i % 50, time: when(i) }
      : { time: when(i) }));
    images.push(fx.imageEntry('i' + i, { time: when(i + 7) }));
  }
  // a video and an image of the same id, and two entries sharing one id
  videos.push(fx.videoEntry('same', { time: when(3) }));
  images.push(fx.imageEntry('same', { time: when(3) }));
  images.push(fx.imageEntry('twice', { time: when(5), prompt: 'first' }));
  images.push(fx.imageEntry('twice', { time: when(5), prompt: 'second' }));
  const logs = Array.from({ length: 120 }, (_, i) => ({ time: '10:' + pad(i % 60), msg: 'dòng ' + i, level: ['info', 'success', 'warn', 'error'][i % 4] }));
  return { videos, images, logs };
}

async function open(l) {
  const poll = fx.pollState({ video_history: l.videos, image_history: l.images, logs: l.logs });
  const s = await openStudio(env, {
    answers: fx.answers({ get_init_state: fx.initState({ video_history: l.videos, image_history: l.images, logs: l.logs }), poll_state: poll }),
  });
  await s.tick(2000);
  return s;
}

// Records every change under the body until `stopWatching`; each record names the
// marked element (if any) it happened inside.
function watch(s) {
  return s.eval(() => {
    window.__records = [];
    window.__observer = new MutationObserver((recs) => {
      for (const r of recs) {
        const inside = r.target.closest ? r.target.closest('[data-mark]') : r.target.parentElement?.closest('[data-mark]');
        window.__records.push({
          type: r.type, attr: r.attributeName, mark: inside ? inside.dataset.mark : null,
          target: r.target.id || r.target.className || r.target.nodeName,
          added: [...r.addedNodes].map((n) => n.textContent.slice(0, 40)),
          removed: [...r.removedNodes].map((n) => n.textContent.slice(0, 40)),
        });
      }
    });
    window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

function stopWatching(s) {
  return s.eval(() => {
    window.__records.push(...window.__observer.takeRecords().map((r) => ({ type: r.type, late: true })));
    window.__observer.disconnect();
    return window.__records;
  });
}

// Marks the card whose prompt reads `prompt`; the mark itself is set before watching.
function markCard(s, prompt) {
  return s.eval((p) => {
    const card = [...document.querySelectorAll('#galleryView .media-card')].find((c) => c.querySelector('.card-prompt').textContent === p);
    card.setAttribute('data-mark', 'card');
  }, prompt);
}

function order(s) {
  return s.eval(() => [...document.querySelectorAll('#galleryView .media-card')].map((c) => c.querySelector('.card-prompt').textContent + '|' + c.querySelector('.status-badge').textContent));
}

describe('an unchanged poll changes nothing in the document', () => {
  for (const filter of ['all', 'video', 'image']) {
    test('filter ' + filter + ', with the log shown and hidden', async () => {
      const s = await open(lists());
      await s.eval((f) => setGalleryFilter(f), filter);
      await s.tick(2000);
      await watch(s);
      await s.tick(6000);
      await s.click('#tabLogsBtn');
      const switched = (await stopWatching(s)).filter((r) => !['tabGalleryBtn', 'tabLogsBtn', 'galleryView', 'shelfFilters', 'logsView'].includes(r.target));
      assert.deepEqual(switched, []);
      await watch(s);
      await s.tick(4000);
      assert.deepEqual(await stopWatching(s), []);
      assert.equal((await s.calls('poll_state')).length, 7);
      await s.close();
    });
  }
});

describe('a poll with one changed entry touches only its card', () => {
  // change: what the poll's lists change; prompt: the card that shows it; then: the
  // badge that card reads afterwards.
  const cases = [
    { name: 'progress of a running job', change: (l) => { l.videos[3].progress = 45; }, prompt: 'Video v3', then: 'processing 45%' },
    { name: 'a job whose file arrived', change: (l) => { Object.assign(l.videos[3], { has_file: true, video_url: '/video?file=v3', file_path: '/v3.mp4', status: 'completed', progress: 100 }); }, prompt: 'Video v3', then: 'SẴN SÀNG PHÁT' },
    { name: 'a prompt', change: (l) => { l.images[10].prompt = 'mới'; }, prompt: 'Image i10', then: 'ĐÃ LƯU', shows: 'mới' },
    { name: 'an image whose file went', change: (l) => { l.images[10].has_file = false; l.images[10].image_url = ''; }, prompt: 'Image i10', then: 'completed' },
    { name: 'the second of two entries with one id', change: (l) => { l.images[122].file_size_kb = 9; }, prompt: 'second', then: 'ĐÃ LƯU' },
    { name: 'the image of an id that a video has too', change: (l) => { l.images[120].model = 'x'; }, prompt: 'Image same', then: 'ĐÃ LƯU' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const l = lists();
      const s = await open(l);
      const before = await order(s);
      c.change(l);
      await s.setAnswer('poll_state', fx.pollState({ video_history: l.videos, image_history: l.images, logs: l.logs }));
      await markCard(s, c.prompt);
      await watch(s);
      await s.tick(2000);
      const recs = await stopWatching(s);
      assert.ok(recs.length > 0);
      assert.deepEqual(recs.filter((r) => r.mark !== 'card'), []);
      const after = await order(s);
      const i = before.findIndex((x) => x.startsWith(c.prompt + '|'));
      assert.equal(after[i], (c.shows || c.prompt) + '|' + c.then);
      assert.deepEqual(after.filter((_, k) => k !== i), before.filter((_, k) => k !== i));
      await s.close();
    });
  }

  test('a new entry adds one card; a vanished entry removes one; the rest stay', async () => {
    const l = lists();
    const s = await open(l);
    const before = await order(s);
    l.videos.unshift(fx.videoEntry('fresh', { time: '2026-01-01 00:00' }));
    await s.setAnswer('poll_state', fx.pollState({ video_history: l.videos, image_history: l.images, logs: l.logs }));
    await watch(s);
    await s.tick(2000);
    let recs = await stopWatching(s);
    const grid = recs.filter((r) => r.target !== 'totalMediaCount');
    assert.deepEqual(grid.map((r) => [r.target, r.added.length, r.removed.length]), [['galleryView', 1, 0]]);
    assert.ok(grid[0].added[0].includes('Video fresh'));
    assert.deepEqual(await order(s), ['Video fresh|SẴN SÀNG PHÁT', ...before]);
    assert.equal(await s.text('totalMediaCount'), String(l.videos.length + l.images.length));

    const gone = l.images.splice(40, 1)[0];
    await s.setAnswer('poll_state', fx.pollState({ video_history: l.videos, image_history: l.images, logs: l.logs }));
    await watch(s);
    await s.tick(2000);
    recs = await stopWatching(s);
    assert.deepEqual(recs.filter((r) => r.target !== 'totalMediaCount').map((r) => [r.target, r.added.length, r.removed.length]), [['galleryView', 0, 1]]);
    assert.deepEqual(await order(s), ['Video fresh|SẴN SÀNG PHÁT', ...before.filter((x) => !x.startsWith(gone.prompt + '|'))]);
    await s.close();
  });

  test('moving the active mark touches the two cards concerned', async () => {
    const l = lists();
    const s = await open(l);
    await markCard(s, 'Video v1');
    await s.eval(() => document.querySelector('#galleryView .media-card.active').setAttribute('data-mark', 'card'));
    await watch(s);
    await s.eval(() => playVideoById('v1'));
    const recs = (await stopWatching(s)).filter((r) => r.mark === null && !/^(videoStageTitle|mainVideoPlayer|btn|tabNav|videoDirectorScroll|videoFooter|videoTheaterStage|imageDirectorScroll|imageFooter|imageShowcaseStage)/.test(r.target));
    assert.deepEqual(recs.filter((r) => !(r.type === 'attributes' && r.attr === 'data-mark')), []);
    assert.deepEqual(await s.eval(() => [...document.querySelectorAll('#galleryView .active')].map((c) => c.querySelector('.card-prompt').textContent)), ['Video v1']);
    await s.close();
  });
});

describe('the log keeps its lines', () => {
  test('a poll with one new line adds it at the top and drops the oldest', async () => {
    const l = lists();
    const s = await open(l);
    l.logs.shift();
    l.logs.push({ time: '11:00', msg: '<b>mới</b>', level: 'success' });
    await s.setAnswer('poll_state', fx.pollState({ video_history: l.videos, image_history: l.images, logs: l.logs }));
    await watch(s);
    await s.tick(2000);
    const recs = await stopWatching(s);
    assert.deepEqual(recs.map((r) => [r.target, r.added, r.removed]), [
      ['logsView', [], ['[10:00]dòng 0']],
      ['logsView', ['[11:00]<b>mới</b>'], []],
    ]);
    const lines = await s.eval(() => [...document.getElementById('logsView').children].map((n) => n.textContent));
    assert.deepEqual(lines, l.logs.slice().reverse().map((e) => '[' + e.time + ']' + e.msg));
    await s.close();
  });
});
