import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openStudio, setup, PNG_DATA_URI } from './harness.mjs';
import * as fx from './fixtures.mjs';

let env;
let shared;
before(async () => {
  env = await setup();
  shared = await openStudio(env, { answers: fx.answers() });
});
after(async () => {
  await env.teardown();
});

// Chooses through the controls as a user does.
async function chooseModel(s, id) {
  await s.eval((m) => {
    const sel = document.getElementById('videoModelSelect');
    sel.value = m;
    sel.dispatchEvent(new Event('change'));
  }, id);
}

async function clickPill(s, rowId, text) {
  await s.eval(([row, t]) => {
    const pill = [...document.querySelectorAll('#' + row + ' .pill')].find((p) => p.textContent === t || p.textContent.startsWith(t + ' ') || p.textContent === t);
    if (!pill) throw new Error('no pill ' + t + ' in ' + row);
    pill.click();
  }, [rowId, text]);
}

describe('money text', () => {
  const cases = [
    [10750, '10.750đ'], [1000, '1.000đ'], [1234.5, '1.235đ'], [0, '0đ'], [0.5, '1đ'],
    [2.5, '3đ'], [999.49, '999đ'], [999999.5, '1.000.000đ'], [-1234.5, '-1.234đ'],
    [-0.4, '0đ'], [123456789, '123.456.789đ'], [null, '—'], [undefined, '—'],
    ['1000', '—'], ['abc', '—'], [NaN, '—'], [true, '—'], [{}, '—'],
  ];
  test('fmtVnd rounds halves upwards and groups thousands with "."', async () => {
    const got = await shared.eval((values) => values.map((v) => fmtVnd(v === '__undef' ? undefined : v === '__nan' ? NaN : v)),
      cases.map(([v]) => (v === undefined ? '__undef' : Number.isNaN(v) ? '__nan' : v)));
    assert.deepEqual(got, cases.map(([, want]) => want));
  });
  test('fmtVnd with no argument', async () => {
    assert.equal(await shared.eval(() => fmtVnd()), '—');
  });
});

