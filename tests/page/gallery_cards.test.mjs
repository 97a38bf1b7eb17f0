import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openStudio, PNG_DATA_URI, setup } from './harness.mjs';
import * as fx from './fixtures.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.teardown();
});

// What every card shows, in gallery order.
function cards(s) {
  return s.eval(() => {
    // Boxes of cards off screen (or not yet judged, before the first frame) skip
    // rendering, and skipped text has no innerText.
    for (const b of document.querySelectorAll('#galleryView .media-rows')) b.style.contentVisibility = 'visible';
    return [...document.querySelectorAll('#galleryView .media-card')].map((c) => {
      const status = c.querySelector('.status-badge');
      const fill = c.querySelector('.progress-fill');
      const thumb = c.querySelector('.card-thumb');
      return {
        kind: c.querySelector('.type-badge').textContent,
        kindClass: c.querySelector('.type-badge').className,
        badge: status.textContent,
        shown: status.innerText,
        badgeClass: status.className,
        colour: getComputedStyle(status).color,
        prompt: c.querySelector('.card-prompt').textContent,
        tip: c.querySelector('.card-prompt').title,
        meta: [...c.querySelectorAll('.card-meta > span')].map((n) => n.textContent),
        track: fill ? fill.style.width : null,
        thumb: thumb ? { src: thumb.getAttribute('src'), alt: thumb.alt, loading: thumb.loading } : null,
        buttons: [...c.querySelectorAll('.card-actions button')].map((b) => [b.textContent, b.className, b.title]),
        active: ['active', 'active-image'].filter((k) => c.classList.contains(k)),
      };
    });
  });
}

const GREEN = 'rgb(52, 211, 153)';
const AMBER = 'rgb(251, 191, 36)';
const RED = 'rgb(251, 113, 133)';

describe('gallery order and counter', () => {
  const videos = [
    fx.videoEntry('v-old', { time: '2025-01-01 09:00' }),
    fx.videoEntry('v-same', { time: '2025-02-02 12:30' }),
    fx.videoEntry('v-none', { time: undefined }),
    fx.videoEntry('v-new', { time: '2025-03-03 08:00' }),
  ];
  const images = [
    fx.imageEntry('i-same', { time: '2025-02-02 12:30' }),
    fx.imageEntry('i-mid', { time: '2025-02-10 00:00' }),
    fx.imageEntry('i-none', { time: '' }),
  ];
  const cases = [
    { filter: 'all', order: ['v-new', 'i-mid', 'v-same', 'i-same', 'v-old', 'v-none', 'i-none'] },
    { filter: 'video', order: ['v-new', 'v-same', 'v-old', 'v-none'] },
    { filter: 'image', order: ['i-mid', 'i-same', 'i-none'] },
  ];
  for (const c of cases) {
    test('filter ' + c.filter + ': newest first, a video before an image of the same minute, no time last', async () => {
      const s = await openStudio(env, { answers: fx.withHistories(videos, images) });
      await s.eval((f) => setGalleryFilter(f), c.filter);
      const got = await cards(s);
      assert.deepEqual(got.map((x) => x.prompt), c.order.map((id) => (id[0] === 'v' ? 'Video ' : 'Image ') + id));
      assert.equal(await s.text('totalMediaCount'), '7');
      const active = await s.eval(() => ['filterAll', 'filterVideo', 'filterImage'].filter((id) => document.getElementById(id).classList.contains('active')));
      assert.deepEqual(active, [{ all: 'filterAll', video: 'filterVideo', image: 'filterImage' }[c.filter]]);
      assert.equal(await s.eval(() => STATE.galleryFilter), c.filter);
      // the poll redraws with the same filter
      await s.tick(2000);
      assert.deepEqual((await cards(s)).map((x) => x.prompt), got.map((x) => x.prompt));
      await s.close();
    });
  }

  test('empty lists show the one empty cell across the grid; the counter reads 0', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([], []) });
    const cell = await s.eval(() => {
      const grid = document.getElementById('galleryView');
      const c = grid.firstElementChild;
      const st = getComputedStyle(c);
      return { n: grid.children.length, text: c.textContent, col: st.gridColumnStart + '/' + st.gridColumnEnd, align: st.textAlign, pad: st.padding, colour: st.color };
    });
    assert.deepEqual(cell, { n: 1, text: 'Chưa có tác phẩm nào trong thư viện.', col: '1/-1', align: 'center', pad: '24px', colour: 'rgb(108, 108, 138)' });
    assert.equal(await s.text('totalMediaCount'), '0');
    await s.close();
  });

  test('a filter with nothing to show keeps counting every entry', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([fx.videoEntry('v1'), fx.videoEntry('v2')], []) });
    await s.eval(() => setGalleryFilter('image'));
    assert.equal(await s.text('totalMediaCount'), '2');
    assert.equal(await s.text('galleryView'), 'Chưa có tác phẩm nào trong thư viện.');
    await s.eval(() => setGalleryFilter('all'));
    assert.equal((await cards(s)).length, 2);
    await s.close();
  });
});

