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

function stage(s) {
  return s.eval(() => {
    const shown = (id) => document.getElementById(id).style.display;
    const title = (id) => {
      const t = document.getElementById(id);
      const b = t.querySelector('b');
      return { text: t.textContent, bold: b ? b.textContent : null, boldColour: b ? getComputedStyle(b).color : null, tags: t.querySelectorAll('*').length };
    };
    return {
      video: {
        id: STATE.currentPlayingVideoId, file: STATE.currentPlayingVideoFile,
        src: document.getElementById('mainVideoPlayer').getAttribute('src'),
        player: shown('mainVideoPlayer'), empty: shown('emptyVideoStage'), title: title('videoStageTitle'),
        buttons: ['btnRevealVideo', 'btnSaveVideoAs', 'btnLoopVideo'].map(shown),
      },
      image: {
        id: STATE.currentViewingImageId, file: STATE.currentViewingImageFile, url: STATE.currentViewingImageUrl,
        src: document.getElementById('mainImageDisplay').getAttribute('src'),
        picture: shown('mainImageDisplay'), empty: shown('emptyImageStage'), title: title('imageStageTitle'),
        buttons: ['btnSendToVideo', 'btnRevealImage', 'btnSaveImageAs'].map(shown),
      },
    };
  });
}

async function stubPlay(s) {
  await s.eval(() => {
    window.__played = [];
    HTMLMediaElement.prototype.play = function () {
      window.__played.push(this.getAttribute('src'));
      return Promise.reject(new Error('refused'));
    };
  });
}

const WHITE = 'rgb(248, 249, 250)';
// 80 code points with Vietnamese letters and a character outside the BMP
const LONG = 'Cảnh hoàng hôn trên vịnh Hạ Long, thuyền buồm đỏ 🚣 lướt chậm qua những đảo đá vôi';

