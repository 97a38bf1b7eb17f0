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

function pick(cat, ids) {
  const out = {};
  for (const id of ids) out[id] = cat[id];
  return out;
}

async function selectState(s) {
  return s.eval(() => ({
    video: [...document.getElementById('videoModelSelect').options].map((o) => [o.value, o.textContent]),
    manual: [...document.getElementById('manualModel').options].map((o) => o.value),
    image: [...document.getElementById('imageModelSelect').options].map((o) => o.value),
    chosenVideo: STATE.selectedVideoModel,
    shownVideo: document.getElementById('videoModelSelect').value,
    chosenImage: STATE.selectedImageModel,
  }));
}

describe('model lists', () => {
  test('priority ids first, then the rest in text order; labels with the id', async () => {
    const v = fx.videoModels();
    // the backend's order differs from the page's
    const cat = pick(v, ['veo-3.1', 'google-omni-flash', 'seedance-2.0-fast', 'seedance-2.5-30s',
      'seedance-2.5', 'seedance-2.5-10s', 'vemto/seedance-2.5']);
    cat['Alpha-model'] = { ...v['veo-3.1'] };
    delete cat['Alpha-model'].label;
    const img = fx.imageModels();
    const imageCat = { 'z-image': { ...img['req/gpt-image-2'], label: 'Z' }, 'grok-image-2.0': { ...img['req/gpt-image-2'], label: 'Grok' }, ...img };
    const init = fx.initState({ video_models: cat, image_models: imageCat });
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: init }) });
    const got = await selectState(s);
    assert.deepEqual(got.video, [
      ['vemto/seedance-2.5', 'Vemto Seedance 2.5 Pro (vemto/seedance-2.5)'],
      ['seedance-2.5', 'Seedance 2.5 Tiêu chuẩn (seedance-2.5)'],
      ['seedance-2.0-fast', 'Seedance 2.0 Fast (seedance-2.0-fast)'],
      ['Alpha-model', 'Alpha-model (Alpha-model)'],
      ['google-omni-flash', 'Google Omni Flash (google-omni-flash)'],
      ['seedance-2.5-10s', 'Seedance 2.5 (Cố định 10s) (seedance-2.5-10s)'],
      ['seedance-2.5-30s', 'Seedance 2.5 (Cố định 30s) (seedance-2.5-30s)'],
      ['veo-3.1', 'Google Veo 3.1 (veo-3.1)'],
    ]);
    assert.deepEqual(got.manual, got.video.map(([id]) => id));
    assert.deepEqual(got.image, ['req/gpt-image-2', 'req/gemini-3.0-pro-image', 'grok-image-2.0', 'z-image']);
    await s.close();
  });

  // preferred model at start-up: the config's model, else the default model id.
  const cases = [
    { name: 'saved model in the catalogue', ids: null, model: 'veo-3.1', def: 'vemto/seedance-2.5', want: 'veo-3.1' },
    { name: 'empty saved model takes the default id', ids: null, model: '', def: 'seedance-2.5', want: 'seedance-2.5' },
    { name: 'saved model missing, page choice listed', ids: null, model: 'gone', def: 'gone-too', want: 'vemto/seedance-2.5' },
    { name: 'saved model and page choice missing: first id as received', ids: ['veo-3.1', 'google-omni-flash', 'seedance-2.5'], model: 'gone', def: '', want: 'veo-3.1' },
  ];
  for (const c of cases) {
    test('fallback: ' + c.name, async () => {
      const all = fx.videoModels();
      const cat = c.ids ? pick(all, c.ids) : all;
      const init = fx.initState({ video_models: cat, default_video_model: c.def, config: { model: c.model } });
      const s = await openStudio(env, { answers: fx.answers({ get_init_state: init }) });
      const got = await selectState(s);
      assert.equal(got.chosenVideo, c.want);
      assert.equal(got.shownVideo, c.want);
      await s.close();
    });
  }

  test('an empty or missing catalogue leaves the lists as they are', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.eval(() => updateModelsFromData({}, null));
    const got = await selectState(s);
    assert.equal(got.video.length, 7);
    assert.equal(got.image.length, 2);
    await s.close();
  });
});