describe('card badges and progress tracks', () => {
  const job = (id, over) => fx.videoEntry(id, { has_file: false, file_path: '', video_url: '', file_size_mb: 0, ...over });
  const cases = [
    { name: 'video with its file', entry: fx.videoEntry('a'), badge: 'SẴN SÀNG PHÁT', cls: 'st-completed', colour: GREEN, track: null },
    { name: 'failed', entry: job('b', { status: 'failed', progress: 30 }), badge: 'failed 30%', cls: 'st-failed', colour: RED, track: null },
    { name: 'error', entry: job('c', { status: 'error', progress: 0 }), badge: 'error', cls: 'st-error', colour: RED, track: null },
    { name: 'cancelled', entry: job('d', { status: 'cancelled', progress: 0 }), badge: 'cancelled', cls: 'st-cancelled', colour: RED, track: null },
    { name: 'canceled, written in capitals', entry: job('e', { status: 'CANCELED', progress: 0 }), badge: 'canceled', cls: 'st-canceled', colour: RED, track: null },
    { name: 'running at 0%', entry: job('f', { status: 'processing', progress: 0 }), badge: 'processing', cls: 'st-processing', colour: AMBER, track: '8%' },
    { name: 'running at 45%', entry: job('g', { status: 'in_progress', progress: 45 }), badge: 'in_progress 45%', cls: 'st-in_progress', colour: AMBER, track: '45%' },
    { name: 'progress as text', entry: job('h', { status: 'queued', progress: '5' }), badge: 'queued 5%', cls: 'st-queued', colour: AMBER, track: '8%' },
    { name: 'completed but the file is missing', entry: job('i', { status: 'completed', progress: 100 }), badge: 'completed 100%', cls: 'st-completed', colour: GREEN, track: '100%' },
    { name: 'no status, no progress, no file', entry: job('j', { status: undefined, progress: undefined }), badge: 'completed', cls: 'st-completed', colour: GREEN, track: '8%' },
    { name: 'a word of no colour of its own', entry: job('k', { status: 'Paused!', progress: 12 }), badge: 'paused! 12%', cls: 'st-paused', colour: 'rgb(248, 249, 250)', track: '12%' },
    { name: 'image with its file', entry: fx.imageEntry('l'), badge: 'ĐÃ LƯU', cls: 'st-completed', colour: GREEN, track: null },
    { name: 'image without its file', entry: fx.imageEntry('m', { has_file: false }), badge: 'completed', cls: 'st-completed', colour: GREEN, track: null },
  ];
  test('badge text, class, colour and track for every kind of status', async () => {
    const videos = cases.filter((c) => c.entry.type === 'video').map((c) => c.entry);
    const images = cases.filter((c) => c.entry.type === 'image').map((c) => c.entry);
    const s = await openStudio(env, { answers: fx.withHistories(videos, images) });
    const got = await cards(s);
    const byPrompt = new Map(got.map((g) => [g.prompt, g]));
    for (const c of cases) {
      const g = byPrompt.get((c.entry.type === 'video' ? 'Video ' : 'Image ') + c.entry.id);
      assert.deepEqual(
        { badge: g.badge, cls: g.badgeClass, colour: g.colour, track: g.track, shown: g.shown },
        { badge: c.badge, cls: 'status-badge ' + c.cls, colour: c.colour, track: c.track, shown: c.badge.toUpperCase() },
        c.name,
      );
    }
    await s.close();
  });
});