describe('stages', () => {
  test('start-up puts the first entries that have files into the stages without playback', async () => {
    const videos = [
      fx.videoEntry('v0', { has_file: false, video_url: '', status: 'processing' }),
      fx.videoEntry('v1', { prompt: LONG }),
      fx.videoEntry('v2'),
    ];
    const images = [fx.imageEntry('i0', { has_file: false }), fx.imageEntry('i1', { prompt: '' })];
    const s = await openStudio(env, { answers: fx.withHistories(videos, images), started: false });
    await stubPlay(s);
    await s.tick(300);
    const got = await stage(s);
    const cut = Array.from(LONG).slice(0, 75).join('');
    assert.equal(Array.from(cut).length, 75);
    assert.deepEqual(got.video, {
      id: 'v1', file: videos[1].file_path, src: videos[1].video_url, player: 'block', empty: 'none',
      title: { text: '🎬 Đang chiếu: ' + cut, bold: cut, boldColour: WHITE, tags: 1 },
      buttons: ['inline-flex', 'inline-flex', 'inline-flex'],
    });
    assert.deepEqual(got.image, {
      id: 'i1', file: images[1].file_path, url: images[1].image_url, src: images[1].image_url, picture: 'block', empty: 'none',
      title: { text: '🎨 Đang xem: i1', bold: 'i1', boldColour: WHITE, tags: 1 },
      buttons: ['inline-flex', 'inline-flex', 'inline-flex'],
    });
    assert.deepEqual(await s.eval(() => window.__played), []);
    const marks = await s.eval(() => [...document.querySelectorAll('#galleryView .media-card')].map((c) => c.className));
    assert.deepEqual(marks, ['media-card', 'media-card active', 'media-card', 'media-card', 'media-card active-image']);
    await s.close();
  });

  test('entries without an address, and ids that are not listed, leave the stages alone', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([fx.videoEntry('v1', { video_url: '' })], [fx.imageEntry('i1', { image_url: '' })]) });
    const before = await stage(s);
    await s.eval(() => {
      playVideoItem(STATE.videoHistory[0]);
      playVideoItem(null);
      displayImageItem(STATE.imageHistory[0]);
      displayImageItem(undefined);
      playVideoById('nope');
      displayImageById('nope');
      displayImageById('v1');
    });
    assert.deepEqual(await stage(s), before);
    assert.equal(before.video.empty, '');
    assert.equal(before.image.empty, '');
    assert.equal(await s.eval(() => STATE.activeTab), 'video');
    await s.close();
  });

  test('playing the shown video again does not reload it; playback starts unless told otherwise', async () => {
    const v = fx.videoEntry('v1');
    const s = await openStudio(env, { answers: fx.withHistories([v, fx.videoEntry('v2')], []) });
    await stubPlay(s);
    const loads = await s.eval(() => {
      const p = document.getElementById('mainVideoPlayer');
      let n = 0;
      p.addEventListener('emptied', () => n++);
      p.addEventListener('loadstart', () => n++);
      window.__loads = () => n;
      playVideoById('v1');
      return STATE.currentPlayingVideoId;
    });
    assert.equal(loads, 'v1');
    await s.tick(50);
    assert.equal(await s.eval(() => window.__loads()), 0);
    await s.eval(() => playVideoItem(STATE.videoHistory[1], false));
    await s.eval(() => playVideoItem(STATE.videoHistory[1]));
    assert.deepEqual(await s.eval(() => window.__played), [v.video_url, fx.videoEntry('v2').video_url]);
    await s.close();
  });

  test('the video pauses when its stage is hidden, and only then', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([fx.videoEntry('v1')], [fx.imageEntry('i1')]) });
    await stubPlay(s);
    await s.eval(() => {
      window.__paused = 0;
      HTMLMediaElement.prototype.pause = function () {
        window.__paused++;
      };
      playVideoById('v1');
    });
    const paused = [];
    for (const mode of ['video', 'image', 'video']) {
      await s.eval((m) => switchStudioMode(m), mode);
      paused.push(await s.eval(() => window.__paused));
    }
    assert.deepEqual(paused, [0, 1, 1]);
    await s.close();
  });

  test('loop switch and zoom; the zoom stays when another picture is shown', async () => {
    const s = await openStudio(env, { answers: fx.withHistories([fx.videoEntry('v1')], [fx.imageEntry('i1'), fx.imageEntry('i2')]) });
    const loop = () => s.eval(() => [document.getElementById('mainVideoPlayer').loop, document.getElementById('btnLoopVideo').textContent]);
    assert.deepEqual(await loop(), [true, '🔁 Lặp: Bật']);
    await s.click('#btnLoopVideo');
    assert.deepEqual(await loop(), [false, '🔁 Lặp: Tắt']);
    await s.click('#btnLoopVideo');
    assert.deepEqual(await loop(), [true, '🔁 Lặp: Bật']);
    await s.eval(() => switchStudioMode('image'));
    const zoomed = () => s.eval(() => document.getElementById('mainImageDisplay').classList.contains('zoomed'));
    await s.click('#mainImageDisplay');
    assert.equal(await zoomed(), true);
    await s.eval(() => displayImageById('i2'));
    assert.equal(await zoomed(), true);
    await s.click('#mainImageDisplay');
    assert.equal(await zoomed(), false);
    await s.close();
  });

  const PATH = 'D:\\Phim\\"mới"\\it\'s.mp4';
  const cases = [
    { name: 'reveal the video', button: '#btnRevealVideo', call: ['open_output_dir', [PATH]] },
    { name: 'save a copy of the video', button: '#btnSaveVideoAs', call: ['save_file_as', [PATH]] },
    { name: 'reveal the picture', button: '#btnRevealImage', call: ['open_output_dir', [PATH + '.png']] },
    { name: 'save a copy of the picture', button: '#btnSaveImageAs', call: ['save_file_as', [PATH + '.png']] },
    { name: 'the folder bar opens the output folder itself', button: '.folder-bar button:nth-of-type(2)', call: ['open_output_dir', []] },
  ];
  for (const c of cases) {
    test(c.name + ' with the exact path; nothing without a path', async () => {
      const s = await openStudio(env, {
        answers: fx.withHistories([fx.videoEntry('v1', { file_path: PATH })], [fx.imageEntry('i1', { file_path: PATH + '.png' })], { open_output_dir: { ok: true }, save_file_as: { ok: false, error: 'x' } }),
      });
      await s.click(c.button);
      await s.tick(0);
      const ops = (await s.calls()).filter((x) => ['open_output_dir', 'save_file_as'].includes(x.op)).map((x) => [x.op, x.args]);
      assert.deepEqual(ops, [c.call]);
      // a stage shown without a path asks nothing
      await s.eval(() => {
        playVideoItem({ id: 'x', video_url: '/video?file=x' }, false);
        displayImageItem({ id: 'y', image_url: '/image?file=y' });
      });
      await s.click(c.button);
      await s.tick(0);
      const after = (await s.calls()).filter((x) => ['open_output_dir', 'save_file_as'].includes(x.op));
      assert.equal(after.length, c.call[1].length ? 1 : 2);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }
});

