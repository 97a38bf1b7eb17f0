// The studio page with 10,000 gallery entries in headless Chromium: time from a
// poll's answer to the painted frame, for a poll whose lists did not change and for
// one with a single changed entry, beside two references measured the same way (a
// frame without any poll, a full rebuild of the gallery), and the DOM mutations
// each poll makes. The answers reach the page as the studio's bridge hands them over.
//
// Usage: STUDIO_PAGE_HTML=<built studio.html> node page_gallery_bench.mjs [runs]
import { launchBrowser, startServer } from '../../tests/page/harness.mjs';

const VIDEOS = 6000;
const IMAGES = 4000;
const RUNS = Math.max(5, Math.min(200, Number(process.argv[2]) || 40));

const pad = (n) => String(n).padStart(2, '0');
// Spread over a few years, minute by minute, with repeats so that equal times occur.
const when = (i) => {
  const t = new Date(Date.UTC(2023, 0, 1) + Math.floor(i / 2) * 37 * 60000);
  return t.getUTCFullYear() + '-' + pad(t.getUTCMonth() + 1) + '-' + pad(t.getUTCDate()) + ' ' + pad(t.getUTCHours()) + ':' + pad(t.getUTCMinutes());
};

function histories() {
  const videos = [];
  for (let i = 0; i < VIDEOS; i++) {
    const kind = i % 10;
    const file = kind < 7;
    videos.push({
      id: 'task_' + i.toString(36).padStart(8, '0'), type: 'video', model: 'vemto/seedance-2.5', seconds: '10',
      aspect_ratio: '16:9', status: file ? 'completed' : kind === 7 ? 'failed' : 'processing',
      progress: file ? 100 : (i * 7) % 100, time: when(VIDEOS - i),
      prompt: 'Cảnh quay số ' + i + ': thành phố về đêm, ánh đèn neon phản chiếu trên mặt đường ướt mưa',
      has_file: file, file_path: file ? '/home/u/Videos/Vemto Studio/task_' + i + '.mp4' : '',
      video_url: file ? 'http://127.0.0.1/video?file=%2Fhome%2Fu%2Ftask_' + i + '.mp4' : '',
      file_size_mb: file ? 10 + (i % 90) / 10 : 0, tracking: !file && kind !== 7,
    });
  }
  const images = [];
  for (let i = 0; i < IMAGES; i++) {
    images.push({
      id: 'vemto_img_' + i, type: 'image', model: 'req/gpt-image-2', size: '1024x1024', mode: 'text_to_image',
      prompt: 'Chân dung cô gái áo dài trắng bên hồ sen, ánh sáng buổi sớm, số ' + i,
      file_path: '/home/u/Videos/Vemto Studio/vemto_img_' + i + '.png', file_name: 'vemto_img_' + i + '.png',
      file_size_kb: 200 + (i % 500), time: when(IMAGES - i), image_url: '/image?file=%2Fimg' + i + '.png', has_file: true,
    });
  }
  return { videos, images };
}

// Runs in the page before its script: a stand-in bridge whose poll answers come
// from window.__answer, and no poll timer of its own (the bench starts each poll).
function standIn(init) {
  const realSetInterval = window.setInterval.bind(window);
  window.setInterval = (fn, ms, ...args) => (ms === 2000 ? 0 : realSetInterval(fn, ms, ...args));
  window.__answer = null;
  window.__answeredAt = 0;
  const answer = (v) => Promise.resolve(v);
  const api = new Proxy({}, {
    get(_, op) {
      if (op === 'get_init_state') return () => answer(init);
      if (op === 'poll_state') {
        return () => {
          window.__answeredAt = performance.now();
          return answer(window.__answer);
        };
      }
      return () => answer({ ok: true });
    },
  });
  window.studio = { api, ready: true };
}