describe('card text', () => {
  const cases = [
    { name: 'video: seconds and MB', entry: fx.videoEntry('a', { seconds: '15', file_size_mb: 3.25 }), meta: ['vemto/seedance-2.5', '15s · 3.25MB'] },
    { name: 'video without seconds, size or model', entry: fx.videoEntry('b', { seconds: '', file_size_mb: 0, model: undefined }), meta: ['', ' '] },
    { name: 'file-only video', entry: fx.videoEntry('c', { model: 'Đã lưu trong máy', seconds: '', file_size_mb: 0.5 }), meta: ['Đã lưu trong máy', ' · 0.5MB'] },
    { name: 'image: size and KB', entry: fx.imageEntry('d', { file_size_kb: 12.5 }), meta: ['req/gpt-image-2', '1024x1024 · 12.5KB'] },
    { name: 'image with MB before KB', entry: fx.imageEntry('e', { file_size_mb: 1.2, file_size_kb: 1228.8 }), meta: ['req/gpt-image-2', '1024x1024 · 1.2MB'] },
    { name: 'image without size or file', entry: fx.imageEntry('f', { size: undefined, file_size_kb: 0 }), meta: ['req/gpt-image-2', ' '] },
  ];
  test('meta row: model on the left, seconds or size and the file size on the right', async () => {
    const videos = cases.filter((c) => c.entry.type === 'video').map((c) => c.entry);
    const images = cases.filter((c) => c.entry.type === 'image').map((c) => c.entry);
    const s = await openStudio(env, { answers: fx.withHistories(videos, images) });
    const got = new Map((await cards(s)).map((g) => [g.prompt, g.meta]));
    for (const c of cases) {
      assert.deepEqual(got.get((c.entry.type === 'video' ? 'Video ' : 'Image ') + c.entry.id), c.meta, c.name);
    }
    await s.close();
  });

  test('the prompt line falls back to the id; its tooltip is the prompt; pictures get a lazy thumbnail', async () => {
    const s = await openStudio(env, {
      answers: fx.withHistories(
        [fx.videoEntry('vid-1', { prompt: '' }), fx.videoEntry('vid-2', { prompt: undefined, time: '2025-01-01 00:00' })],
        [fx.imageEntry('img-1', { time: '2024-01-01 00:00' }), fx.imageEntry('img-2', { image_url: '', time: '2023-01-01 00:00' })],
      ),
    });
    const got = (await cards(s)).map((g) => [g.kind, g.kindClass, g.prompt, g.tip, g.thumb]);
    assert.deepEqual(got, [
      ['🎬 VIDEO', 'type-badge badge-video', 'vid-1', '', null],
      ['🎬 VIDEO', 'type-badge badge-video', 'vid-2', '', null],
      ['🎨 ẢNH AI', 'type-badge badge-image', 'Image img-1', 'Image img-1', { src: '/thumb?file=%2Fhome%2Fu%2Fimg-1.png', alt: 'Thumbnail', loading: 'lazy' }],
      ['🎨 ẢNH AI', 'type-badge badge-image', 'Image img-2', 'Image img-2', null],
    ]);
    await s.close();
  });
});

// Ids, paths and addresses with the characters that break quoting.
const ODD = 'a"b\'c\\d <e>&f';
const ODD_PATH = 'C:\\Users\\O\'Neil\\"clips"\\<1>.mp4';
const ODD_URL = '/image?file=%22x%22&y=\'z\'\\';

