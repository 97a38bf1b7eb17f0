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

// Texts that run script or add elements when parsed as markup anywhere.
const EVIL = [
  '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
  '"><script>window.__pwned=1</script>',
  "' onmouseover='window.__pwned=1' x='",
  '<svg onload="window.__pwned=1"></svg>\\u003c\\',
];
const evil = (i) => EVIL[i % EVIL.length];
const ODD_ID = 'odd/"quoted" \\back\\slash\' <b>id</b>';

function hostileInit() {
  const video = fx.videoModels();
  video[ODD_ID] = { ...video['veo-3.1'], label: evil(0), badge: evil(1), ref_note: evil(2), ratios: [evil(3), '16:9'] };
  const image = fx.imageModels();
  image['req/gpt-image-2'] = { ...image['req/gpt-image-2'], label: evil(1), desc: evil(0), badge: evil(2) };
  const history = [0, 1, 2, 3].map((i) => ({
    id: 'job"' + i + '\\\'<x>', type: 'video', model: evil(i + 1), seconds: '5', aspect_ratio: '16:9',
    status: evil(i), progress: 10, time: '2025-01-0' + (i + 1) + ' 10:00', prompt: evil(i), has_file: i === 0,
    file_path: 'C:\\Users\\"me"\\it\'s <x>.mp4', video_url: '/video?file=a%22b', file_size_mb: 1.5, tracking: false,
  }));
  const images = [0, 1].map((i) => ({
    id: 'img"' + i + '\\', type: 'image', model: evil(i), size: evil(i + 1), mode: 'text_to_image', prompt: evil(i + 2),
    file_path: '/tmp/"x"\\' + i + '.png', file_name: evil(i), file_size_kb: 2.5, time: '2025-01-0' + (i + 1) + ' 11:00',
    image_url: '/image?file=%22' + i, has_file: true,
  }));
  const logs = [0, 1, 2, 3].map((i) => ({ time: evil(i + 3), msg: evil(i), level: evil(i + 1) }));
  return fx.initState({
    video_models: video,
    image_models: image,
    default_video_model: ODD_ID,
    config: {
      model: ODD_ID, prompt: evil(0), out_dir: evil(1), email: evil(2), image_prompt: evil(3),
      images: [evil(0), { name: evil(1), url: PNG_DATA_URI + '#"\\\'', is_file: true }], use_images: true,
    },
    video_history: history,
    image_history: images,
    logs,
    wallet: { available: 5, balance: 5, spent: 1, email: evil(0), updated: evil(1), error: evil(2) },
    update_info: { available: true, forced: true, current_version: evil(0), latest_version: evil(1), title: evil(2), changelog: EVIL, downloads: {}, pub_date: evil(3) },
    update_download: { status: 'error', percent: 1, downloaded_mb: 0, total_mb: 0, speed_mb: 0, error: evil(0) },
  });
}

async function injected(s) {
  return s.eval(() => ({
    pwned: window.__pwned || 0,
    scripts: document.scripts.length,
    svg: document.querySelectorAll('svg').length,
    xImages: [...document.images].filter((i) => i.getAttribute('src') === 'x').length,
    handlers: [...document.querySelectorAll('*')].filter((n) => [...n.attributes].some((a) => /^on(error|load|mouseover)$/i.test(a.name))).length,
    bTags: [...document.querySelectorAll('b')].filter((b) => b.textContent === 'id').length,
  }));
}

describe('outside text shows as text and runs nothing', () => {
  test('catalogue, settings, histories, logs, wallet and update records full of markup', async () => {
    const init = hostileInit();
    const poll = fx.pollState({
      video_models: init.video_models, image_models: init.image_models, models_version: 2,
      video_history: init.video_history, image_history: init.image_history, logs: init.logs,
      wallet: init.wallet, update_info: init.update_info, update_download: init.update_download, email: evil(3),
    });
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: init, poll_state: poll }) });
    await s.tick(4000);
    // hover and click over everything the page drew, as a user would
    await s.eval(() => {
      for (const n of document.querySelectorAll('#refGrid *, #videoRatioPills *, #galleryView *, #logsView *, #updateChangelogBox *')) {
        n.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      }
    });
    await s.tick(100);
    assert.deepEqual(await injected(s), { pwned: 0, scripts: 1, svg: 0, xImages: 0, handlers: 0, bTags: 0 });
    const shown = await s.eval((odd) => ({
      option: [...document.getElementById('videoModelSelect').options].find((o) => o.value === odd)?.textContent,
      badge: document.getElementById('videoModelBadge').textContent,
      note: document.getElementById('videoRefNote').textContent,
      ratio: document.querySelector('#videoRatioPills .pill').textContent,
      out: document.getElementById('outDirText').textContent,
      prompt: document.getElementById('videoPromptInput').value,
      refTitles: [...document.querySelectorAll('#refGrid img')].map((i) => i.title),
      imageOption: document.getElementById('imageModelSelect').options[0].textContent,
    }), ODD_ID);
    assert.deepEqual(shown, {
      option: EVIL[0] + ' (' + ODD_ID + ')',
      badge: EVIL[1],
      note: 'Yêu cầu model: ' + EVIL[2],
      ratio: EVIL[3],
      out: EVIL[1],
      prompt: EVIL[0],
      refTitles: [EVIL[0].slice(0, 36), EVIL[1]],
      imageOption: EVIL[1] + ' (req/gpt-image-2)',
    });
    assert.ok(!env.server.requests.some((u) => u === '/x' || u.startsWith('/x?')), 'no request for the injected image');
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  test('a toast shows its message as text', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.eval((m) => showToast(m), EVIL[0]);
    assert.equal(await s.text('toast'), EVIL[0]);
    assert.equal(await s.eval(() => document.querySelectorAll('#toast *').length), 0);
    await s.close();
  });

  test('class names from outside words keep only lower-case letters, digits, "-" and "_"', async () => {
    const cases = [
      ['completed', 'completed'], ['PROCESSING', 'processing'], ['in_progress', 'in_progress'],
      ['"><img src=x>', 'imgsrcx'], ['st ok', 'stok'], ['warn-ing', 'warn-ing'], ['', ''], [null, ''],
      ['Đã xong', 'xong'], [42, '42'],
    ];
    const s = await openStudio(env, { answers: fx.answers() });
    const got = await s.eval((words) => words.map((w) => cleanToken(w)), cases.map(([w]) => w));
    assert.deepEqual(got, cases.map(([, want]) => want));
    await s.close();
  });
});