describe('refused copies', () => {
  const cases = [
    { name: 'a refusal is shown for 8 s', answer: { ok: false, error: 'Không thể lưu bản sao đè lên chính file gốc.' }, toast: 'Không thể lưu bản sao đè lên chính file gốc.' },
    { name: 'a missing file is shown', answer: { ok: false, error: 'File không tồn tại.' }, toast: 'File không tồn tại.' },
    { name: 'a cancelled dialog shows nothing', answer: { ok: false }, toast: null },
    { name: 'a saved copy shows nothing', answer: { ok: true, saved_path: '/x/c.mp4' }, toast: null },
    { name: 'a failed call shows nothing', answer: { __reject: 'gone' }, toast: null },
  ];
  for (const c of cases) {
    for (const button of ['#btnSaveVideoAs', '#btnSaveImageAs']) {
      test(c.name + ' (' + button + ')', async () => {
        const s = await openStudio(env, {
          answers: fx.withHistories([fx.videoEntry('v1', { file_path: '/v/a.mp4' })], [fx.imageEntry('i1', { file_path: '/v/a.png' })], { save_file_as: c.answer }),
        });
        await s.click(button);
        await s.tick(0);
        const shown = () => s.eval(() => {
          const t = document.getElementById('toast');
          return t.classList.contains('show') ? t.textContent : null;
        });
        assert.equal(await shown(), c.toast);
        await s.tick(7999);
        assert.equal(await shown(), c.toast);
        await s.tick(1);
        assert.equal(await shown(), null);
        assert.deepEqual(await s.errors(), []);
        await s.close();
      });
    }
  }
});

describe('sending a picture to the video form', () => {
  const image = fx.imageEntry('vemto_img_1', { image_url: '/image?file=%2Fa%20b.png' });
  const cases = [
    { name: 'from the stage', run: () => sendCurrentImageToVideo(), ref: { name: 'Ảnh AI #vemto_img_1', url: image.image_url }, toast: '🎬 Đã chuyển ảnh sang làm khung mở đầu tạo Video!' },
    { name: 'from a card', run: () => sendMediaImageToVideo('/image?file=%22q%22\\'), ref: { name: 'Ảnh từ Thư viện', url: '/image?file=%22q%22\\' }, toast: '🎬 Đã chuyển ảnh sang làm khung tham chiếu tạo Video!' },
    { name: 'from the stage, an image without id', run: () => displayImageItem({ image_url: '/image?file=n' }) || sendCurrentImageToVideo(), ref: { name: 'Ảnh AI #ref', url: '/image?file=n' }, toast: '🎬 Đã chuyển ảnh sang làm khung mở đầu tạo Video!' },
  ];
  for (const c of cases) {
    test(c.name + ': put first, references ticked, video tab', async () => {
      const init = fx.initState({ image_history: [image], config: { images: [{ name: 'old', url: 'data:,x' }], use_images: false, active_tab: 'image' } });
      const s = await openStudio(env, { answers: fx.answers({ get_init_state: init }) });
      assert.equal(await s.eval(() => STATE.activeTab), 'image');
      await s.eval(c.run);
      const got = await s.eval(() => ({
        refs: STATE.videoImages, ticked: document.getElementById('useImages').checked, tab: STATE.activeTab,
        tiles: [...document.querySelectorAll('#refGrid img')].map((i) => i.getAttribute('src')),
      }));
      assert.deepEqual(got, { refs: [c.ref, { name: 'old', url: 'data:,x' }], ticked: true, tab: 'video', tiles: [c.ref.url, 'data:,x'] });
      assert.equal(await s.text('toast'), c.toast);
      assert.deepEqual((await s.calls('save_config')).at(-1).args, [{ active_tab: 'video' }]);
      await s.close();
    });
  }

  test('nothing happens without a shown picture or with an empty address', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.eval(() => {
      sendCurrentImageToVideo();
      sendMediaImageToVideo('');
      sendMediaImageToVideo(undefined);
    });
    assert.deepEqual(await s.eval(() => [STATE.videoImages.length, document.getElementById('useImages').checked, document.getElementById('toast').textContent]), [0, false, '']);
    await s.close();
  });
});

