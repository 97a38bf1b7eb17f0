import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openStudio, setup, PNG_DATA_URI } from './harness.mjs';
import * as fx from './fixtures.mjs';

const ALL_LABELLED = ['1024x1024', '1536x1024', '1024x1536', '1152x864', '864x1152', '2048x2048', '2048x1152', '3840x2160', '2160x3840'];

// The built-in records plus the odd ones the redraw must cope with.
function catalogue() {
  const cat = fx.imageModels();
  const base = cat['req/gpt-image-2'];
  cat['hd-only'] = { ...base, label: 'HD', sizes: ['2048x2048', '2048x1152'], default_size: '2048x1152', price: 2500 };
  cat['no-default'] = { ...base, label: 'ND', sizes: ['864x1152', '1152x864'], default_size: undefined };
  cat['empty-default'] = { ...base, label: 'ED', sizes: ['1152x864', '864x1152'], default_size: '' };
  cat['no-sizes'] = { label: 'NS', badge: 'B', desc: 'D', price: 1500 };
  cat['all-labels'] = { ...base, label: 'AL', sizes: [...ALL_LABELLED] };
  cat['odd-sizes'] = { ...base, label: 'OS', sizes: ['1792x1024', 'constructor', '<b>x</b>'], default_size: '1792x1024' };
  cat['no-price'] = { label: 'NP', sizes: ['1024x1024'], default_size: '1024x1024' };
  cat['zero-price'] = { label: 'ZP', sizes: ['1024x1024'], default_size: '1024x1024', price: 0 };
  cat['half-price'] = { label: 'HP', sizes: ['1024x1024'], default_size: '1024x1024', price: 1234.5 };
  return cat;
}

let env;
let shared;
let plain;
before(async () => {
  env = await setup();
  [shared, plain] = await Promise.all([
    openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ image_models: catalogue() }) }) }),
    openStudio(env, { answers: fx.answers() }),
  ]);
});
after(async () => {
  await env.teardown();
});

async function chooseImageModel(s, id) {
  await s.eval((m) => {
    const sel = document.getElementById('imageModelSelect');
    sel.value = m;
    sel.dispatchEvent(new Event('change'));
  }, id);
}

// Brings the plain page back to a just-loaded image form: the button's timer has
// run out, no reference, the text sub-mode, nothing recorded.
async function fresh(s, answers = {}) {
  await s.tick(2000);
  await s.eval((more) => {
    Object.assign(window.__answers, more);
    window.__calls.length = 0;
    window.__dialogs.length = 0;
    document.getElementById('toast').classList.remove('show');
    switchImageSubmode('text_to_image');
    clearSingleRefImage();
    document.getElementById('imagePromptInput').value = '';
    document.getElementById('apiKeyInput').value = '';
  }, answers);
  return s;
}

function formView(s) {
  return s.eval(() => ({
    size: STATE.imageSize,
    pills: [...document.querySelectorAll('#imageSizePills .pill')].map((p) => [p.textContent, p.className]),
    price: document.getElementById('imagePriceDisplay').textContent,
    button: document.getElementById('btnCreateImage').textContent,
    badge: document.getElementById('imageModelBadge').textContent,
    specs: document.getElementById('imageModelSpecs').textContent,
    markup: document.querySelectorAll('#imageSizePills *:not(.pill), #imageModelBadge *, #imageModelSpecs *').length,
  }));
}

const pills = (sizes, active) => sizes.map(([text, size]) => [text, size === active ? 'pill active-violet' : 'pill']);
const BUILT_IN = [['1:1 (Vuông)', '1024x1024'], ['16:9 (Ngang)', '1536x1024'], ['9:16 (Dọc TikTok)', '1024x1536'], ['4:3 (Ngang)', '1152x864'], ['3:4 (Dọc)', '864x1152']];