describe('card buttons hand the entry\'s values over exactly', () => {
  const BTN = 'btn btn-sm';
  const DEL = ['✕', BTN + ' card-del', 'Xóa khỏi danh sách'];
  const video = fx.videoEntry(ODD, { file_path: ODD_PATH, video_url: '/video?file=' + ODD, model: 'm"\\\'' });
  const job = fx.videoEntry('job' + ODD, { has_file: false, file_path: '', video_url: '', status: 'processing', progress: 10, model: 'm"\\\'', time: '2025-02-01 00:00' });
  const noModel = fx.videoEntry('bare' + ODD, { has_file: false, file_path: '', video_url: '', status: 'queued', model: undefined, time: '2025-01-01 00:00' });
  const image = fx.imageEntry('img' + ODD, { file_path: ODD_PATH + '.png', image_url: ODD_URL, time: '2024-01-01 00:00' });

  test('buttons per entry kind, in order, with their classes and tooltips', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([video, job, noModel], [image]) });
    const got = (await cards(s)).map((g) => g.buttons);
    assert.deepEqual(got, [
      [['▶ Phát', BTN + ' btn-ruby', ''], ['📂 File', BTN, ''], DEL],
      [['↻ Tải / Theo dõi', BTN, ''], ['Hủy', BTN, ''], DEL],
      [['↻ Tải / Theo dõi', BTN, ''], ['Hủy', BTN, ''], DEL],
      [['👁 Xem', BTN + ' btn-violet', ''], ['🎬 Sang Video', BTN + ' btn-ruby', 'Dùng ảnh này để tạo video'], ['📂 File', BTN, ''], DEL],
    ]);
    const del = await s.eval(() => {
      const b = document.querySelector('#galleryView .card-del');
      return { colour: getComputedStyle(b).color, right: b.parentNode.getBoundingClientRect().right - b.getBoundingClientRect().right };
    });
    assert.equal(del.colour, 'rgb(108, 108, 138)');
    assert.ok(del.right < 1, 'the delete button sits at the row\'s right end');
    await s.close();
  });

  // card index, button index, bridge calls expected (op and arguments)
  const clicks = [
    { name: 'reveal a video file', card: 0, button: 1, calls: [['open_output_dir', [ODD_PATH]]] },
    { name: 'delete a video', card: 0, button: 2, calls: [['delete_history_item', [ODD, false]]] },
    { name: 'resume a job', card: 1, button: 0, calls: [['resume_job', ['job' + ODD, 'm"\\\'']]], toast: 'Đang kiểm tra & tải video...' },
    { name: 'resume a job without a model', card: 2, button: 0, calls: [['resume_job', ['bare' + ODD, '']]] },
    { name: 'cancel a job, confirmed', card: 1, button: 1, calls: [['cancel_job_api', ['job' + ODD]]], confirm: true },
    { name: 'cancel a job, declined', card: 1, button: 1, calls: [], confirm: false },
    { name: 'delete a job', card: 1, button: 2, calls: [['delete_history_item', ['job' + ODD, false]]] },
    { name: 'reveal a picture', card: 3, button: 2, calls: [['open_output_dir', [ODD_PATH + '.png']]] },
    { name: 'delete a picture', card: 3, button: 3, calls: [['delete_image_item', ['img' + ODD, false]]] },
  ];
  for (const c of clicks) {
    test(c.name, async () => {
      const s = await openStudio(env, {
        answers: fx.withHistories([video, job, noModel], [image], { delete_history_item: { ok: true }, delete_image_item: { ok: true } }),
      });
      if (c.confirm !== undefined) await s.answerDialogs('confirm', [c.confirm]);
      const before = (await s.calls()).length;
      await s.click(`#galleryView .media-card:nth-child(${c.card + 1}) .card-actions button:nth-child(${c.button + 1})`);
      await s.tick(0);
      const made = (await s.calls()).slice(before).filter((x) => x.op !== 'save_config').map((x) => [x.op, x.args]);
      assert.deepEqual(made, c.calls);
      if (c.confirm !== undefined) {
        assert.deepEqual(await s.dialogs(), [{ type: 'confirm', message: 'Gửi yêu cầu hủy tác vụ này lên API?' }]);
      }
      if (c.toast) assert.equal(await s.text('toast'), c.toast);
      // a button never counts as a click on its card
      assert.equal(await s.eval(() => STATE.currentPlayingVideoId), ODD);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('play, show and send take the entry\'s own values', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([job, video], [image]) });
    // start-up showed the video; the image tab is shown now
    await s.eval(() => switchStudioMode('image'));
    await s.click('#galleryView .media-card:nth-child(1) .card-actions button:nth-child(1)');
    assert.deepEqual(await s.eval(() => [STATE.activeTab, STATE.currentPlayingVideoId, document.getElementById('mainVideoPlayer').getAttribute('src')]), ['video', ODD, '/video?file=' + ODD]);
    await s.click('#galleryView .media-card:nth-child(3) .card-actions button:nth-child(1)');
    assert.deepEqual(await s.eval(() => [STATE.activeTab, STATE.currentViewingImageId, document.getElementById('mainImageDisplay').getAttribute('src')]), ['image', 'img' + ODD, ODD_URL]);
    await s.click('#galleryView .media-card:nth-child(3) .card-actions button:nth-child(2)');
    assert.deepEqual(await s.eval(() => [STATE.activeTab, STATE.videoImages[0]]), ['video', { name: 'Ảnh từ Thư viện', url: ODD_URL }]);
    await s.close();
  });
});

