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
          // the cards that came or went, by their number (see numberCards), 'new' for a card not numbered
          addedCards: [...r.addedNodes].filter((n) => n.classList && n.classList.contains('media-card')).map((n) => n.dataset.n || 'new'),
          removedCards: [...r.removedNodes].filter((n) => n.classList && n.classList.contains('media-card')).map((n) => n.dataset.n || 'new'),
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

// Numbers every card in its order, so that a card found after a poll can be told
// from one built anew.
function numberCards(s) {
  return s.eval(() => document.querySelectorAll('#galleryView .media-card').forEach((c, i) => {
    c.dataset.n = String(i);
  }));
}

function numbersShown(s) {
  return s.eval(() => [...document.querySelectorAll('#galleryView .media-card')].map((c) => c.dataset.n || 'new'));
}

// What a poll's records did to the cards: a card that left one box and came into
// another was moved; one that only came was built, one that only left is gone.
function cardMoves(recs) {
  const added = recs.flatMap((r) => r.addedCards || []);
  const removed = recs.flatMap((r) => r.removedCards || []);
  const left = [...removed];
  const built = [];
  for (const n of added) {
    const i = left.indexOf(n);
    if (n !== 'new' && i >= 0) left.splice(i, 1);
    else built.push(n);
  }
  return { built, gone: left, moved: added.length - built.length };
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

  // The cards sit in boxes of whole rows: a card that comes or goes shifts one card
  // across each later box's edge, moved as it is, never built again.
  test('a new entry adds one card; a vanished entry removes one; the rest stay', async () => {
    const l = lists();
    const s = await open(l);
    const before = await order(s);
    const boxes = () => s.eval(() => document.querySelectorAll('#galleryView .media-rows').length);
    const edges = (await boxes()) - 1;
    assert.ok(edges >= 2, 'the fixture fills several boxes');
    await numberCards(s);
    l.videos.unshift(fx.videoEntry('fresh', { time: '2026-01-01 00:00' }));
    await s.setAnswer('poll_state', fx.pollState({ video_history: l.videos, image_history: l.images, logs: l.logs }));
    await watch(s);
    await s.tick(2000);
    let recs = (await stopWatching(s)).filter((r) => r.target !== 'totalMediaCount');
    // nothing but cards (and a box, past the last box's end) came or went
    assert.deepEqual(recs.filter((r) => r.type !== 'childList' || !['media-rows', 'galleryView'].includes(r.target)), []);
    let moves = cardMoves(recs);
    assert.deepEqual({ built: moves.built, gone: moves.gone }, { built: ['new'], gone: [] });
    assert.ok(moves.moved <= edges, moves.moved + ' cards moved across ' + edges + ' box edges');
    assert.ok(recs.some((r) => r.added.some((t) => t.includes('Video fresh'))));
    assert.deepEqual(await order(s), ['Video fresh|SẴN SÀNG PHÁT', ...before]);
    assert.deepEqual(await numbersShown(s), ['new', ...before.map((_, i) => String(i))]);
    assert.equal(await s.text('totalMediaCount'), String(l.videos.length + l.images.length));

    await numberCards(s);
    const gone = l.images.splice(40, 1)[0];
    const goneAt = 1 + before.findIndex((x) => x.startsWith(gone.prompt + '|'));
    await s.setAnswer('poll_state', fx.pollState({ video_history: l.videos, image_history: l.images, logs: l.logs }));
    await watch(s);
    await s.tick(2000);
    recs = (await stopWatching(s)).filter((r) => r.target !== 'totalMediaCount');
    assert.deepEqual(recs.filter((r) => r.type !== 'childList' || !['media-rows', 'galleryView'].includes(r.target)), []);
    moves = cardMoves(recs);
    assert.deepEqual({ built: moves.built, gone: moves.gone }, { built: [], gone: [String(goneAt)] });
    assert.ok(moves.moved <= edges, moves.moved + ' cards moved across ' + edges + ' box edges');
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

// What one grid of the cards would show at this width: its columns (left, width).
// The cards must sit in these columns in their order, row under row, 11px apart.
function lookAtWidth(s) {
  return s.eval(() => {
    const view = document.getElementById('galleryView');
    // measured as laid out, not as guessed for boxes out of view
    for (const b of view.querySelectorAll('.media-rows')) b.style.contentVisibility = 'visible';
    const g = view.getBoundingClientRect();
    const ref = document.createElement('div');
    ref.style.cssText = 'position:fixed;top:0;visibility:hidden;display:grid;gap:11px;' +
      'grid-template-columns:repeat(auto-fill,minmax(235px,1fr));left:' + g.left + 'px;width:' + g.width + 'px';
    for (let i = 0; i < 12; i++) ref.appendChild(document.createElement('div'));
    document.body.appendChild(ref);
    const cells = [...ref.children].map((c) => c.getBoundingClientRect());
    ref.remove();
    const cols = cells.filter((c) => c.top === cells[0].top).length;
    const near = (a, b) => Math.abs(a - b) < 0.5;
    const wrong = [];
    const cards = [...view.querySelectorAll('.media-card')].map((c) => c.getBoundingClientRect());
    let rowTop = g.top;
    let rowBottom = g.top;
    cards.forEach((r, i) => {
      const col = i % cols;
      if (col === 0 && i > 0) rowTop = rowBottom + 11;
      if (!near(r.left, cells[col].left) || !near(r.width, cells[col].width) || !near(r.top, rowTop)) {
        wrong.push({ card: i, at: [r.left, r.top, r.width], want: [cells[col].left, rowTop, cells[col].width] });
      }
      rowBottom = col === 0 ? r.bottom : Math.max(rowBottom, r.bottom);
    });
    for (const b of view.querySelectorAll('.media-rows')) b.style.contentVisibility = '';
    return { cols, wrong: wrong.slice(0, 3), bottom: near(g.bottom, rowBottom) };
  });
}

describe('the cards keep the look of one grid', () => {
  test('at widths of other column counts, the same cards regrouped', async () => {
    const s = await open(lists());
    const total = (await order(s)).length;
    await numberCards(s);
    const frames = () => s.eval(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const firstBox = () => s.eval(() => document.querySelector('#galleryView .media-rows').children.length);
    let look = await lookAtWidth(s);
    assert.deepEqual({ wrong: look.wrong, bottom: look.bottom }, { wrong: [], bottom: true });
    // fit: whether the boxes cut for the last width would also fill whole rows at this one;
    // hidden: the width is taken while the log is shown, and the gallery shown after
    for (const step of [{ width: 1900, fit: false }, { width: 1340, fit: false }, { width: 760, fit: true }, { width: 1900, fit: false, hidden: true }]) {
      const cut = await firstBox();
      if (step.hidden) await s.click('#tabLogsBtn');
      await s.page.setViewportSize({ width: step.width, height: 900 });
      await frames();
      if (step.hidden) {
        await s.click('#tabGalleryBtn');
        await frames();
      }
      look = await lookAtWidth(s);
      assert.equal(cut % look.cols === 0, step.fit, 'the fixture: ' + cut + ' cards a box, ' + look.cols + ' columns at ' + step.width + 'px');
      assert.deepEqual({ wrong: look.wrong, bottom: look.bottom }, { wrong: [], bottom: true }, 'at ' + step.width + 'px, ' + look.cols + ' columns');
      assert.deepEqual(await numbersShown(s), Array.from({ length: total }, (_, i) => String(i)));
    }
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });
});