describe('redraw for the chosen model', () => {
  const cases = [
    {
      name: 'built-in record keeps a size it offers', model: 'req/gpt-image-2', before: '1536x1024',
      want: { size: '1536x1024', pills: pills(BUILT_IN, '1536x1024'), price: '1.000đ / ảnh', button: '✨ Bắt đầu tạo Ảnh (1.000đ)', badge: 'Khuyên dùng · Cực nét & Chân thực', specs: 'Mô hình tạo ảnh chân thực cao cấp.' },
    },
    {
      name: 'a size the record lacks becomes its default_size', model: 'hd-only', before: '1536x1024',
      want: { size: '2048x1152', pills: pills([['1:1 HD', '2048x2048'], ['16:9 HD', '2048x1152']], '2048x1152'), price: '2.500đ / ảnh', button: '✨ Bắt đầu tạo Ảnh (2.500đ)' },
    },
    { name: 'without default_size the first size is taken', model: 'no-default', before: '1024x1024', want: { size: '864x1152' } },
    { name: 'an empty default_size counts as missing', model: 'empty-default', before: '1024x1024', want: { size: '1152x864' } },
    {
      name: 'a record without sizes offers 1024x1024 alone', model: 'no-sizes', before: '2048x2048',
      want: { size: '1024x1024', pills: [['1:1 (Vuông)', 'pill active-violet']], price: '1.500đ / ảnh', badge: 'B', specs: 'D' },
    },
    {
      name: 'every size of the label table gets its label', model: 'all-labels', before: '3840x2160',
      want: {
        pills: pills([...BUILT_IN, ['1:1 HD', '2048x2048'], ['16:9 HD', '2048x1152'], ['4K Ngang', '3840x2160'], ['4K Dọc', '2160x3840']], '3840x2160'),
      },
    },
    {
      name: 'sizes outside the label table show as their own text', model: 'odd-sizes', before: '1024x1024',
      want: { size: '1792x1024', pills: pills([['1792x1024', '1792x1024'], ['constructor', 'constructor'], ['<b>x</b>', '<b>x</b>']], '1792x1024'), markup: 0 },
    },
    {
      name: 'no price, no badge and no description', model: 'no-price', before: '1024x1024',
      want: { price: '1.000đ / ảnh', button: '✨ Bắt đầu tạo Ảnh (1.000đ)', badge: '', specs: '' },
    },
    { name: 'a price of 0 counts as missing', model: 'zero-price', before: '1024x1024', want: { price: '1.000đ / ảnh', button: '✨ Bắt đầu tạo Ảnh (1.000đ)' } },
    { name: 'a price with a half rounds upwards', model: 'half-price', before: '1024x1024', want: { price: '1.235đ / ảnh', button: '✨ Bắt đầu tạo Ảnh (1.235đ)' } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      // start from a record that sets every field, so stale text would show
      await chooseImageModel(shared, 'req/gpt-image-2');
      await shared.eval((size) => { STATE.imageSize = size; }, c.before);
      await chooseImageModel(shared, c.model);
      const got = await formView(shared);
      assert.equal(await shared.eval(() => STATE.selectedImageModel), c.model);
      for (const key of Object.keys(c.want)) assert.deepEqual(got[key], c.want[key], key);
    });
  }

  test('a click on a pill chooses its size and redraws', async () => {
    await chooseImageModel(shared, 'req/gpt-image-2');
    await shared.eval(() => document.querySelectorAll('#imageSizePills .pill')[2].click());
    const got = await formView(shared);
    assert.equal(got.size, '1024x1536');
    assert.deepEqual(got.pills, pills(BUILT_IN, '1024x1536'));
  });

  test('a model id the catalogue lacks changes nothing drawn', async () => {
    await chooseImageModel(shared, 'hd-only');
    const beforeView = await formView(shared);
    await shared.eval(() => {
      const sel = document.getElementById('imageModelSelect');
      sel.appendChild(new Option('ghost', 'toString'));
      sel.value = 'toString';
      sel.dispatchEvent(new Event('change'));
      sel.lastChild.remove();
    });
    assert.deepEqual(await formView(shared), beforeView);
    assert.deepEqual(await shared.errors(), []);
  });

  test('the saved size at start-up is the chosen pill', async () => {
    const s = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ config: { image_size: '864x1152' } }) }) });
    assert.deepEqual((await formView(s)).pills, pills(BUILT_IN, '864x1152'));
    await s.close();
  });
});

describe('sub-modes', () => {
  const views = {
    text_to_image: { text: true, edit: false, section: 'none', title: '2. Mô tả ảnh (Prompt)' },
    image_to_image: { text: false, edit: true, section: 'flex', title: '2. Yêu cầu chỉnh sửa / biến thể (Prompt)' },
  };
  test('each button sets its sub-mode, the reference section and the prompt title', async () => {
    const s = await openStudio(env, { answers: fx.answers() });
    assert.equal(await s.eval(() => STATE.imageSubmode), 'text_to_image');
    for (const mode of ['image_to_image', 'text_to_image', 'image_to_image', 'image_to_image', 'text_to_image']) {
      await s.click(mode === 'text_to_image' ? '#imgSubmodeText' : '#imgSubmodeEdit');
      const got = await s.eval(() => ({
        mode: STATE.imageSubmode,
        text: document.getElementById('imgSubmodeText').classList.contains('active'),
        edit: document.getElementById('imgSubmodeEdit').classList.contains('active'),
        section: document.getElementById('imgRefSection').style.display,
        title: document.getElementById('imagePromptTitle').textContent,
      }));
      assert.deepEqual(got, { mode, ...views[mode] }, mode);
    }
    await s.close();
  });
});