describe('price estimate', () => {
  const withMultiplier = (m) => {
    const cat = fx.videoModels();
    cat['seedance-2.0-fast'].res_multipliers = { '1080p': m };
    cat['seedance-2.0-fast'].res = ['720p', '1080p'];
    cat['veo-3.1'].res_multipliers = { '1080p': m };
    return cat;
  };
  // hd: tick "Gửi kèm API" and choose 1080p (where the model offers it).
  const cases = [
    { model: 'vemto/seedance-2.5', sec: '10s', want: '≈ 10.750đ / video (10s)' },
    { model: 'vemto/seedance-2.5', sec: '10s', hd: true, want: '≈ 21.500đ / video (10s - 1080p)' },
    { model: 'vemto/seedance-2.5', sec: '5s', hd: true, want: '≈ 14.000đ / video (5s - 1080p)' },
    { model: 'vemto/seedance-2.5', sec: '30s', want: '≈ 23.250đ / video (30s)' },
    { model: 'seedance-2.5', sec: '25s', want: '≈ 13.950đ / video (25s)' },
    { model: 'seedance-2.5-10s', want: '≈ 30.000đ / video (10s)' },
    { model: 'seedance-2.0-fast', sec: '5s', hd: true, cat: withMultiplier(1.5), want: '≈ 4.950đ / video (5s - 1080p)' },
    { model: 'seedance-2.0-fast', sec: '5s', hd: true, cat: withMultiplier(0), want: '≈ 3.300đ / video (5s - 1080p)' },
    { model: 'veo-3.1', sec: '8s', want: '≈ 2.500đ / video (8s)' },
    // veo offers no resolution: the ticked box and 1080p stay from the previous model
    { model: 'veo-3.1', sec: '8s', hdBefore: true, want: '≈ 2.500đ / video (8s - 1080p)' },
    { model: 'veo-3.1', sec: '8s', hdBefore: true, cat: withMultiplier(3), want: '≈ 7.500đ / video (8s - 1080p)' },
  ];
  for (const c of cases) {
    test(`${c.model} ${c.sec || ''}${c.hd || c.hdBefore ? ' 1080p' : ''}${c.cat ? ' with multiplier' : ''}`, async () => {
      const init = c.cat ? fx.initState({ video_models: c.cat }) : fx.initState();
      const s = c.cat ? await openStudio(env, { answers: fx.answers({ get_init_state: init }) }) : shared;
      await chooseModel(s, 'vemto/seedance-2.5');
      await s.eval(() => { document.getElementById('videoResOn').checked = false; STATE.videoResolution = '720p'; STATE.videoSeconds = 10; onVideoModelChange(); });
      if (c.hdBefore) await clickPill(s, 'videoResPills', '1080p');
      await chooseModel(s, c.model);
      if (c.sec) await clickPill(s, 'videoSecPills', c.sec);
      if (c.hd) await clickPill(s, 'videoResPills', '1080p');
      assert.equal(await s.text('videoPriceDisplay'), c.want);
      if (s !== shared) await s.close();
    });
  }

  test('a record without prices shows "—"; the form stays usable', async () => {
    const cat = fx.videoModels();
    cat['veo-3.1'].prices = {};
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ video_models: cat }) }) });
    await chooseModel(s, 'veo-3.1');
    assert.equal(await s.text('videoPriceDisplay'), '—');
    await chooseModel(s, 'seedance-2.5');
    assert.equal(await s.text('videoPriceDisplay'), '≈ 4.200đ / video (5s)');
    await s.close();
  });

  test('a price missing for the duration falls back to the default duration', async () => {
    const cat = fx.videoModels();
    delete cat['seedance-2.5'].prices['15'];
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ video_models: cat }) }) });
    await chooseModel(s, 'seedance-2.5');
    await clickPill(s, 'videoSecPills', '15s');
    assert.equal(await s.text('videoPriceDisplay'), '≈ 4.200đ / video (15s)');
    await s.close();
  });
});

