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

describe('start-up runs once, with one poll timer', () => {
  // Each step: at a clock time, put the bridge object in place and/or raise the
  // ready event. startAt: when get_init_state must have been asked.
  const cases = [
    { name: 'bridge and event before the 300 ms timer', steps: [{ at: 100, object: true, event: true }], startAt: 100 },
    { name: 'bridge present at load, event never raised', steps: [], atLoad: true, startAt: 300 },
    { name: 'event raised before the bridge exists, bridge at 150', steps: [{ at: 50, event: true }, { at: 150, object: true }], startAt: 210 },
    { name: 'bridge after 300 ms without event, event later', steps: [{ at: 350, object: true }, { at: 600, event: true }], startAt: 380 },
    { name: 'bridge and event after 300 ms', steps: [{ at: 500, object: true, event: true }], startAt: 500 },
    { name: 'bridge at load and event at 250', steps: [{ at: 250, event: true }], atLoad: true, startAt: 250 },
    { name: 'ready event raised twice', steps: [{ at: 100, object: true, event: true }, { at: 200, event: true }], startAt: 100 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await openStudio(env, { answers: fx.answers(), bridgeAtLoad: !!c.atLoad, started: false });
      let t = 0;
      for (const step of c.steps) {
        await s.tick(step.at - t);
        t = step.at;
        await s.eval(([object, event]) => {
          if (object) window.__installBridge(false);
          if (event) window.__dispatchReady();
        }, [!!step.object, !!step.event]);
      }
      await s.tick(10000 - t);
      const inits = await s.calls('get_init_state');
      assert.equal(inits.length, 1);
      assert.equal(inits[0].at, c.startAt);
      assert.deepEqual(await s.eval(() => window.__clock.intervals()), [2000]);
      const polls = await s.calls('poll_state');
      const expected = [];
      for (let at = c.startAt + 2000; at <= 10000; at += 2000) expected.push(at);
      assert.deepEqual(polls.map((p) => p.at), expected);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('a failed start-up snapshot ends start-up with no poll', async () => {
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: { __reject: 'boom' } }) });
    await s.tick(10000);
    assert.equal((await s.calls('get_init_state')).length, 1);
    assert.equal((await s.calls('poll_state')).length, 0);
    assert.deepEqual(await s.eval(() => window.__clock.intervals()), []);
    await s.close();
  });
});

describe('the saved settings go into the forms', () => {
  test('InitConfig keys map into the fields', async () => {
    const longText = 'https://example.invalid/' + 'x'.repeat(60);
    const record = { name: 'pic.png', url: PNG_DATA_URI, is_file: true };
    const init = fx.initState({
      logo: PNG_DATA_URI,
      config: {
        api_key: 'vt-secret-key',
        out_dir: '/home/u/Phim/Vemto Studio',
        email: 'me@example.invalid',
        prompt: '  giữ nguyên khoảng trắng  ',
        use_images: true,
        images: [record, longText],
        image_prompt: 'một con mèo',
        image_size: '1536x1024',
        model: 'veo-3.1',
        image_model: 'req/gemini-3.0-pro-image',
        opts: { seconds: 30, aspect_ratio: '1:1' },
      },
    });
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: init }) });
    const got = await s.eval(() => ({
      key: document.getElementById('apiKeyInput').value,
      outText: document.getElementById('outDirText').textContent,
      outTitle: document.getElementById('outDirText').title,
      email: document.getElementById('topupEmail').value,
      prompt: document.getElementById('videoPromptInput').value,
      useImages: document.getElementById('useImages').checked,
      imagePrompt: document.getElementById('imagePromptInput').value,
      logo: document.getElementById('brandLogo').getAttribute('src'),
      state: {
        images: STATE.videoImages,
        imageSize: STATE.imageSize,
        video: STATE.selectedVideoModel,
        image: STATE.selectedImageModel,
        seconds: STATE.videoSeconds,
        ratio: STATE.videoAspectRatio,
        version: STATE.modelsVersion,
      },
      videoSelect: document.getElementById('videoModelSelect').value,
      imageSelect: document.getElementById('imageModelSelect').value,
      tiles: document.querySelectorAll('#refGrid .ref-item').length,
    }));
    assert.deepEqual(got, {
      key: 'vt-secret-key',
      outText: '/home/u/Phim/Vemto Studio',
      outTitle: '/home/u/Phim/Vemto Studio',
      email: 'me@example.invalid',
      prompt: '  giữ nguyên khoảng trắng  ',
      useImages: true,
      imagePrompt: 'một con mèo',
      logo: PNG_DATA_URI,
      state: {
        images: [record, { name: longText.slice(0, 36), url: longText }],
        imageSize: '1536x1024',
        video: 'veo-3.1',
        image: 'req/gemini-3.0-pro-image',
        // the saved options are not read: 10 s is not offered by veo-3.1, so its default
        seconds: 8,
        ratio: '16:9',
        version: 1,
      },
      videoSelect: 'veo-3.1',
      imageSelect: 'req/gemini-3.0-pro-image',
      tiles: 2,
    });
    await s.close();
  });

  test('missing keys take the defaults', async () => {
    const init = fx.initState();
    init.config = {};
    delete init.models_version;
    delete init.logo;
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: init }) });
    const got = await s.eval(() => ({
      key: document.getElementById('apiKeyInput').value,
      out: document.getElementById('outDirText').textContent,
      imageSize: STATE.imageSize,
      version: STATE.modelsVersion,
      video: STATE.selectedVideoModel,
      tab: STATE.activeTab,
    }));
    assert.deepEqual(got, { key: '', out: '', imageSize: '1024x1024', version: 1, video: 'vemto/seedance-2.5', tab: 'video' });
    await s.close();
  });

  test('saved tab "image" switches to the image tab and saves it', async () => {
    const init = fx.initState({ config: { active_tab: 'image' } });
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: init }) });
    const saves = await s.calls('save_config');
    assert.deepEqual(saves.map((c) => c.args), [[{ active_tab: 'image' }]]);
    const shown = await s.eval(() =>
      ['videoDirectorScroll', 'imageDirectorScroll', 'imageShowcaseStage'].map((id) => document.getElementById(id).style.display));
    assert.deepEqual(shown, ['none', 'flex', 'flex']);
    await s.close();
  });
});