describe('prompt chips', () => {
  const chips = [
    ['+ Chân thực 8K', 'Chân thực 8K siêu sắc nét, chụp ống kính 85mm f/1.4'],
    ['+ Studio dịu', 'Studio chuyên nghiệp, ánh sáng dịu phản chiếu tự nhiên'],
    ['+ Anime nghệ thuật', 'Phong cách Anime nghệ thuật rực rỡ'],
    ['+ Sơn dầu cổ điển', 'Tranh sơn dầu cổ điển hoàng gia châu Âu'],
    ['+ Cyberpunk neon', 'Cyberpunk ánh đèn neon phản chiếu ban đêm'],
  ];
  before(() => shared.eval(() => switchStudioMode('image')));

  test('each of the five chips puts its own text into an empty prompt', async () => {
    const got = await shared.eval(() => [...document.querySelectorAll('#imageDirectorScroll .prompt-chip')].map((chip) => {
      const area = document.getElementById('imagePromptInput');
      area.value = '';
      chip.click();
      return [chip.textContent, area.value];
    }));
    assert.deepEqual(got, chips);
  });

  const cases = [
    ['   ', chips[2][1]],
    ['Một chú mèo', 'Một chú mèo, ' + chips[2][1]],
    ['Một chú mèo;  ', 'Một chú mèo, ' + chips[2][1]],
    ['  Phố cổ Hội An. , ;\n', 'Phố cổ Hội An, ' + chips[2][1]],
    ['Trời mưa...', 'Trời mưa, ' + chips[2][1]],
  ];
  test('a chip trims the prompt and its trailing punctuation before appending', async () => {
    const got = await shared.eval((inputs) => inputs.map((v) => {
      const area = document.getElementById('imagePromptInput');
      area.value = v;
      document.querySelectorAll('#imageDirectorScroll .prompt-chip')[2].click();
      return [area.value, document.activeElement === area];
    }), cases.map(([v]) => v));
    assert.deepEqual(got, cases.map(([, want]) => [want, true]));
  });
});

function refView(s) {
  return s.eval(() => ({
    ref: STATE.singleRefImage,
    drop: getComputedStyle(document.getElementById('imgDropZone')).display,
    preview: getComputedStyle(document.getElementById('imgSinglePreview')).display,
    src: document.getElementById('imgSingleImg').getAttribute('src') || '',
  }));
}
const NO_REF = { ref: null, drop: 'flex', preview: 'none', src: '' };
const PICKED = { name: 'mèo.png', url: PNG_DATA_URI, file_path: '/home/u/Ảnh/mèo.png' };