describe('redraw for the chosen model', () => {
  test('pills, specs, notes and option rows follow the record', async () => {
    const s = shared;
    await chooseModel(s, 'vemto/seedance-2.5');
    await s.eval(() => { STATE.videoSeconds = 10; onVideoModelChange(); });
    const got = await s.eval(() => ({
      badge: document.getElementById('videoModelBadge').textContent,
      specs: document.getElementById('videoModelSpecs').textContent,
      note: document.getElementById('videoRefNote').textContent,
      secs: [...document.querySelectorAll('#videoSecPills .pill')].map((p) => [p.textContent, p.title, p.classList.contains('active')]),
      rows: ['optAudioRow', 'optRefAudioRow', 'optLastFrameRow', 'optInputVideoRow', 'videoResGroup'].map((id) => document.getElementById(id).style.display),
    }));
    assert.deepEqual(got, {
      badge: 'Khuyên dùng · Có âm thanh & 1080p',
      specs: 'Hỗ trợ: 5/8/10/12/15/30s · Tỉ lệ: 16:9, 9:16, 1:1, 4:3, 3:4, 21:9, auto · Ảnh: 0–9 ảnh (Text-to-Video & Image-to-Video)',
      note: 'Yêu cầu model: 0–9 ảnh (Text-to-Video & Image-to-Video)',
      secs: [
        ['5s (7.000đ)', '5 giây — Giá: 7.000đ', false],
        ['8s (9.250đ)', '8 giây — Giá: 9.250đ', false],
        ['10s (10.750đ)', '10 giây — Giá: 10.750đ', true],
        ['12s (12.750đ)', '12 giây — Giá: 12.750đ', false],
        ['15s (15.750đ)', '15 giây — Giá: 15.750đ', false],
        ['30s (23.250đ)', '30 giây — Giá: 23.250đ', false],
      ],
      rows: ['flex', 'flex', 'flex', 'none', 'flex'],
    });
    await chooseModel(s, 'veo-3.1');
    const rows = await s.eval(() => ['optAudioRow', 'optRefAudioRow', 'optLastFrameRow', 'optInputVideoRow', 'videoResGroup'].map((id) => document.getElementById(id).style.display));
    assert.deepEqual(rows, ['none', 'none', 'flex', 'none', 'none']);
  });

  test('the duration pills show plain prices while the estimate doubles for 1080p', async () => {
    const s = shared;
    await chooseModel(s, 'vemto/seedance-2.5');
    await clickPill(s, 'videoResPills', '1080p');
    const secs = await s.eval(() => [...document.querySelectorAll('#videoSecPills .pill')].map((p) => p.textContent));
    assert.equal(secs[0], '5s (7.000đ)');
    assert.equal(await s.eval(() => document.getElementById('videoResOn').checked), true);
  });

  const cases = [
    { name: 'a duration the new model lacks becomes its default', from: 'vemto/seedance-2.5', pick: ['videoSecPills', '8s'], to: 'seedance-2.5', field: 'videoSeconds', want: 5 },
    { name: 'a ratio the new model lacks becomes its first', from: 'vemto/seedance-2.5', pick: ['videoRatioPills', '21:9'], to: 'veo-3.1', field: 'videoAspectRatio', want: '16:9' },
    { name: 'a resolution the new model lacks becomes its first', from: 'vemto/seedance-2.5', pick: ['videoResPills', '1080p'], to: 'seedance-2.5', field: 'videoResolution', want: '720p' },
    { name: 'a model without resolutions keeps the chosen one', from: 'vemto/seedance-2.5', pick: ['videoResPills', '1080p'], to: 'veo-3.1', field: 'videoResolution', want: '1080p' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = shared;
      await chooseModel(s, c.from);
      await clickPill(s, c.pick[0], c.pick[1]);
      await chooseModel(s, c.to);
      assert.equal(await s.eval((f) => STATE[f], c.field), c.want);
    });
  }

  test('a fixed-duration model ignores clicks on its one pill', async () => {
    const s = shared;
    await chooseModel(s, 'seedance-2.5-10s');
    await clickPill(s, 'videoSecPills', '10s');
    const got = await s.eval(() => ({
      secs: [...document.querySelectorAll('#videoSecPills .pill')].map((p) => [p.textContent, p.className]),
      seconds: STATE.videoSeconds,
    }));
    assert.deepEqual(got, { secs: [['10s (30.000đ)', 'pill active']], seconds: 10 });
    assert.equal(await s.text('videoPriceDisplay'), '≈ 30.000đ / video (10s)');
  });

  test('a model needing references ticks "use images" when references exist', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await chooseModel(s, 'seedance-2.5-10s');
    assert.equal(await s.eval(() => document.getElementById('useImages').checked), false);
    await s.eval(() => { STATE.videoImages.push({ name: 'a', url: 'data:,' }); });
    await chooseModel(s, 'seedance-2.5-30s');
    assert.equal(await s.eval(() => document.getElementById('useImages').checked), true);
    await s.close();
  });
});