describe('ids, paths and addresses reach the bridge exactly as received', () => {
  test('a model id and references with quotes and backslashes', async () => {
    const refs = [
      { name: 'it\'s "a" \\ ref', url: PNG_DATA_URI + '#\'"\\', is_file: true },
      { name: 'C:\\Users\\me\\"pic".png', url: '/image?file=C%3A%5C%22x%22' },
    ];
    const init = hostileInit();
    init.config.images = refs;
    const s = await openStudio(env, {
      answers: fx.answers({ get_init_state: init, preview_video_payload: { ok: true, json: '{}', size_mb: 0 }, submit_video: { ok: true } }),
    });
    assert.equal(await s.eval(() => STATE.selectedVideoModel), ODD_ID);
    assert.equal(await s.eval(() => document.getElementById('manualModel').value), ODD_ID);
    await s.click('#btnCreateVideo');
    await s.tick(0);
    for (const op of ['preview_video_payload', 'submit_video']) {
      const [call] = await s.calls(op);
      assert.equal(call.args[0].model, ODD_ID);
      assert.deepEqual(call.args[0].images, refs);
    }
    await s.close();
  });
});

describe('the page loads nothing from outside its own address', () => {
  test('start-up, polls and the video form ask only loopback and data:', async () => {
    const page = env.browser.context;
    const seen = [];
    const listener = (req) => seen.push(req.url());
    page.on('request', listener);
    await page.route((url) => !url.href.startsWith(env.server.origin), (route) => route.abort());
    const init = fx.initState({
      logo: PNG_DATA_URI,
      config: { images: [{ name: 'p', url: PNG_DATA_URI, is_file: true }, { name: 'g', url: env.server.origin + '/image?file=%2Ftmp%2Fa.png' }] },
      video_history: [{ id: 'v1', has_file: true, video_url: env.server.origin + '/video?file=%2Ftmp%2Fv1.mp4', prompt: 'p', time: '2025-01-01 10:00' }],
      image_history: [{ id: 'i1', has_file: true, image_url: env.server.origin + '/image?file=%2Ftmp%2Fi1.png', prompt: 'p', time: '2025-01-01 10:00' }],
    });
    const s = await openStudio(env, {
      answers: fx.answers({ get_init_state: init, preview_video_payload: { ok: true, json: '{}', size_mb: 0 }, submit_video: { ok: true } }),
    });
    await s.tick(4000);
    await s.click('#tabNavImage');
    await s.click('#tabNavVideo');
    await s.click('button[onclick="showVideoJsonModal()"]');
    await s.click('#btnCreateVideo');
    await s.tick(3000);
    await s.page.waitForLoadState('networkidle');
    page.off('request', listener);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    const outside = seen.filter((u) => !u.startsWith(env.server.origin + '/') && !u.startsWith('data:'));
    assert.deepEqual(outside, []);
    assert.ok(seen.includes(env.server.origin + '/'));
    // the style sheet and script are inside the document: no further page files
    const ownFiles = seen.filter((u) => u.startsWith(env.server.origin + '/') && !/\/(image|thumb|video)\?/.test(u));
    assert.deepEqual(ownFiles, [env.server.origin + '/']);
    await s.close();
  });

  test('the document forbids outside fonts, scripts, frames and media', async () => {
    const s = await openStudio(env, { answers: fx.answers(), started: false });
    const csp = await s.eval(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content || '');
    for (const part of ["script-src 'unsafe-inline'", "font-src 'none'", "frame-src 'none'", "media-src 'self' data: blob:", "connect-src 'self'", "object-src 'none'"]) {
      assert.ok(csp.includes(part), part);
    }
    assert.equal(await s.eval(() => document.querySelectorAll('link, script[src], iframe').length), 0);
    await s.close();
  });
});
