// Snapshots as the backend sends them, built around the studio's built-in catalogues.

const RATIOS = ['16:9', '9:16', '1:1', '4:3', '3:4'];

function video(label, badge, seconds, def, fixed, ratios, res, minRefs, maxRefs, note, flags, prices) {
  return {
    label, badge, seconds, default: def, fixed_seconds: fixed, ratios, res,
    min_refs: minRefs, max_refs: maxRefs, ref_note: note,
    audio: flags.audio || false, ref_audios: flags.ref_audios || false,
    last_frame: flags.last_frame || false, input_video: flags.input_video || false,
    prices,
  };
}

export function videoModels() {
  return {
    'vemto/seedance-2.5': video('Vemto Seedance 2.5 Pro', 'Khuyên dùng · Có âm thanh & 1080p',
      [5, 8, 10, 12, 15, 30], 10, false, [...RATIOS, '21:9', 'auto'], ['720p', '1080p'], 0, 9,
      '0–9 ảnh (Text-to-Video & Image-to-Video)', { audio: true, ref_audios: true, last_frame: true },
      { 5: 7000, 8: 9250, 10: 10750, 12: 12750, 15: 15750, 30: 23250 }),
    'seedance-2.5': video('Seedance 2.5 Tiêu chuẩn', 'Tiết kiệm · Tối đa 30s',
      [5, 10, 15, 20, 25, 30], 5, false, [...RATIOS], ['720p'], 0, 10,
      '0–10 ảnh (khuyến nghị 1–10 ảnh)', {},
      { 5: 4200, 10: 6450, 15: 9450, 20: 13950, 25: 13950, 30: 13950 }),
    'seedance-2.5-10s': video('Seedance 2.5 (Cố định 10s)', 'Image-to-Video · 10 giây',
      [10], 10, true, [...RATIOS], ['720p'], 1, 9, 'Bắt buộc 1–9 ảnh tham chiếu', {}, { 10: 30000 }),
    'seedance-2.5-30s': video('Seedance 2.5 (Cố định 30s)', 'Image-to-Video · 30 giây',
      [30], 30, true, [...RATIOS], ['720p'], 1, 9, 'Bắt buộc 1–9 ảnh tham chiếu', {}, { 30: 50000 }),
    'seedance-2.0-fast': video('Seedance 2.0 Fast', 'Tốc độ nhanh · Giá rẻ',
      [5, 10, 15], 5, false, [...RATIOS], ['720p'], 0, 10, '0–10 ảnh tham chiếu', {},
      { 5: 3300, 10: 5550, 15: 8550 }),
    'veo-3.1': video('Google Veo 3.1', 'Điện ảnh · Có khung cuối',
      [4, 6, 8], 8, false, ['16:9', '9:16'], [], 0, 3, '0–3 ảnh tham chiếu', { last_frame: true },
      { 4: 2500, 6: 2500, 8: 2500 }),
    'google-omni-flash': video('Google Omni Flash', 'Hỗ trợ Video gốc (input_video)',
      [5, 10], 5, false, ['16:9', '9:16'], ['720p'], 0, 3, '0–3 ảnh hoặc input_video',
      { input_video: true }, { 5: 3300, 10: 3300 }),
  };
}

const SIZES = ['1024x1024', '1536x1024', '1024x1536', '1152x864', '864x1152'];

export function imageModels() {
  return {
    'req/gpt-image-2': {
      label: 'GPT Image 2', badge: 'Khuyên dùng · Cực nét & Chân thực',
      desc: 'Mô hình tạo ảnh chân thực cao cấp.', sizes: [...SIZES], default_size: '1024x1024', price: 1000,
    },
    'req/gemini-3.0-pro-image': {
      label: 'Gemini 3.0 Pro Image', badge: 'Google Gemini · Sáng tạo phong phú',
      desc: 'Mô hình tạo ảnh đỉnh cao.', sizes: [...SIZES], default_size: '1024x1024', price: 1000,
    },
  };
}

export function config(overrides = {}) {
  return {
    api_key: '', save_key: true, out_dir: '/home/u/Videos/Vemto Studio', email: '',
    has_session: false, model: 'vemto/seedance-2.5', prompt: '', opts: {}, images: [],
    use_images: false, image_model: 'req/gpt-image-2', image_prompt: '', image_size: '1024x1024',
    active_tab: 'video', ...overrides,
  };
}

export function wallet() {
  return { available: null, balance: null, spent: null, email: '', updated: '', error: '' };
}

export function updateDownload() {
  return { status: 'idle', percent: 0, downloaded_mb: 0, total_mb: 0, speed_mb: 0, error: '' };
}

// A release record as the release check stores it: a newer, not mandatory release.
export function updateInfo(overrides = {}) {
  return {
    available: true, forced: false, current_version: '2.5.0', latest_version: '2.6.0',
    title: 'Vemto Studio 2.6.0', changelog: ['Tải video nhanh hơn', 'Sửa lỗi hiển thị'],
    downloads: { windows_installer: '', windows_portable: '', mac_dmg: 'https://vemto.example/v.dmg' },
    pub_date: '2025-05-01', ...overrides,
  };
}

export function initState(overrides = {}) {
  const { config: cfg, ...rest } = overrides;
  return {
    app_name: 'Vemto Video Studio', app_version: '2.5.0',
    video_models: videoModels(), default_video_model: 'vemto/seedance-2.5',
    image_models: imageModels(), default_image_model: 'req/gpt-image-2',
    models_version: 1, logo: '', config: config(cfg), wallet: wallet(), update_info: null,
    update_download: updateDownload(), video_history: [], image_history: [], logs: [],
    ...rest,
  };
}

export function pollState(overrides = {}) {
  return {
    wallet: wallet(), update_info: null, update_download: updateDownload(), video_history: [],
    image_history: [], logs: [], has_session: false, email: '', models_version: 1,
    video_models: videoModels(), image_models: imageModels(), ...overrides,
  };
}

// The answers a started page needs, plus any given.
export function answers(overrides = {}) {
  return {
    get_init_state: initState(),
    poll_state: pollState(),
    save_config: { ok: true },
    ...overrides,
  };
}

// Gallery entries as the enrichment sends them: a finished video with its file, and
// a saved picture.
export function videoEntry(id, overrides = {}) {
  return {
    id, type: 'video', model: 'vemto/seedance-2.5', seconds: '10', aspect_ratio: '16:9',
    status: 'completed', progress: 100, time: '2025-03-01 10:00', prompt: 'Video ' + id,
    has_file: true, file_path: '/home/u/Videos/Vemto Studio/' + id + '.mp4',
    video_url: '/video?file=%2Fhome%2Fu%2F' + encodeURIComponent(id) + '.mp4',
    file_size_mb: 12.5, tracking: false, ...overrides,
  };
}

export function imageEntry(id, overrides = {}) {
  return {
    id, type: 'image', model: 'req/gpt-image-2', size: '1024x1024', mode: 'text_to_image',
    prompt: 'Image ' + id, file_path: '/home/u/Videos/Vemto Studio/' + id + '.png', file_name: id + '.png',
    file_size_kb: 250.5, time: '2025-03-01 10:00', has_file: true,
    image_url: '/image?file=%2Fhome%2Fu%2F' + encodeURIComponent(id) + '.png', ...overrides,
  };
}

// Bridge answers whose snapshots both carry these histories.
export function withHistories(videos, images, more = {}) {
  return answers({
    get_init_state: initState({ video_history: videos, image_history: images }),
    poll_state: pollState({ video_history: videos, image_history: images }),
    ...more,
  });
}