describe('prompt chips and the advanced box', () => {
  const cases = [
    ['', 'Điện ảnh 4K, ánh sáng tự nhiên chân thực'],
    ['   ', 'Điện ảnh 4K, ánh sáng tự nhiên chân thực'],
    ['Một chú mèo', 'Một chú mèo, Điện ảnh 4K, ánh sáng tự nhiên chân thực'],
    ['Một chú mèo;  ', 'Một chú mèo, Điện ảnh 4K, ánh sáng tự nhiên chân thực'],
    ['  Cảnh biển. , ;', 'Cảnh biển, Điện ảnh 4K, ánh sáng tự nhiên chân thực'],
  ];
  test('a chip appends its text after trimming trailing punctuation', async () => {
    const got = await shared.eval((inputs) => inputs.map((v) => {
      const area = document.getElementById('videoPromptInput');
      area.value = v;
      document.querySelector('.prompt-chip').click();
      return [area.value, document.activeElement === area];
    }), cases.map(([v]) => v));
    assert.deepEqual(got, cases.map(([, want]) => [want, true]));
  });

  test('the advanced box opens and closes with its arrow', async () => {
    const got = await shared.eval(() => {
      const out = [];
      for (let i = 0; i < 2; i++) {
        document.querySelector('.section-head.clickable').click();
        out.push([document.getElementById('advVideoBox').style.display, document.getElementById('advVideoArrow').textContent]);
      }
      return out;
    });
    assert.deepEqual(got, [['flex', '▾'], ['none', '▸']]);
  });
});

describe('reference images', () => {
  test('two picked files and one address give three tiles; removing the second keeps the others', async () => {
    const picked = [
      { name: 'a.png', url: PNG_DATA_URI, is_file: true },
      { name: 'b.png', url: PNG_DATA_URI + '#b', is_file: true },
    ];
    const s = await openStudio(env, { answers: fx.answers({ pick_reference_images: { images: picked } }) });
    await s.answerDialogs('prompt', ['  https://example.invalid/c.png  ']);
    await s.eval(() => addRefFiles());
    assert.equal(await s.text('toast'), 'Đã thêm 2 ảnh tham chiếu');
    await s.click('button[onclick="addRefUrlPrompt()"]');
    let refs = await s.eval(() => STATE.videoImages);
    assert.deepEqual(refs, [...picked, { name: 'https://example.invalid/c.png', url: 'https://example.invalid/c.png', is_file: false }]);
    assert.equal(await s.eval(() => document.getElementById('useImages').checked), true);
    await s.eval(() => document.querySelectorAll('#refGrid .ref-del')[1].click());
    refs = await s.eval(() => STATE.videoImages.map((r) => r.name));
    assert.deepEqual(refs, ['a.png', 'https://example.invalid/c.png']);
    const tiles = await s.eval(() => [...document.querySelectorAll('#refGrid .ref-item img')].map((i) => [i.getAttribute('src'), i.title]));
    assert.deepEqual(tiles, [[PNG_DATA_URI, 'a.png'], ['https://example.invalid/c.png', 'https://example.invalid/c.png']]);
    await s.close();
  });

  const urlCases = [
    { answer: 'ftp://example.invalid/a.png', alert: true },
    { answer: 'example.invalid/a.png', alert: true },
    { answer: 'HTTPS://EXAMPLE.INVALID/A.PNG', added: 'HTTPS://EXAMPLE.INVALID/A.PNG' },
    { answer: 'http://example.invalid/a.png', added: 'http://example.invalid/a.png' },
    { answer: null },
    { answer: '' },
  ];
  for (const c of urlCases) {
    test(`typed address ${JSON.stringify(c.answer)}`, async () => {
      const s = await openStudio(env, { answers: fx.answers() });
      await s.answerDialogs('prompt', [c.answer]);
      await s.eval(() => addRefUrlPrompt());
      const dialogs = await s.dialogs();
      assert.deepEqual(dialogs[0], { type: 'prompt', message: 'Nhập URL ảnh công khai (https://...):' });
      assert.deepEqual(dialogs.slice(1), c.alert ? [{ type: 'alert', message: 'URL ảnh phải bắt đầu bằng https:// hoặc http://' }] : []);
      const refs = await s.eval(() => STATE.videoImages);
      assert.deepEqual(refs, c.added ? [{ name: c.added, url: c.added, is_file: false }] : []);
      await s.close();
    });
  }

  test('a picker that fails or answers nothing changes nothing', async () => {
    for (const answer of [{ __reject: 'not offered' }, { ok: false, error: 'x' }, { images: [] }]) {
      const s = await openStudio(env, { answers: fx.answers({ pick_reference_images: answer }) });
      await s.eval(() => addRefFiles());
      assert.deepEqual(await s.eval(() => [STATE.videoImages.length, document.getElementById('useImages').checked]), [0, false]);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    }
  });
});

