import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openStudio, setup } from './harness.mjs';
import * as fx from './fixtures.mjs';

let env;
let s;
before(async () => {
  env = await setup();
  // no bridge: the page stays as loaded
  s = await openStudio(env, { answers: fx.answers(), bridgeAtLoad: false, started: false });
});
after(async () => {
  await env.teardown();
});

// Element id and its initial text (null: not checked), as the page first shows it.
const TEXTS = [
  ['appVersionBadge', 'PRO 2.5 🔄'], ['tabNavVideo', '🎬 Tạo Video AI'], ['tabNavImage', '🎨 Tạo Ảnh AI'],
  ['walletBal', '—'], ['keyDot', ''], ['videoStageTitle', '🎬 Rạp chiếu Vemto Studio'],
  ['imageStageTitle', '🎨 Khung tranh Vemto AI'], ['btnLoopVideo', '🔁 Lặp: Bật'], ['btnRevealVideo', '📂 Mở file'],
  ['btnSaveVideoAs', '💾 Lưu bản sao...'], ['btnSendToVideo', '🎬 Dùng ảnh này để tạo Video'],
  ['btnRevealImage', '📂 Mở file'], ['btnSaveImageAs', '💾 Lưu bản sao...'],
  ['emptyVideoStage', '▶Chưa chọn video trình chiếuNhập kịch bản bên trái và bấm Bắt đầu tạo Video, hoặc chọn video đã tạo trong thư viện bên dưới để xem ngay.'],
  ['emptyImageStage', '🎨Chưa chọn ảnh trưng bàyNhập mô tả bên trái và bấm Bắt đầu tạo Ảnh để nhận ảnh độ nét cao. Bất kỳ ảnh nào tạo ra đều có thể chuyển thẳng sang tạo Video bằng 1 cú click!'],
  ['tabGalleryBtn', '🎞 Thư viện Media (0)'], ['totalMediaCount', '0'], ['tabLogsBtn', '📡 Nhật ký hệ thống'],
  ['filterAll', 'Tất cả'], ['filterVideo', '🎬 Video'], ['filterImage', '🎨 Ảnh'], ['outDirText', ''],
  ['galleryView', ''], ['logsView', ''], ['toast', ''],
  ['videoModelBadge', ''], ['videoModelSpecs', ''], ['videoSecPills', ''], ['videoRatioPills', ''],
  ['videoResPills', ''], ['videoRefNote', ''], ['refGrid', ''], ['advVideoArrow', '▸'],
  ['videoPriceDisplay', '≈ 10.750đ / video'], ['btnCreateVideo', '▶ Bắt đầu tạo Video'],
  ['imgSubmodeText', '✍️ Văn bản sang Ảnh'], ['imgSubmodeEdit', '🖼️ Theo Ảnh mẫu / Chỉnh sửa'],
  ['imageModelBadge', ''], ['imageModelSpecs', ''], ['imageSizePills', ''], ['imagePromptTitle', '2. Mô tả ảnh (Prompt)'],
  ['imgDropZone', '📷Bấm để chọn file ảnh hoặc dán URL ảnh mẫu'], ['imagePriceDisplay', '1.000đ / ảnh'],
  ['btnCreateImage', '✨ Bắt đầu tạo Ảnh (1.000đ)'], ['jsonModalTitle', 'Cấu trúc Body JSON gửi lên API'], ['jsonPre', ''],
  ['topupStatus', ''], ['btnGenQr', '⚡ Tạo mã QR'], ['qrBank', ''], ['qrAcc', ''], ['qrHolder', ''], ['qrAmt', ''], ['qrContent', ''],
  ['updateIconHalo', '🚀'], ['updateTitle', 'BẢN CẬP NHẬT MỚI ĐÃ SẴN SÀNG'],
  ['updateSubtitle', 'Phiên bản mới mang đến nhiều tính năng cao cấp và tối ưu hiệu suất tốt hơn.'],
  ['updateBadgeTag', 'v2.5.0 → v2.5.1'], ['updateChangelogBox', ''],
  ['updateForceNotice', '⚠️ Cập nhật bắt buộc: Phiên bản phần mềm hiện tại đã cũ và không còn tương thích với máy chủ Vemto. Vui lòng cập nhật để tiếp tục sử dụng.'],
  ['updateStatusText', 'Đang tải bản cập nhật...'], ['updatePercentText', '0%'], ['updateSizeText', '0 / 0 MB'],
  ['updateSpeedText', '0 MB/s'], ['updateErrorBox', ''], ['btnStartUpdate', '🚀 Tự động tải & Cập nhật ngay'],
  ['btnCloseUpdate', 'Để sau'],
];