describe('catalogue refresh', () => {
  const refreshed = () => {
    const v = fx.videoModels();
    v['new-model'] = { ...v['veo-3.1'], label: 'Mới' };
    return v;
  };
  const cases = [
    { name: 'ok with a version', answer: () => ({ ok: true, version: 7, video_models: refreshed(), image_models: fx.imageModels() }), toast: '✅ Đã cập nhật bảng giá & model mới nhất!', version: 7, count: 8 },
    { name: 'ok without a version', answer: () => ({ ok: true, video_models: refreshed(), image_models: fx.imageModels() }), toast: '✅ Đã cập nhật bảng giá & model mới nhất!', version: 4, count: 8 },
    { name: 'refused', answer: () => ({ ok: false, error: 'x' }), toast: 'Không thể tải bảng giá từ máy chủ', version: 3, count: 7 },
    { name: 'no answer', answer: () => null, toast: 'Không thể tải bảng giá từ máy chủ', version: 3, count: 7 },
    { name: 'failed call', answer: () => 'mất kết nối', reject: true, toast: 'Lỗi đồng bộ model: mất kết nối', version: 3, count: 7 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const init = fx.initState({ models_version: 3 });
      const s = await openStudio(env, { answers: fx.answers({ get_init_state: init, poll_state: fx.pollState({ models_version: 3 }), refresh_media_models: { __hold: true } }) });
      await s.eval(() => {
        const sel = document.getElementById('videoModelSelect');
        sel.value = 'seedance-2.5';
        sel.dispatchEvent(new Event('change'));
        syncModelsNow();
      });
      assert.equal(await s.text('toast'), '🔄 Đang cập nhật model & bảng giá từ máy chủ...');
      await s.settle('refresh_media_models', c.answer(), !!c.reject);
      await s.tick(0);
      const got = await s.eval(() => ({
        toast: document.getElementById('toast').textContent,
        shown: document.getElementById('toast').classList.contains('show'),
        version: STATE.modelsVersion,
        count: document.getElementById('videoModelSelect').options.length,
        chosen: STATE.selectedVideoModel,
      }));
      assert.deepEqual(got, { toast: c.toast, shown: true, version: c.version, count: c.count, chosen: 'seedance-2.5' });
      await s.close();
    });
  }

  test('after a refresh with a version the next poll does not rebuild the lists', async () => {
    const v = fx.videoModels();
    const s = await openStudio(env, {
      answers: fx.answers({
        refresh_media_models: { ok: true, version: 2, video_models: v, image_models: fx.imageModels() },
        poll_state: fx.pollState({ models_version: 2, video_models: { only: v['veo-3.1'] } }),
      }),
    });
    await s.eval(() => syncModelsNow());
    await s.tick(2000);
    assert.equal((await s.calls('poll_state')).length, 1);
    assert.equal((await selectState(s)).video.length, 7);
    await s.close();
  });

  test('the toast hides after 3200 ms and a newer toast restarts the time', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.eval(() => showToast('một'));
    await s.tick(3000);
    await s.eval(() => showToast('hai'));
    await s.tick(3000);
    assert.equal(await s.eval(() => document.getElementById('toast').className), 'toast show');
    assert.equal(await s.text('toast'), 'hai');
    await s.tick(200);
    assert.equal(await s.eval(() => document.getElementById('toast').className), 'toast');
    await s.eval(() => showToast('ba', 500));
    await s.tick(499);
    assert.equal(await s.eval(() => document.getElementById('toast').className), 'toast show');
    await s.tick(1);
    assert.equal(await s.eval(() => document.getElementById('toast').className), 'toast');
    await s.close();
  });
});

describe('tab switch', () => {
  test('every switch saves the tab, also a switch to the shown tab', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    for (const sel of ['#tabNavImage', '#tabNavImage', '#tabNavVideo', '#tabNavVideo', '#tabNavImage']) {
      await s.click(sel);
    }
    const saves = await s.calls('save_config');
    assert.deepEqual(saves.map((c) => c.args), [
      [{ active_tab: 'image' }], [{ active_tab: 'image' }], [{ active_tab: 'video' }],
      [{ active_tab: 'video' }], [{ active_tab: 'image' }],
    ]);
    const got = await s.eval(() => ({
      tab: STATE.activeTab,
      video: document.getElementById('tabNavVideo').className,
      image: document.getElementById('tabNavImage').className,
      display: ['videoDirectorScroll', 'videoFooter', 'videoTheaterStage', 'imageDirectorScroll', 'imageFooter', 'imageShowcaseStage']
        .map((id) => document.getElementById(id).style.display),
    }));
    assert.deepEqual(got, {
      tab: 'image',
      video: 'mode-tab tab-video',
      image: 'mode-tab tab-image active',
      display: ['none', 'none', 'none', 'flex', 'flex', 'flex'],
    });
    await s.close();
  });

  test('a switch before the bridge exists fails silently', async () => {
    const s = await openStudio(env, { answers: fx.answers(), bridgeAtLoad: false, started: false });
    await s.click('#tabNavImage');
    await s.tick(100);
    assert.equal(await s.eval(() => STATE.activeTab), 'image');
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });
});