describe('deleting and changing the folder', () => {
  test('deleting the shown video and picture keeps both stages; the answer\'s list replaces the page\'s', async () => {
    const videos = [fx.videoEntry('v1'), fx.videoEntry('v2', { time: '2025-01-01 00:00' })];
    const images = [fx.imageEntry('i1')];
    const fileOnly = { ...fx.videoEntry('v1'), model: 'Đã lưu trong máy', prompt: 'Video (v1.mp4)' };
    const s = await openStudio(env, {
      answers: fx.withHistories(videos, images, {
        delete_history_item: { ok: true, video_history: [fileOnly, videos[1]] },
        delete_image_item: { ok: true, image_history: [] },
      }),
    });
    const before = await stage(s);
    await s.click('#galleryView .media-card:nth-child(1) .card-del');
    await s.tick(0);
    await s.eval(() => deleteMediaItem('i1', 'image'));
    assert.deepEqual(await stage(s), before);
    const shown = await s.eval(() => [...document.querySelectorAll('#galleryView .media-card')].map((c) => [c.querySelector('.card-meta span').textContent, c.className]));
    assert.deepEqual(shown, [['Đã lưu trong máy', 'media-card active'], ['vemto/seedance-2.5', 'media-card']]);
    assert.equal(await s.text('totalMediaCount'), '2');
    assert.deepEqual((await s.calls()).filter((c) => c.op.startsWith('delete_')).map((c) => [c.op, c.args]), [
      ['delete_history_item', ['v1', false]], ['delete_image_item', ['i1', false]],
    ]);
    await s.close();
  });

  test('a deletion answer without the list, or a failed call, leaves the list', async () => {
    const s = await openStudio(env, {
      answers: fx.withHistories([fx.videoEntry('v1')], [fx.imageEntry('i1')], {
        delete_history_item: { ok: false, error: 'not found' }, delete_image_item: { __reject: 'gone' },
      }),
    });
    await s.eval(async () => {
      await deleteMediaItem('v1', 'video');
      await deleteMediaItem('i1', 'image');
    });
    assert.equal(await s.eval(() => document.querySelectorAll('#galleryView .media-card').length), 2);
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  const outCases = [
    {
      name: 'a chosen folder shows its path and its lists',
      answer: { ok: true, out_dir: 'E:\\Vid "eo"\\<new>', video_history: [fx.videoEntry('n1')], image_history: [] },
      out: 'E:\\Vid "eo"\\<new>', prompts: ['Video n1'],
    },
    {
      name: 'a chosen folder without lists keeps the page\'s lists',
      answer: { ok: true, out_dir: '/x' }, out: '/x', prompts: ['Video v1', 'Image i1'],
    },
    { name: 'a cancelled choice changes nothing', answer: { ok: false }, out: '/home/u/Videos/Vemto Studio', prompts: ['Video v1', 'Image i1'] },
    { name: 'a failed call changes nothing', answer: { __reject: 'no dialog' }, out: '/home/u/Videos/Vemto Studio', prompts: ['Video v1', 'Image i1'] },
    {
      name: 'a folder that cannot be made changes nothing and says why',
      answer: { ok: false, error: 'Không tạo được thư mục lưu: /x/<y> (Not a directory)' }, out: '/home/u/Videos/Vemto Studio', prompts: ['Video v1', 'Image i1'],
      toast: 'Không tạo được thư mục lưu: /x/<y> (Not a directory)',
    },
  ];
  for (const c of outCases) {
    test(c.name, async () => {
      const s = await openStudio(env, { answers: fx.withHistories([fx.videoEntry('v1')], [fx.imageEntry('i1')], { pick_output_dir: c.answer }) });
      await s.click('.folder-bar button:nth-of-type(1)');
      await s.tick(0);
      const got = await s.eval(() => ({
        out: document.getElementById('outDirText').textContent, tip: document.getElementById('outDirText').title,
        prompts: [...document.querySelectorAll('#galleryView .card-prompt')].map((p) => p.textContent),
      }));
      assert.deepEqual(got, { out: c.out, tip: c.out, prompts: c.prompts });
      assert.deepEqual((await s.calls('pick_output_dir')).map((x) => x.args), [[]]);
      const toast = await s.eval(() => {
        const t = document.getElementById('toast');
        return t.classList.contains('show') ? t.textContent : null;
      });
      assert.equal(toast, c.toast || null);
      await s.close();
    });
  }
});

describe('shelf tabs', () => {
  test('gallery and log switch with the filter group', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    const look = () => s.eval(() => ['tabGalleryBtn', 'tabLogsBtn', 'galleryView', 'shelfFilters', 'logsView'].map((id) => {
      const n = document.getElementById(id);
      return id.endsWith('Btn') ? n.classList.contains('active') : getComputedStyle(n).display;
    }));
    await s.click('#tabLogsBtn');
    assert.deepEqual(await look(), [false, true, 'none', 'none', 'flex']);
    await s.click('#tabGalleryBtn');
    assert.deepEqual(await look(), [true, false, 'grid', 'flex', 'none']);
    await s.close();
  });
});

describe('log view', () => {
  test('newest first, one line per entry with its level as class, shown literally', async () => {
    const logs = [
      { time: '10:00:01', msg: 'khởi động', level: 'info' },
      { time: '10:00:02', msg: 'video <b>xong</b> & "ok"', level: 'success' },
      { time: '10:00:03', msg: 'lỗi mạng', level: 'error' },
      { time: '10:00:04', msg: 'chậm', level: 'warn' },
      { time: '10:00:05', msg: 'cảnh báo', level: 'warning' },
      { time: '10:00:06', msg: 'không mức' },
      { time: '<i>t</i>', msg: '<script>window.__x=1</script>', level: 'ERR"OR <x>' },
    ];
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ logs }), poll_state: fx.pollState({ logs }) }) });
    await s.click('#tabLogsBtn');
    await s.tick(2000);
    const got = await s.eval(() => [...document.getElementById('logsView').children].map((l) => ({
      cls: l.className, time: l.querySelector('.log-time').textContent, text: l.textContent,
      tags: l.querySelectorAll('*').length, colour: getComputedStyle(l).color,
    })));
    const plain = 'rgb(248, 249, 250)';
    assert.deepEqual(got, [
      { cls: 'log-line errorx', time: '[<i>t</i>]', text: '[<i>t</i>]<script>window.__x=1</script>', tags: 1, colour: plain },
      { cls: 'log-line info', time: '[10:00:06]', text: '[10:00:06]không mức', tags: 1, colour: plain },
      { cls: 'log-line warning', time: '[10:00:05]', text: '[10:00:05]cảnh báo', tags: 1, colour: plain },
      { cls: 'log-line warn', time: '[10:00:04]', text: '[10:00:04]chậm', tags: 1, colour: 'rgb(251, 191, 36)' },
      { cls: 'log-line error', time: '[10:00:03]', text: '[10:00:03]lỗi mạng', tags: 1, colour: 'rgb(251, 113, 133)' },
      { cls: 'log-line success', time: '[10:00:02]', text: '[10:00:02]video <b>xong</b> & "ok"', tags: 1, colour: 'rgb(52, 211, 153)' },
      { cls: 'log-line info', time: '[10:00:01]', text: '[10:00:01]khởi động', tags: 1, colour: plain },
    ]);
    assert.equal(await s.eval(() => window.__x), undefined);
    await s.close();
  });

  test('the log is redrawn on every poll, also while hidden', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.setAnswer('poll_state', fx.pollState({ logs: [{ time: 't1', msg: 'a', level: 'info' }, { time: 't2', msg: 'b', level: 'info' }] }));
    await s.tick(2000);
    assert.deepEqual(await s.eval(() => [...document.getElementById('logsView').children].map((l) => l.textContent)), ['[t2]b', '[t1]a']);
    await s.setAnswer('poll_state', fx.pollState({ logs: [{ time: 't2', msg: 'b', level: 'info' }, { time: 't3', msg: 'c', level: 'warn' }] }));
    await s.tick(2000);
    assert.deepEqual(await s.eval(() => [...document.getElementById('logsView').children].map((l) => l.textContent)), ['[t3]c', '[t2]b']);
    await s.close();
  });
});