describe('a click on a card outside its buttons', () => {
  const video = fx.videoEntry('v"1\\', { time: '2025-03-01 10:00' });
  const job = fx.videoEntry('j\'2"', { has_file: false, video_url: '', file_path: '', status: 'processing', model: 'veo-3.1', time: '2025-02-01 10:00' });
  const image = fx.imageEntry('i<3>', { time: '2025-01-01 10:00' });

  async function open() {
    const s = await openStudio(env, { answers: fx.withHistories([video, job], [image]) });
    await s.eval(() => {
      window.__played = [];
      HTMLMediaElement.prototype.play = function () {
        window.__played.push(this.getAttribute('src'));
        return Promise.reject(new Error('refused'));
      };
    });
    return s;
  }

  test('a video with its file: video tab, played with playback started', async () => {
    const s = await open();
    await s.eval(() => switchStudioMode('image'));
    await s.click('#galleryView .media-card:nth-child(1) .card-prompt');
    await s.tick(0);
    assert.deepEqual(await s.eval(() => [STATE.activeTab, STATE.currentPlayingVideoId, window.__played]), ['video', video.id, [video.video_url]]);
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  test('a video without its file: the job is resumed and a toast names it', async () => {
    const s = await open();
    await s.click('#galleryView .media-card:nth-child(2)');
    await s.tick(0);
    assert.deepEqual((await s.calls('resume_job')).map((c) => c.args), [[job.id, 'veo-3.1']]);
    assert.equal(await s.text('toast'), 'Đang kiểm tra tiến độ video ' + job.id + '...');
    await s.close();
  });

  test('an image: image tab, shown in the stage, its card marked', async () => {
    const s = await open();
    await s.click('#galleryView .media-card:nth-child(3) .card-meta');
    const got = await s.eval(() => [STATE.activeTab, STATE.currentViewingImageId, document.getElementById('imageShowcaseStage').style.display]);
    assert.deepEqual(got, ['image', image.id, 'flex']);
    assert.deepEqual((await cards(s)).map((c) => c.active), [['active'], [], ['active-image']]);
    await s.close();
  });
});

describe('a card shows the small picture, the viewer the whole one', () => {
  test('the thumbnail address is the picture\'s own, on the thumbnail route; other addresses stay', async () => {
    const cases = [
      ['/image?file=%2Fa%20b%2Fc.png', '/thumb?file=%2Fa%20b%2Fc.png'],
      ['http://127.0.0.1:43210/image?file=%2Fx.png&file=y', 'http://127.0.0.1:43210/thumb?file=%2Fx.png&file=y'],
      ['http://127.0.0.1:43210/image?file=%2Fimage%3Ffile%3D', 'http://127.0.0.1:43210/thumb?file=%2Fimage%3Ffile%3D'],
      ['https://example.com/image?file=x', 'https://example.com/image?file=x'],
      ['http://127.0.0.1.example.com/image?file=x', 'http://127.0.0.1.example.com/image?file=x'],
      ['/images?file=x', '/images?file=x'],
      ['/image/x.png', '/image/x.png'],
      ['/video?file=x.mp4', '/video?file=x.mp4'],
      [PNG_DATA_URI, PNG_DATA_URI],
    ];
    const images = cases.map(([url], i) => fx.imageEntry('t' + i, { image_url: url, time: '2025-01-01 00:' + String(59 - i).padStart(2, '0') }));
    const s = await openStudio(env, { answers: fx.withHistories([], images) });
    const got = (await cards(s)).map((g) => g.thumb.src);
    assert.deepEqual(got, cases.map(([, want]) => want));
    await s.close();
  });

  test('the card loads the thumbnail route, the viewer and the video form the picture itself', async () => {
    const file = '%2Ftmp%2Fthumbs%20%26%20co%2Fpic.png';
    const url = env.server.origin + '/image?file=' + file;
    // The newest picture is on the stage from the start: this one is the second.
    const images = [fx.imageEntry('newest', { time: '2025-05-01 00:00' }), fx.imageEntry('pic', { image_url: url })];
    const s = await openStudio(env, { answers: fx.withHistories([], images) });
    const asked = () => env.server.requests.filter((r) => r.endsWith(file));
    // A lazy picture is asked for only once it has been laid out, which on a busy machine
    // may come after the network has gone quiet: wait for the card's picture itself.
    await s.page.waitForFunction(() => {
      const i = document.querySelectorAll('#galleryView .media-card img.card-thumb')[1];
      return i && i.complete && i.naturalWidth > 0;
    });
    const card = await s.eval(() => {
      const i = document.querySelectorAll('#galleryView .media-card img.card-thumb')[1];
      return { src: i.src, loaded: i.complete && i.naturalWidth === 1 };
    });
    assert.deepEqual(card, { src: env.server.origin + '/thumb?file=' + file, loaded: true });
    assert.deepEqual(asked(), ['/thumb?file=' + file]);

    const press = (cls) => s.eval((c) => document.querySelectorAll('#galleryView .media-card')[1].querySelector(c).click(), cls);
    await press('.btn-violet');
    // The page's load state was reached long before: wait for the viewer's picture itself.
    await s.page.waitForFunction((want) => {
      const i = document.getElementById('mainImageDisplay');
      return i && i.src === want && i.complete && i.naturalWidth > 0;
    }, url);
    const viewer = await s.eval(() => {
      const i = document.getElementById('mainImageDisplay');
      return { src: i.src, loaded: i.complete && i.naturalWidth === 1, kept: STATE.currentViewingImageUrl };
    });
    assert.deepEqual(viewer, { src: url, loaded: true, kept: url });
    assert.ok(asked().includes('/image?file=' + file), asked().join(' '));

    await press('.btn-ruby');
    assert.equal(await s.eval(() => STATE.videoImages[0].url), url);
    await s.close();
  });
});

describe('a card\'s picture box and the thumbnail\'s shape', () => {
  // Thumbnails keep only the middle strip of their box's shape (THUMB_BOX_WIDTH x
  // THUMB_BOX_HEIGHT, 480 x 240): a card narrower than that would show rows they left out.
  test('no card\'s picture is narrower than twice its height, in the narrowest column', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([], [fx.imageEntry('pic')]) });
    const box = await s.eval(() => {
      // Far too narrow a shelf: the columns keep their least width.
      document.getElementById('galleryView').style.width = '100px';
      const i = document.querySelector('#galleryView .media-card img.card-thumb');
      const column = i.closest('.media-card').getBoundingClientRect().width;
      return { column, width: i.clientWidth, height: i.clientHeight };
    });
    assert.equal(box.column, 235);
    assert.ok(box.width >= 2 * box.height, JSON.stringify(box));
    await s.close();
  });
});