describe('the form record and creating a video', () => {
  async function fillForm(s) {
    await chooseModel(s, 'vemto/seedance-2.5');
    await clickPill(s, 'videoSecPills', '15s');
    await clickPill(s, 'videoRatioPills', '9:16');
    await clickPill(s, 'videoResPills', '1080p');
    await s.eval(() => {
      const set = (id, v) => { document.getElementById(id).value = v; };
      const tick = (id) => { document.getElementById(id).checked = true; };
      set('apiKeyInput', '  vt-key  ');
      set('videoPromptInput', '  Cảnh hoàng hôn  ');
      tick('confirmPrefix'); tick('audioOn'); tick('refAudioOn'); tick('sizeOn'); tick('extraOn');
      set('refAudioInput', ' https://a.invalid/1.mp3 ');
      set('lastFrameInput', 'https://a.invalid/end.jpg');
      set('inputVideoInput', ' ');
      set('sizeInput', '1280x720');
      set('extraInput', '{"seed": 42}');
      STATE.videoImages = [{ name: 'x', url: 'data:,x', is_file: true }];
    });
  }
  const expectedForm = {
    api_key: 'vt-key',
    model: 'vemto/seedance-2.5',
    prompt: '  Cảnh hoàng hôn  ',
    use_images: false,
    images: [{ name: 'x', url: 'data:,x', is_file: true }],
    opts: {
      seconds: 15, aspect_ratio: '9:16', resolution_on: true, resolution: '1080p', confirm_prefix: true,
      generate_audio_on: true, generate_audio: true, reference_audios_on: true,
      reference_audios: ' https://a.invalid/1.mp3 ', last_frame_on: false, last_frame: 'https://a.invalid/end.jpg',
      input_video_on: false, input_video: ' ', size_on: true, size: '1280x720', extra_on: true,
      extra: '{"seed": 42}',
    },
  };

  test('collectVideoForm gives every key in order', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    await fillForm(s);
    const form = await s.eval(() => collectVideoForm());
    assert.deepEqual(form, expectedForm);
    assert.deepEqual(Object.keys(form), Object.keys(expectedForm));
    assert.deepEqual(Object.keys(form.opts), Object.keys(expectedForm.opts));
    await s.close();
  });

  test('a refused preview is an alert; nothing is sent and the button stays enabled', async () => {
    const s = await openStudio(env, { answers: fx.answers({ preview_video_payload: { ok: false, error: 'Vui lòng nhập <b>prompt</b> "mô tả"' } }) });
    await s.click('#btnCreateVideo');
    await s.tick(0);
    assert.deepEqual(await s.dialogs(), [{ type: 'alert', message: 'Vui lòng nhập <b>prompt</b> "mô tả"' }]);
    assert.equal((await s.calls('submit_video')).length, 0);
    assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), false);
    await s.close();
  });

  test('confirmation repeats the price; the same record goes to both calls; the button returns after 1200 ms', async () => {
    const s = await openStudio(env, {
      answers: fx.answers({ preview_video_payload: { ok: true, json: '{}', size_mb: 0.01 }, submit_video: { __hold: true } }),
    });
    await fillForm(s);
    await s.click('#btnCreateVideo');
    await s.tick(0);
    assert.deepEqual(await s.dialogs(), [{ type: 'confirm', message: 'Xác nhận tạo video mới?\nChi phí ước tính: ≈ 31.500đ / video (15s - 1080p)' }]);
    const previews = await s.calls('preview_video_payload');
    const submits = await s.calls('submit_video');
    assert.deepEqual(previews.map((c) => c.args), [[expectedForm]]);
    assert.deepEqual(submits.map((c) => c.args), [[expectedForm]]);
    assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), true);
    await s.tick(5000);
    assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), true, 'disabled while the call runs');
    await s.settle('submit_video', { ok: true });
    await s.tick(0);
    assert.equal(await s.text('toast'), '🚀 Đã gửi yêu cầu tạo video! Theo dõi tiến độ ở kệ bên dưới.');
    await s.tick(1199);
    assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), true);
    await s.tick(1);
    assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), false);
    await s.close();
  });

  const endings = [
    { name: 'refused submission', answer: { ok: false, error: 'Thiếu API key' }, alert: 'Thiếu API key' },
    { name: 'failed submission call', answer: { __reject: 'bridge down' } },
  ];
  for (const c of endings) {
    test(`${c.name}: ${c.alert ? 'alert, ' : 'no message, '}button back after 1200 ms`, async () => {
      const s = await openStudio(env, { answers: fx.answers({ preview_video_payload: { ok: true, json: '{}', size_mb: 0 }, submit_video: c.answer }) });
      await s.click('#btnCreateVideo');
      await s.tick(0);
      const dialogs = (await s.dialogs()).filter((d) => d.type === 'alert');
      assert.deepEqual(dialogs, c.alert ? [{ type: 'alert', message: c.alert }] : []);
      assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), true);
      await s.tick(1199);
      assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), true);
      await s.tick(1);
      assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), false);
      assert.deepEqual(await s.errors(), []);
      await s.close();
    });
  }

  test('a declined confirmation sends nothing', async () => {
    const s = await openStudio(env, { answers: fx.answers({ preview_video_payload: { ok: true, json: '{}', size_mb: 0 }, submit_video: { ok: true } }) });
    await s.answerDialogs('confirm', [false]);
    await s.click('#btnCreateVideo');
    await s.tick(0);
    assert.equal((await s.calls('submit_video')).length, 0);
    assert.equal(await s.eval(() => document.getElementById('btnCreateVideo').disabled), false);
    await s.close();
  });
});