describe('the reference image', () => {
  const pickCases = [
    { name: 'a picked file', answer: { ok: true, image: PICKED }, set: true },
    { name: 'a refusal', answer: { ok: false, error: 'Không đọc được ảnh' } },
    { name: 'ok without an image', answer: { ok: true } },
    { name: 'ok with a null image', answer: { ok: true, image: null } },
    { name: 'a cancelled dialog', answer: { ok: false } },
    { name: 'a failed call', answer: { __reject: 'dialog gone' } },
  ];
  for (const c of pickCases) {
    test(`file pick: ${c.name}`, async () => {
      const s = await fresh(plain, { pick_single_image: c.answer });
      await s.click('#imgDropZone');
      await s.tick(0);
      const want = c.set ? { ref: PICKED, drop: 'none', preview: 'block', src: PNG_DATA_URI } : NO_REF;
      assert.deepEqual(await refView(s), want);
      assert.equal(await s.eval(() => document.getElementById('toast').classList.contains('show')), !!c.set);
      if (c.set) assert.equal(await s.text('toast'), 'Đã tải ảnh tham chiếu');
      assert.deepEqual(await s.dialogs(), []);
      assert.deepEqual(await s.errors(), []);
    });
  }

  const urlCases = [
    { answer: 'https://example.invalid/a.png', set: 'https://example.invalid/a.png' },
    { answer: 'HTTPS://EXAMPLE.INVALID/A.PNG', set: 'HTTPS://EXAMPLE.INVALID/A.PNG' },
    { answer: 'hTtP://example.invalid/a.png', set: 'hTtP://example.invalid/a.png' },
    { answer: ' \t https://example.invalid/ảnh.png  ', set: 'https://example.invalid/ảnh.png' },
    { answer: 'ftp://example.invalid/a.png', alert: true },
    { answer: 'javascript:alert(1)', alert: true },
    { answer: 'example.invalid/a.png', alert: true },
    { answer: 'https:/example.invalid/a.png', alert: true },
    { answer: '   ', alert: true },
    { answer: '' },
    { answer: null },
  ];
  for (const c of urlCases) {
    test(`typed address ${JSON.stringify(c.answer)}`, async () => {
      const s = await fresh(plain);
      await s.answerDialogs('prompt', [c.answer]);
      await s.click('#imgRefSection button[onclick*="promptSingleImageUrl"]');
      const dialogs = await s.dialogs();
      assert.deepEqual(dialogs[0], { type: 'prompt', message: 'Nhập URL ảnh công khai (https://...):' });
      assert.deepEqual(dialogs.slice(1), c.alert ? [{ type: 'alert', message: 'URL ảnh phải bắt đầu bằng https:// hoặc http://' }] : []);
      const want = c.set ? { ref: { name: c.set, url: c.set }, drop: 'none', preview: 'block', src: c.set } : NO_REF;
      assert.deepEqual(await refView(s), want);
    });
  }

  test('a file picked after a typed address replaces it; clearing brings the drop zone back', async () => {
    const s = await fresh(plain, { pick_single_image: { ok: true, image: PICKED } });
    await s.answerDialogs('prompt', ['https://example.invalid/first.png']);
    await s.eval(() => promptSingleImageUrl());
    await s.click('#imgRefSection button[onclick*="pickSingleImageFile"]');
    await s.tick(0);
    assert.deepEqual(await refView(s), { ref: PICKED, drop: 'none', preview: 'block', src: PNG_DATA_URI });
    await s.click('#imgSinglePreview .ref-del');
    assert.deepEqual(await refView(s), NO_REF);
  });
});