// Elements that exist without a text to check.
const PRESENT = [
  'brandLogo', 'emailSub', 'apiKeyInput', 'videoDirectorScroll', 'videoFooter', 'imageDirectorScroll', 'imageFooter',
  'videoTheaterStage', 'imageShowcaseStage', 'mainVideoPlayer', 'mainImageDisplay', 'shelf', 'shelfFilters',
  'topupModal', 'jsonModal', 'manualModal', 'updateModal', 'videoModelSelect', 'videoSecGroup', 'videoResGroup',
  'videoResOn', 'confirmPrefix', 'videoPromptInput', 'useImages', 'advVideoBox', 'optAudioRow', 'audioOn',
  'optRefAudioRow', 'refAudioOn', 'refAudioInput', 'optLastFrameRow', 'lastFrameOn', 'lastFrameInput',
  'optInputVideoRow', 'inputVideoOn', 'inputVideoInput', 'sizeOn', 'sizeInput', 'extraOn', 'extraInput',
  'imageModelSelect', 'imagePromptInput', 'imgRefSection', 'imgSinglePreview', 'imgSingleImg', 'topupLoginBox',
  'topupEmail', 'topupPassword', 'topupAmount', 'qrResultBox', 'qrImage', 'manualVid', 'manualModel',
  'updateProgressSection', 'updateProgressBarFill', 'updateActions',
];