// In the page, before a measured poll: its answer as the studio's bridge hands it over.
// The bridge keeps the lists of the last answer and puts back each one the studio left
// out as unchanged, so an unchanged poll brings the very lists the page already holds
// and only the small records parsed anew; a changed list arrives whole, parsed afresh.
function preparePoll([mode, entryIndex, progress]) {
  const held = window.__held;
  const answer = JSON.parse(JSON.stringify(window.__small));
  for (const key of ['video_history', 'image_history', 'logs']) {
    answer[key] = held && mode !== 'settle' ? held[key] : structuredClone(window.__base[key]);
  }
  if (mode === 'one' || mode === 'full') answer.video_history = structuredClone(window.__base.video_history);
  if (mode === 'full') answer.image_history = structuredClone(window.__base.image_history);
  if (mode === 'one') answer.video_history[entryIndex].progress = progress;
  window.__answer = answer;
  window.__held = { video_history: answer.video_history, image_history: answer.image_history, logs: answer.logs };
  window.__card = mode === 'one'
    ? [...document.querySelectorAll('#galleryView .media-card')].find((c) => c.querySelector('.card-prompt').textContent === answer.video_history[entryIndex].prompt)
    : null;
  // The garbage made here (a changed list is a fresh copy of 10,000 entries) is collected
  // now, not at random inside the measured frame, where it would count as the poll's.
  gc();
}