describe('creating an image', () => {
  const checks = [
    { name: 'empty prompt', prompt: '', alert: 'Vui lòng nhập mô tả ảnh (Prompt).' },
    { name: 'blank prompt', prompt: ' \n\t ', alert: 'Vui lòng nhập mô tả ảnh (Prompt).' },
    { name: 'empty prompt in the edit sub-mode without reference', prompt: '', edit: true, alert: 'Vui lòng nhập mô tả ảnh (Prompt).' },
    { name: 'edit sub-mode without reference', prompt: 'Đổi nền thành biển', edit: true, alert: 'Vui lòng chọn hoặc dán URL ảnh tham chiếu cần chỉnh sửa.' },
    { name: 'edit sub-mode after the reference was cleared', prompt: 'Đổi nền', edit: true, cleared: true, alert: 'Vui lòng chọn hoặc dán URL ảnh tham chiếu cần chỉnh sửa.' },
  ];
  for (const c of checks) {
    test(`page check: ${c.name}`, async () => {
      const s = await fresh(plain, { submit_image_gen: { ok: true } });
      await s.eval(([p, edit, cleared]) => {
        document.getElementById('imagePromptInput').value = p;
        if (edit) switchImageSubmode('image_to_image');
        if (cleared) {
          setSingleRefImage({ name: 'a', url: 'https://example.invalid/a.png' });
          clearSingleRefImage();
        }
      }, [c.prompt, !!c.edit, !!c.cleared]);
      await s.click('#btnCreateImage');
      await s.tick(0);
      assert.deepEqual(await s.dialogs(), [{ type: 'alert', message: c.alert }]);
      assert.deepEqual(await s.calls('submit_image_gen'), []);
      assert.equal(await s.eval(() => document.getElementById('btnCreateImage').disabled), false);
    });
  }

  const TYPED = { name: 'https://x.invalid/a.png', url: 'https://x.invalid/a.png' };
  const sent = (mode, ref) => ({
    api_key: 'vt-abc', mode, model: 'req/gemini-3.0-pro-image', prompt: 'Thiếu nữ áo dài bên hồ Gươm', size: '1536x1024', reference_image: ref,
  });
  // steps: page functions called in order before the click
  const forms = [
    { name: 'text to image without reference', steps: [], want: sent('text_to_image', null) },
    { name: 'edit with a picked file', steps: [['switchImageSubmode', 'image_to_image'], ['setSingleRefImage', PICKED]], want: sent('image_to_image', PICKED) },
    { name: 'edit with a typed address', steps: [['switchImageSubmode', 'image_to_image'], ['setSingleRefImage', TYPED]], want: sent('image_to_image', TYPED) },
    {
      name: 'back to text to image keeps the reference and still sends it',
      steps: [['switchImageSubmode', 'image_to_image'], ['setSingleRefImage', PICKED], ['switchImageSubmode', 'text_to_image']],
      want: sent('text_to_image', PICKED),
    },
    {
      name: 'a cleared reference is sent as null',
      steps: [['setSingleRefImage', TYPED], ['clearSingleRefImage']],
      want: sent('text_to_image', null),
    },
  ];
  for (const c of forms) {
    test(`the form sent: ${c.name}`, async () => {
      const s = await fresh(plain, { submit_image_gen: { ok: true } });
      await chooseImageModel(s, 'req/gemini-3.0-pro-image');
      await s.eval(() => document.querySelectorAll('#imageSizePills .pill')[1].click());
      await s.eval((steps) => {
        document.getElementById('apiKeyInput').value = '  vt-abc \n';
        document.getElementById('imagePromptInput').value = '\n  Thiếu nữ áo dài bên hồ Gươm  ';
        for (const [fn, ...args] of steps) window[fn](...args);
      }, c.steps);
      await s.click('#btnCreateImage');
      await s.tick(0);
      const calls = (await s.calls('submit_image_gen')).map((x) => x.args);
      assert.deepEqual(calls, [[c.want]]);
      assert.deepEqual(Object.keys(calls[0][0]), ['api_key', 'mode', 'model', 'prompt', 'size', 'reference_image']);
      assert.deepEqual(await s.dialogs(), []);
    });
  }

  const endings = [
    { name: 'success', answer: { ok: true }, toast: '✨ Đang tạo ảnh với AI... Kết quả sẽ hiển thị ngay khi hoàn tất!', gallery: true },
    { name: 'refusal', answer: { ok: false, error: 'Vui lòng nhập <b>API key</b> "Vemto"' }, alert: 'Vui lòng nhập <b>API key</b> "Vemto"' },
    { name: 'failed call', reject: 'bridge down' },
  ];
  for (const c of endings) {
    test(`${c.name}: the button comes back 1500 ms after the call ended`, async () => {
      const s = await fresh(plain, { submit_image_gen: { __hold: true } });
      await s.eval(() => {
        document.getElementById('imagePromptInput').value = 'Chợ nổi Cái Răng lúc bình minh';
        switchShelfTab('logs');
      });
      const disabled = () => s.eval(() => document.getElementById('btnCreateImage').disabled);
      await s.click('#btnCreateImage');
      await s.tick(0);
      assert.equal(await disabled(), true);
      await s.tick(4000);
      assert.equal(await disabled(), true, 'disabled while the call runs');
      await s.settle('submit_image_gen', c.reject || c.answer, !!c.reject);
      await s.tick(0);
      assert.deepEqual(await s.dialogs(), c.alert ? [{ type: 'alert', message: c.alert }] : []);
      assert.equal(await s.eval(() => document.getElementById('toast').classList.contains('show')), !!c.toast);
      if (c.toast) assert.equal(await s.text('toast'), c.toast);
      assert.equal(await s.eval(() => document.getElementById('galleryView').style.display === 'grid'), !!c.gallery);
      await s.tick(1499);
      assert.equal(await disabled(), true);
      await s.tick(1);
      assert.equal(await disabled(), false);
      assert.deepEqual(await s.errors(), []);
    });
  }

  test('a second click within 1500 ms sends nothing; after that it sends again', async () => {
    const s = await fresh(plain, { submit_image_gen: { ok: true } });
    await s.eval(() => { document.getElementById('imagePromptInput').value = 'Ruộng bậc thang Mù Cang Chải'; });
    const sent = async () => (await s.calls('submit_image_gen')).length;
    await s.click('#btnCreateImage');
    await s.tick(0);
    await s.click('#btnCreateImage');
    await s.tick(1499);
    await s.click('#btnCreateImage');
    await s.tick(0);
    assert.equal(await sent(), 1);
    await s.tick(1);
    await s.click('#btnCreateImage');
    await s.tick(0);
    assert.equal(await sent(), 2);
  });
});