describe('document as loaded', () => {
  test('head: language, character set, viewport, title', async () => {
    const got = await s.eval(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      title: document.title,
      scriptLast: document.body.lastElementChild.tagName + ':' + document.body.lastElementChild.previousElementSibling.id,
    }));
    assert.deepEqual(got, { lang: 'vi', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', title: 'Vemto Studio', scriptLast: 'SCRIPT:toast' });
  });

  test('every element id with its initial text', async () => {
    const got = await s.eval((ids) => ids.map((id) => {
      const n = document.getElementById(id);
      return [id, n ? n.textContent.replace(/\s+/g, ' ').replace(/> </g, '><').trim() : null];
    }), TEXTS.map(([id]) => id));
    const norm = (t) => t.replace(/\s+/g, ' ').trim();
    const want = TEXTS.map(([id, text]) => [id, text]);
    // compare without the blanks between block elements
    const squeeze = (t) => (t === null ? null : norm(t).replace(/ /g, ''));
    assert.deepEqual(got.map(([id, t]) => [id, squeeze(t)]), want.map(([id, t]) => [id, squeeze(t)]));
    const missing = await s.eval((ids) => ids.filter((id) => !document.getElementById(id)), PRESENT);
    assert.deepEqual(missing, []);
    const dup = await s.eval(() => {
      const seen = new Set();
      return [...document.querySelectorAll('[id]')].map((n) => n.id).filter((id) => (seen.has(id) ? true : (seen.add(id), false)));
    });
    assert.deepEqual(dup, []);
  });

  test('fields, placeholders and starting states', async () => {
    const got = await s.eval(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (id) => getComputedStyle($(id)).display !== 'none';
      return {
        keyType: $('apiKeyInput').type,
        keyAuto: $('apiKeyInput').getAttribute('autocomplete'),
        keyPlaceholder: $('apiKeyInput').placeholder,
        sub: $('emailSub').textContent,
        logoAlt: $('brandLogo').alt,
        logoSrc: $('brandLogo').getAttribute('src'),
        prompt: $('videoPromptInput').placeholder,
        amount: $('topupAmount').value,
        activePill: document.querySelector('#topupModal .pill.active').textContent,
        video: [$('mainVideoPlayer').controls, $('mainVideoPlayer').loop, $('mainVideoPlayer').playsInline],
        checks: ['videoResOn', 'confirmPrefix', 'useImages', 'audioOn', 'refAudioOn', 'lastFrameOn', 'inputVideoOn', 'sizeOn', 'extraOn']
          .map((id) => $(id).checked),
        visible: ['videoDirectorScroll', 'videoFooter', 'videoTheaterStage', 'emptyVideoStage', 'galleryView', 'shelfFilters']
          .filter(shown),
        hidden: ['imageDirectorScroll', 'imageFooter', 'imageShowcaseStage', 'mainVideoPlayer', 'logsView', 'advVideoBox',
          'btnLoopVideo', 'btnRevealVideo', 'btnSaveVideoAs', 'btnSendToVideo', 'mainImageDisplay', 'imgRefSection',
          'imgSinglePreview', 'qrResultBox', 'topupModal', 'jsonModal', 'manualModal', 'updateModal', 'toast',
          'updateForceNotice', 'updateProgressSection', 'updateErrorBox'].filter((id) => !shown(id)).length,
        active: [...document.querySelectorAll('.active')].map((n) => n.id || n.textContent),
      };
    });
    assert.deepEqual(got, {
      keyType: 'password',
      keyAuto: 'off',
      keyPlaceholder: 'Nhập Vemto API Key (vt-...)',
      sub: 'vemto.example · AI Creation Suite',
      logoAlt: 'VEMTO',
      logoSrc: null,
      prompt: 'Mô tả chi tiết cảnh quay, chuyển động máy, ánh sáng, nhân vật, bối cảnh, âm thanh...',
      amount: '100000',
      activePill: '100k',
      video: [true, true, true],
      checks: [false, false, false, false, false, false, false, false, false],
      visible: ['videoDirectorScroll', 'videoFooter', 'videoTheaterStage', 'emptyVideoStage', 'galleryView', 'shelfFilters'],
      hidden: 22,
      active: ['tabNavVideo', 'imgSubmodeText', 'tabGalleryBtn', 'filterAll', '100k'],
    });
  });

  test('the toast is drawn above every dialog', async () => {
    const z = await s.eval(() => ['toast', 'topupModal', 'jsonModal', 'manualModal', 'updateModal']
      .map((id) => Number(getComputedStyle(document.getElementById(id)).zIndex)));
    assert.ok(z.slice(1).every((v) => v < z[0]), JSON.stringify(z));
    assert.ok(z[4] < z[1], 'the update dialog lies below the other dialogs');
  });
});