// In the page: one poll started at the top of a frame; the message posted there
// runs only after that frame's style, layout and paint.
function pagePoll([mode]) {
  return new Promise((resolve) => {
    const answer = window.__answer;
    let records = 0;
    let outside = 0;
    const card = window.__card;
    const observer = new MutationObserver((list) => {
      for (const r of list) {
        records++;
        if (card && !card.contains(r.target)) outside++;
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      let scriptDone = 0;
      channel.port1.onmessage = () => {
        const painted = performance.now();
        for (const r of observer.takeRecords()) {
          records++;
          if (card && !card.contains(r.target)) outside++;
        }
        observer.disconnect();
        resolve({ ms: painted - window.__answeredAt, script: scriptDone - window.__answeredAt, records, outside });
      };
      channel.port2.postMessage(0);
      if (mode === 'idle') {
        // the same frame with no poll at all: what the machine's frame costs alone
        window.__answeredAt = performance.now();
        scriptDone = window.__answeredAt;
      } else if (mode === 'full') {
        // what a redraw from nothing costs: every card built and laid out again
        window.__answeredAt = performance.now();
        STATE.videoHistory = answer.video_history;
        STATE.imageHistory = answer.image_history;
        gallery.cards.clear();
        gallery.filter = null;
        document.getElementById('galleryView').textContent = '';
        renderUnifiedGallery();
        scriptDone = performance.now();
      } else {
        pollBackend().then(() => {
          scriptDone = performance.now();
        });
      }
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};
const f = (x) => x.toFixed(2);

async function main() {
  const { videos, images } = histories();
  const server = await startServer();
  const browser = await launchBrowser(['--js-flags=--expose-gc']);
  try {
    const page = await browser.context.newPage();
    const init = {
      models_version: 1, video_models: {}, image_models: {}, config: {}, video_history: videos, image_history: images,
      logs: Array.from({ length: 120 }, (_, i) => ({ time: '2025-01-01 10:' + pad(i % 60) + ':00', msg: 'Dòng nhật ký ' + i, level: ['info', 'success', 'warn', 'error'][i % 4] })),
    };
    await page.addInitScript(standIn, init);
    const loadStart = Date.now();
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => document.querySelectorAll('#galleryView .media-card').length > 0, null, { timeout: 120000 });
    const firstRender = Date.now() - loadStart;
    await page.evaluate(([base, small]) => {
      window.__base = base;
      window.__small = small;
      window.__held = null;
    }, [
      { video_history: videos, image_history: images, logs: init.logs },
      { wallet: null, update_info: null, update_download: null, has_session: false, email: '', models_version: 1, video_models: {}, image_models: {} },
    ]);
    const running = videos.findIndex((v, i) => i > 100 && v.status === 'processing');
    const measured = async (mode, entryIndex = 0, progress = 0) => {
      await page.evaluate(preparePoll, [mode, entryIndex, progress]);
      return page.evaluate(pagePoll, [mode]);
    };

    const runs = { full: [], idle: [], unchanged: [], one: [] };
    // the first polls settle the page (fresh lists replace the start-up ones, then stay)
    await measured('settle');
    for (let i = 0; i < 2; i++) await measured('unchanged');
    for (let i = 0; i < RUNS; i++) {
      runs.idle.push(await measured('idle'));
      runs.unchanged.push(await measured('unchanged'));
      runs.one.push(await measured('one', running, 1 + (i % 98)));
      await measured('unchanged');
      if (i % 4 === 0) runs.full.push(await measured('full'));
    }
    const cards = await page.evaluate(() => document.querySelectorAll('#galleryView .media-card').length);
    const thumbsLoaded = server.requests.filter((u) => u.startsWith('/image?')).length;
    const full = median(runs.full.map((r) => r.ms));
    const idle = median(runs.idle.map((r) => r.ms));
    const line = (name, rs, goal) => {
      const ms = rs.map((r) => r.ms);
      return name + ': median ' + f(median(ms)) + ' ms, p95 ' + f(p95(ms)) + ' ms (goal under ' + goal + ' ms); ' +
        f(median(ms) - idle) + ' ms over a frame without a poll; script median ' + f(median(rs.map((r) => r.script))) + ' ms; ' +
        f(median(ms) / full) + 'x a full rebuild';
    };
    console.log('page_gallery: ' + videos.length + ' videos + ' + images.length + ' images, ' + cards + ' cards, ' + RUNS + ' runs, Chromium headless 1340x900');
    console.log('page_gallery first render at load (page load to first cards): ' + firstRender + ' ms; thumbnails fetched: ' + thumbsLoaded + ' of ' + images.length + ' (lazy)');
    console.log('page_gallery full rebuild (reference): median ' + f(full) + ' ms, p95 ' + f(p95(runs.full.map((r) => r.ms))) + ' ms');
    console.log('page_gallery frame without a poll (reference): median ' + f(median(runs.idle.map((r) => r.ms))) + ' ms, p95 ' + f(p95(runs.idle.map((r) => r.ms))) + ' ms');
    console.log('page_gallery ' + line('unchanged poll', runs.unchanged, 5));
    console.log('page_gallery ' + line('one entry changed', runs.one, 20));
    console.log('page_gallery DOM mutations: unchanged poll max ' + Math.max(...runs.unchanged.map((r) => r.records)) +
      ' (goal 0); one entry changed median ' + median(runs.one.map((r) => r.records)) + ', outside its card max ' + Math.max(...runs.one.map((r) => r.outside)));
    const unchangedMs = median(runs.unchanged.map((r) => r.ms));
    const oneMs = median(runs.one.map((r) => r.ms));
    figure('page_gallery: unchanged poll', f(unchangedMs) + ' ms', '-', '-', '< 5 ms', unchangedMs < 5);
    figure('page_gallery: one entry changed', f(oneMs) + ' ms', '-', '-', '< 20 ms', oneMs < 20);
    const mutations = Math.max(...runs.unchanged.map((r) => r.records));
    figure('page_gallery: DOM mutations of an unchanged poll', String(mutations), '-', '-', '= 0', mutations === 0);
  } finally {
    await browser.close();
    await server.close();
  }
}

// One line of the bench table (see bench/figure.h): name, ours, reference, ratio, goal, met.
function figure(name, ours, reference, ratio, goal, met) {
  console.log(['FIGURE', name, ours, reference, ratio, goal, met ? 'yes' : 'no'].join('\t'));
}

main().catch((e) => {
  console.error('page_gallery: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