describe('tracking dialog', () => {
  test('opens with its fields kept, refuses an empty id and tracks a trimmed one', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.click('.theater-actions button:nth-of-type(4)');
    const open = () => s.eval(() => document.getElementById('manualModal').classList.contains('open'));
    assert.equal(await open(), true);
    await s.eval(() => {
      document.getElementById('manualVid').value = '   ';
    });
    await s.click('#manualModal .btn-ruby');
    assert.equal(await open(), true);
    assert.equal((await s.calls('resume_job')).length, 0);
    await s.eval(() => {
      document.getElementById('manualVid').value = '  task "7"\\\'  ';
      document.getElementById('manualModel').value = 'veo-3.1';
    });
    await s.click('#manualModal .btn-ruby');
    assert.equal(await open(), false);
    assert.deepEqual((await s.calls('resume_job')).map((c) => c.args), [['task "7"\\\'', 'veo-3.1']]);
    assert.equal(await s.text('toast'), 'Đang theo dõi tác vụ task "7"\\\'...');
    await s.eval(() => openManualTrackModal());
    assert.deepEqual(await s.eval(() => [document.getElementById('manualVid').value, document.getElementById('manualModel').value]), ['  task "7"\\\'  ', 'veo-3.1']);
    await s.close();
  });
});

describe('completion pushes', () => {
  test('a finished video while the image tab is shown: video tab, played from the fresh list', async () => {
    const done = fx.videoEntry('job-9', { time: '2025-04-01 00:00' });
    const s = await openStudio(env, { answers: fx.withHistories([fx.videoEntry('v1')], [fx.imageEntry('i1')]) });
    await stubPlay(s);
    await s.eval(() => switchStudioMode('image'));
    await s.setAnswer('poll_state', fx.pollState({ video_history: [done, fx.videoEntry('v1')], image_history: [], logs: [{ time: 't', msg: 'm' }] }));
    await s.eval(() => window.onVideoCompleted('job-9'));
    await s.tick(0);
    const got = await s.eval(() => ({
      tab: STATE.activeTab, id: STATE.currentPlayingVideoId, played: window.__played,
      images: STATE.imageHistory.length, cards: document.querySelectorAll('#galleryView .media-card').length,
      logs: document.getElementById('logsView').children.length,
    }));
    // only the video list of that snapshot is taken
    assert.deepEqual(got, { tab: 'video', id: 'job-9', played: [done.video_url], images: 1, cards: 3, logs: 0 });
    assert.equal(await s.text('toast'), '🎉 Video đã tải xong! Đang mở trình chiếu...');
    await s.close();
  });

  const quiet = [
    { name: 'the finished job has no file in the list', poll: fx.pollState({ video_history: [fx.videoEntry('job-9', { has_file: false, video_url: '' })] }), cards: 2 },
    { name: 'the job is not in the list', poll: fx.pollState({ video_history: [] }), cards: 1 },
    { name: 'the snapshot call fails', poll: { __reject: 'busy' }, cards: 1 },
  ];
  for (const c of quiet) {
    test('a finished video push when ' + c.name + ' toasts and switches nothing', async () => {
      const s = await openStudio(env, { answers: fx.withHistories([], [fx.imageEntry('i1')]) });
      await s.eval(() => switchStudioMode('image'));
      await s.setAnswer('poll_state', c.poll);
      await s.eval(() => window.onVideoCompleted('job-9'));
      await s.tick(0);
      assert.deepEqual(await s.eval(() => [STATE.activeTab, STATE.currentPlayingVideoId]), ['image', null]);
      assert.equal(await s.eval(() => document.querySelectorAll('#galleryView .media-card').length), c.cards);
      assert.equal(await s.text('toast'), '🎉 Video đã tải xong! Đang mở trình chiếu...');
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('a submission that failed in the background shows its error for 8 s, as text', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.eval(() => showToast('🚀 Đã gửi yêu cầu tạo video! Theo dõi tiến độ ở kệ bên dưới.'));
    const text = 'Lỗi HTTP 402: Số dư <b>không đủ</b> | code=insufficient_balance';
    await s.eval((t) => window.onJobFailed(t), text);
    const toast = () => s.eval(() => {
      const t = document.getElementById('toast');
      return { text: t.textContent, tags: t.children.length, shown: t.classList.contains('show') };
    });
    assert.deepEqual(await toast(), { text, tags: 0, shown: true });
    await s.tick(7999);
    assert.equal((await toast()).shown, true);
    await s.tick(1);
    assert.equal((await toast()).shown, false);
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  test('a finished image is shown in its stage without a tab switch', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    const entry = {
      id: 'vemto_img_20250401_101010', type: 'image', model: 'req/gpt-image-2', size: '1024x1024', mode: 'text_to_image',
      prompt: 'mèo <b>đen</b>', file_path: '/home/u/Videos/Vemto Studio/vemto_img_20250401_101010.png', file_name: 'vemto_img_20250401_101010.png',
      file_size_kb: 321.5, time: '2025-04-01 10:10', image_url: '/image?file=%2Fhome%2Fu%2Fvemto_img_20250401_101010.png',
    };
    await s.eval((e) => window.onImageCompleted(e), entry);
    const got = await stage(s);
    assert.deepEqual([got.image.id, got.image.file, got.image.url, got.image.src, got.image.title.text, got.image.title.tags], [
      entry.id, entry.file_path, entry.image_url, entry.image_url, '🎨 Đang xem: mèo <b>đen</b>', 1,
    ]);
    assert.equal(await s.eval(() => STATE.activeTab), 'video');
    assert.equal(await s.text('toast'), '🎉 Đã tạo ảnh thành công! Đang mở khung tranh...');
    // the gallery lists it from the next poll on
    assert.equal(await s.eval(() => document.querySelectorAll('#galleryView .media-card').length), 0);
    await s.close();
  });
});

describe('outside text in the gallery shows literally', () => {
  test('prompts, ids, models and paths with markup', async () => {
    const evil = '<img src=x onerror="window.__x=1"><b>bold</b>';
    const v = fx.videoEntry(evil, { prompt: evil + ' prompt', model: evil, seconds: '<i>5</i>', file_path: '/tmp/' + evil });
    const i = fx.imageEntry('i' + evil, { prompt: '', size: '<u>1x1</u>', model: evil });
    const s = await openStudio(env, { answers: fx.withHistories([v], [i]) });
    await s.tick(2000);
    const got = await s.eval(() => ({
      tags: [...document.querySelectorAll('#galleryView .card-prompt, #galleryView .card-meta span, #galleryView .status-badge')].map((n) => n.children.length),
      prompts: [...document.querySelectorAll('#galleryView .card-prompt')].map((n) => n.textContent),
      meta: [...document.querySelectorAll('#galleryView .card-meta span')].map((n) => n.textContent),
      title: document.getElementById('videoStageTitle').textContent,
      x: window.__x,
    }));
    assert.deepEqual(got, {
      tags: [0, 0, 0, 0, 0, 0, 0, 0],
      prompts: [evil + ' prompt', 'i' + evil],
      meta: [evil, '<i>5</i>s · 12.5MB', evil, '<u>1x1</u> · 250.5KB'],
      title: '🎬 Đang chiếu: ' + (evil + ' prompt'),
      x: undefined,
    });
    await s.eval(() => revealCurrentVideo());
    await s.tick(0);
    assert.deepEqual((await s.calls('open_output_dir')).map((c) => c.args), [['/tmp/' + evil]]);
    await s.close();
  });
});