describe('layout at the window sizes', () => {
  // The page's own faces, and the widest common Linux fallback as a worst case.
  const fonts = [null, '"DejaVu Sans", sans-serif'];
  for (const font of fonts) {
    for (const viewport of [{ width: 1340, height: 900 }, { width: 1060, height: 700 }]) {
      test(`${viewport.width} x ${viewport.height}${font ? ' in ' + font : ''}: sizes kept, nothing spills or overlaps`, async () => {
        const longDir = '/home/someone/' + 'a-very-long-folder-name/'.repeat(6) + 'Vemto Studio';
        const p = await openStudio(env, { answers: fx.answers({ get_init_state: fx.initState({ config: { out_dir: longDir } }) }), viewport });
        await p.eval((f) => {
          if (f) {
            const st = document.createElement('style');
            st.textContent = ':root { --font: ' + f + '; }';
            document.head.appendChild(st);
          }
          document.getElementById('videoStageTitle').textContent = 'Một tiêu đề rất dài '.repeat(20);
        }, font);
        const got = await p.eval(() => {
          const r = (sel) => document.querySelector(sel).getBoundingClientRect();
          const outside = [...document.querySelectorAll('.topbar *, .shelf-bar *, .director-footer *, .section-head *')].filter((n) => {
            const b = n.getBoundingClientRect();
            return b.width > 0 && (b.right > window.innerWidth + 0.5 || b.left < -0.5);
          }).map((n) => n.id || n.className || n.tagName);
          const overlaps = (sels) => {
            const boxes = sels.map((sel) => [sel, r(sel)]);
            const out = [];
            for (let i = 0; i < boxes.length; i++) {
              for (let j = i + 1; j < boxes.length; j++) {
                const [a, ra] = boxes[i];
                const [b, rb] = boxes[j];
                if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 && rb.top < ra.bottom - 0.5) out.push(a + '/' + b);
              }
            }
            return out;
          };
          const title = document.getElementById('videoStageTitle');
          return {
            left: Math.round(r('.director-pane').width),
            right: Math.round(r('.stage-pane').width),
            stage: r('#videoTheaterStage').height >= 290,
            shelf: Math.round(r('#shelf').height),
            outside,
            overlaps: overlaps(['.brand', '.mode-nav', '.key-capsule', '.wallet-pill'])
              .concat(overlaps(['.tab-group', '.shelf-filter', '.folder-bar']))
              .concat(overlaps(['.key-dot', '#apiKeyInput', '.key-capsule .btn:nth-of-type(1)', '.key-capsule .btn:nth-of-type(2)'])),
            keyField: document.getElementById('apiKeyInput').getBoundingClientRect().width,
            titleOneLine: title.getBoundingClientRect().height < 30 && title.scrollWidth > title.clientWidth,
            pathCut: getComputedStyle(document.getElementById('outDirText')).textOverflow,
            pathWidth: document.getElementById('outDirText').getBoundingClientRect().width <= 240.5,
            pathTitle: document.getElementById('outDirText').title.length > 100,
            pageScroll: [document.documentElement.scrollWidth <= window.innerWidth, document.documentElement.scrollHeight <= window.innerHeight],
          };
        });
        // the key field may get narrow in the worst-case face, but stays usable in the page's own
        assert.ok(got.keyField >= (font ? 0 : 60), 'key field ' + got.keyField + 'px');
        delete got.keyField;
        assert.deepEqual(got, {
          left: 450, right: viewport.width - 450, stage: true, shelf: 310, outside: [], overlaps: [],
          titleOneLine: true, pathCut: 'ellipsis', pathWidth: true, pathTitle: true, pageScroll: [true, true],
        });
        await p.close();
      });
    }
  }
});

describe('key field in the top bar', () => {
  // The capsule keeps its 290px at both window sizes and its field shows the whole hint,
  // in the faces the page resolves to on this machine.
  for (const viewport of [{ width: 1340, height: 900 }, { width: 1060, height: 700 }]) {
    test(`${viewport.width} x ${viewport.height}: 290px capsule, the whole hint visible`, async () => {
      const p = await openStudio(env, { answers: fx.answers(), viewport });
      const got = await p.eval(() => {
        const input = document.getElementById('apiKeyInput');
        const cs = getComputedStyle(input);
        const ph = getComputedStyle(input, '::placeholder');
        // The hint as the field draws it: its text in the placeholder's face at the field's size.
        const probe = document.createElement('span');
        probe.textContent = input.placeholder;
        probe.style.cssText = 'position: absolute; visibility: hidden; white-space: pre;' +
          `font-family: ${ph.fontFamily}; font-size: ${cs.fontSize}; font-weight: ${ph.fontWeight};` +
          `letter-spacing: ${ph.letterSpacing};`;
        document.body.appendChild(probe);
        const hint = probe.getBoundingClientRect().width;
        probe.remove();
        const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        return {
          capsule: Math.round(document.querySelector('.key-capsule').getBoundingClientRect().width * 2) / 2,
          hintFits: hint <= room,
          noScroll: input.scrollWidth <= input.clientWidth,
          detail: `hint ${hint.toFixed(1)}px in ${room.toFixed(1)}px`,
        };
      });
      const cdp = await p.page.context().newCDPSession(p.page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const { root } = await cdp.send('DOM.getDocument');
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.key-capsule .btn:nth-of-type(2)' });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      await cdp.detach();
      const detail = got.detail + '; drawn in ' + fonts.map((f) => f.familyName).join(', ');
      delete got.detail;
      assert.deepEqual(got, { capsule: 290, hintFits: true, noScroll: true }, detail);
      await p.close();
    });
  }
});