describe('request body dialog', () => {
  test('shows the body as text with its size', async () => {
    const json = '{\n  "model": "vemto/seedance-2.5",\n  "prompt": "<script>window.__pwned=1</script>"\n}';
    const s = await openStudio(env, { answers: fx.answers({ preview_video_payload: { ok: true, json, size_mb: 0.0004 } }) });
    await s.click('button[onclick="showVideoJsonModal()"]');
    await s.tick(0);
    const got = await s.eval(() => ({
      title: document.getElementById('jsonModalTitle').textContent,
      body: document.getElementById('jsonPre').textContent,
      open: document.getElementById('jsonModal').classList.contains('open'),
      scripts: document.querySelectorAll('#jsonPre *').length,
    }));
    assert.deepEqual(got, { title: 'Body JSON Video — 0.0004 MB (tối đa 20 MB)', body: json, open: true, scripts: 0 });
    // a click on the panel keeps it open, a click on the backdrop closes it
    await s.click('#jsonModal .modal');
    assert.equal(await s.eval(() => document.getElementById('jsonModal').classList.contains('open')), true);
    await s.click('#jsonModal');
    assert.equal(await s.eval(() => document.getElementById('jsonModal').classList.contains('open')), false);
    await s.close();
  });

  test('a refused preview is an alert; a failed one leaves the dialog closed', async () => {
    for (const [answer, alerts] of [[{ ok: false, error: 'Body quá lớn' }, ['Body quá lớn']], [{ __reject: 'x' }, []]]) {
      const s = await openStudio(env, { answers: fx.answers({ preview_video_payload: answer }) });
      await s.eval(() => showVideoJsonModal());
      assert.deepEqual((await s.dialogs()).map((d) => d.message), alerts);
      assert.equal(await s.eval(() => document.getElementById('jsonModal').classList.contains('open')), false);
      await s.close();
    }
  });
});