describe('a card far from the view lets go of its picture', () => {
  // src of the first and the last card's picture once the boxes' nearness has settled
  const ends = (s) => s.eval(async () => {
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r));
    const all = [...document.querySelectorAll('#galleryView img.card-thumb')];
    return [all[0].getAttribute('src'), all[all.length - 1].getAttribute('src')];
  });
  const scroll = (s, to) => s.eval((t) => {
    const v = document.querySelector('#shelf .shelf-body');
    v.scrollTop = t === 'end' ? v.scrollHeight : 0;
  }, to);

  test('and has it back as it comes near, at either end of the shelf', async () => {
    const images = Array.from({ length: 400 }, (_, i) => fx.imageEntry('p' + i, { time: '2025-01-01 ' + String(23 - Math.floor(i / 60)).padStart(2, '0') + ':' + String(59 - (i % 60)).padStart(2, '0') }));
    const s = await openStudio(env, { answers: fx.withHistories([], images) });
    const first = '/thumb?file=%2Fhome%2Fu%2Fp0.png';
    const last = '/thumb?file=%2Fhome%2Fu%2Fp399.png';
    assert.deepEqual(await ends(s), [first, null]);
    await scroll(s, 'end');
    assert.deepEqual(await ends(s), [null, last]);
    await scroll(s, 'top');
    assert.deepEqual(await ends(s), [first, null]);
    await s.close();
  });
});