describe('the poll', () => {
  test('an unchanged models_version leaves both selects alone; a new one rebuilds keeping the choice', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    // the user picks another model; a poll with the same version must not undo it
    await s.eval(() => {
      const sel = document.getElementById('videoModelSelect');
      sel.value = 'seedance-2.0-fast';
      sel.dispatchEvent(new Event('change'));
    });
    const cat = fx.videoModels();
    cat['zz-new-model'] = { ...cat['veo-3.1'], label: 'New' };
    await s.setAnswer('poll_state', fx.pollState({ models_version: 1, video_models: cat }));
    await s.tick(2000);
    assert.equal(await s.eval(() => document.getElementById('videoModelSelect').options.length), 7);
    assert.equal(await s.eval(() => document.getElementById('manualModel').value), 'seedance-2.0-fast');
    await s.setAnswer('poll_state', fx.pollState({ models_version: 2, video_models: cat }));
    await s.tick(2000);
    const got = await s.eval(() => ({
      count: document.getElementById('videoModelSelect').options.length,
      value: document.getElementById('videoModelSelect').value,
      manual: document.getElementById('manualModel').value,
      version: STATE.modelsVersion,
    }));
    assert.deepEqual(got, { count: 8, value: 'seedance-2.0-fast', manual: 'seedance-2.0-fast', version: 2 });
    await s.close();
  });

  test('a catalogue without the chosen model falls back to its first id as received', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    const all = fx.videoModels();
    const cat = { 'veo-3.1': all['veo-3.1'], 'seedance-2.0-fast': all['seedance-2.0-fast'] };
    await s.setAnswer('poll_state', fx.pollState({ models_version: 5, video_models: cat }));
    await s.tick(2000);
    const got = await s.eval(() => ({
      options: [...document.getElementById('videoModelSelect').options].map((o) => o.value),
      chosen: STATE.selectedVideoModel,
    }));
    assert.deepEqual(got, { options: ['seedance-2.0-fast', 'veo-3.1'], chosen: 'veo-3.1' });
    await s.close();
  });

  test('a failing poll is ignored and the next one applies', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await s.setAnswer('poll_state', { __seq: [{ __reject: 'down' }, 'not a record', fx.pollState({ email: 'poll@example.invalid' })] });
    await s.tick(6000);
    assert.equal((await s.calls('poll_state')).length, 3);
    assert.equal(await s.value('topupEmail'), 'poll@example.invalid');
    assert.deepEqual(await s.errors(), []);
    await s.close();
  });

  test('the e-mail from a poll never overwrites what the field holds', async () => {
    const init = fx.initState({ config: { email: 'typed@example.invalid' } });
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: init, poll_state: fx.pollState({ email: 'other@example.invalid' }) }) });
    await s.tick(2000);
    assert.equal(await s.value('topupEmail'), 'typed@example.invalid');
    await s.close();
  });

  test('answers of polls that overlap are each applied, the last to arrive wins', async () => {
    const s = await openStudio(env, { answers: fx.answers({ poll_state: { __hold: true } }) });
    await s.tick(4000);
    assert.equal((await s.calls('poll_state')).length, 2);
    // the older poll's answer arrives last
    await s.settle('poll_state', fx.pollState({ video_history: [{ id: 'newer-call' }] }), false, -1);
    await s.tick(0);
    assert.deepEqual(await s.eval(() => STATE.videoHistory), [{ id: 'newer-call' }]);
    await s.settle('poll_state', fx.pollState({ video_history: [{ id: 'older-call' }] }));
    await s.tick(0);
    assert.deepEqual(await s.eval(() => STATE.videoHistory), [{ id: 'older-call' }]);
    await s.close();
  });
});
