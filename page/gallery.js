// ============================================================================
// Gallery, stages, output folder, log view and the tracking dialog
// ============================================================================

// Status words of jobs that ended without a video: red badge, no progress track.
const FAILURE_WORDS = ['failed', 'error', 'cancelled', 'canceled'];

const timeCollator = new Intl.Collator();

// The gallery is redrawn on every poll over lists that may hold thousands of
// entries, so the cards live on between redraws, keyed by kind and id, and only
// what changed is written into the document.
const gallery = {
  cards: new Map(),
  byNode: new WeakMap(),
  generation: 0,
  emptyCell: null,
  listening: false,
  // what the last redraw was made from: the filter, and for each list position
  // the entry's id and time and the card that shows it (null when none does)
  filter: null,
  videoIds: [],
  videoTimes: [],
  videoCards: [],
  imageIds: [],
  imageTimes: [],
  imageCards: [],
  // the lists and the shown entries' ids the last redraw was made from
  videoList: null,
  imageList: null,
  shown: [],
  // the boxes of whole rows the cards are laid out in, the column count they were
  // cut for, the cards in their order, and what watches the width
  boxes: [],
  cols: 0,
  order: [],
  resizes: null,
  // what tells the boxes far from the view, those boxes, and what tells a card
  // without its picture that came into a near box when it comes near itself
  nears: null,
  far: new Set(),
  nearCards: null,
};

// A box of cards is skipped by the browser while out of view. Checking every card
// for that on every frame cost more than the frame's other work at 10,000 cards;
// a few hundred boxes cost next to nothing, and a box small enough keeps little
// beyond the view drawn: with four rows instead of eight the web process held some
// 11 MiB less over a long shelf of pictures, for no more long frames.
const ROWS_PER_BOX = 4;

// A box this far out of the view (in view heights, above or below) lets go of its
// cards' pictures, and has them back as it comes nearer: every picture kept decoded
// held the web view's memory by the hundred megabytes over a few thousand cards.
// Beyond the distance lazy loading looks ahead, so a picture is back well before it shows.
const KEEP_PICTURES = '100%';

// Stands for a list item that is not an entry, so that it never matches one.
const NOT_AN_ENTRY = {};

const logView = { lines: new Map(), generation: 0, list: null };

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function firstChars(text, n) {
  return Array.from(text).slice(0, n).join('');
}

function nonZero(v) {
  const n = Number(v);
  return v !== null && v !== '' && Number.isFinite(n) && n !== 0;
}

function hasFile(entry) {
  return entry.has_file === true;
}

function modelOf(entry) {
  return entry.model == null ? '' : entry.model;
}

function statusWord(entry) {
  const s = entry.status == null ? '' : String(entry.status).toLowerCase();
  return s === '' ? 'completed' : s;
}

function progressOf(entry) {
  let p = Number(entry.progress);
  if (!Number.isFinite(p)) p = 0;
  if (p === 0 && hasFile(entry)) p = 100;
  return p;
}

// ---------------------------------------------------------------------------
// Shelf tabs and filter
// ---------------------------------------------------------------------------

function switchShelfTab(tab) {
  const showGallery = tab === 'gallery';
  const showLogs = tab === 'logs';
  $('tabGalleryBtn').classList.toggle('active', showGallery);
  $('tabLogsBtn').classList.toggle('active', showLogs);
  $('galleryView').style.display = showGallery ? 'grid' : 'none';
  $('shelfFilters').style.display = showGallery ? 'flex' : 'none';
  $('logsView').style.display = showLogs ? 'flex' : 'none';
  // the window may have changed width while the log was shown
  if (showGallery && gallery.listening) fitColumns($('galleryView'));
}

function setGalleryFilter(filter) {
  STATE.galleryFilter = filter;
  $('filterAll').classList.toggle('active', filter === 'all');
  $('filterVideo').classList.toggle('active', filter === 'video');
  $('filterImage').classList.toggle('active', filter === 'image');
  renderUnifiedGallery();
}

// ---------------------------------------------------------------------------
// Cards
// ---------------------------------------------------------------------------

function buildCard(kind) {
  const root = el('div', 'media-card');
  const top = el('div', 'card-top');
  const typeBadge = kind === 'video'
    ? el('span', 'type-badge badge-video', '🎬 VIDEO')
    : el('span', 'type-badge badge-image', '🎨 ẢNH AI');
  const status = el('span', 'status-badge');
  top.appendChild(typeBadge);
  top.appendChild(status);
  const prompt = el('div', 'card-prompt');
  const meta = el('div', 'card-meta');
  const metaLeft = el('span');
  const metaRight = el('span');
  meta.appendChild(metaLeft);
  meta.appendChild(metaRight);
  const actions = el('div', 'card-actions');
  root.appendChild(top);
  root.appendChild(prompt);
  root.appendChild(meta);
  root.appendChild(actions);
  const card = {
    kind, root, status, prompt, meta, metaLeft, metaRight, actions,
    thumb: null, thumbUrl: '', dropped: false, track: null, fill: null, layout: '', active: null, entry: null, generation: 0,
  };
  gallery.byNode.set(root, card);
  return card;
}

function cardButton(act, text, extraClass, title) {
  const b = el('button', 'btn btn-sm' + (extraClass ? ' ' + extraClass : ''), text);
  b.dataset.act = act;
  if (title) b.title = title;
  return b;
}

function fillActions(card, layout) {
  const row = card.actions;
  row.textContent = '';
  if (layout === 'video-file') {
    row.appendChild(cardButton('play', '▶ Phát', 'btn-ruby'));
    row.appendChild(cardButton('reveal', '📂 File'));
  } else if (layout === 'video-job') {
    row.appendChild(cardButton('resume', '↻ Tải / Theo dõi'));
    row.appendChild(cardButton('cancel', 'Hủy'));
  } else {
    row.appendChild(cardButton('show', '👁 Xem', 'btn-violet'));
    row.appendChild(cardButton('send', '🎬 Sang Video', 'btn-ruby', 'Dùng ảnh này để tạo video'));
    row.appendChild(cardButton('reveal', '📂 File'));
  }
  row.appendChild(cardButton('delete', '✕', 'card-del', 'Xóa khỏi danh sách'));
}

// The fields a card shows or hands to its buttons: a card whose entry still holds
// the same values in all of them is left as it is.
function sameCardFields(a, b) {
  return a.id === b.id && a.has_file === b.has_file && a.status === b.status && a.progress === b.progress &&
    a.prompt === b.prompt && a.model === b.model && a.seconds === b.seconds && a.size === b.size &&
    a.file_size_mb === b.file_size_mb && a.file_size_kb === b.file_size_kb && a.image_url === b.image_url &&
    a.video_url === b.video_url && a.file_path === b.file_path;
}

// A card shows the media server's small copy of a local picture: the whole file,
// decoded at full size for every card, held the web view's memory by the gigabyte.
// Any other address stays as it is.
function thumbAddress(url) {
  const m = /^((?:http:\/\/127\.0\.0\.1:\d+)?)\/image\?/.exec(url);
  return m ? m[1] + '/thumb?' + url.slice(m[0].length) : url;
}

// A card's picture follows its box when the box comes near or goes far.
function keepPicture(card, keep) {
  if (!card.thumb) return;
  if (gallery.nearCards) gallery.nearCards.unobserve(card.thumb);
  card.dropped = !keep;
  if (keep) setAttr(card.thumb, 'src', card.thumbUrl);
  else if (card.thumb.hasAttribute('src')) card.thumb.removeAttribute('src');
}

function keepPictures(box, keep) {
  for (let n = box.firstChild; n; n = n.nextSibling) {
    const card = gallery.byNode.get(n);
    if (card) keepPicture(card, keep);
  }
}

// A card that a list change moved across a box's edge is left as it is: one that
// went into a far box keeps its picture until the box comes near and goes again, one
// without its picture in a near box has it back once it comes near itself.
function placedPictures(boxes, count) {
  if (!gallery.nearCards) return;
  for (let b = 0; b < count; b++) {
    if (gallery.far.has(boxes[b])) continue;
    for (let n = boxes[b].firstChild; n; n = n.nextSibling) {
      const card = gallery.byNode.get(n);
      if (card && card.dropped && card.thumb) gallery.nearCards.observe(card.thumb);
    }
  }
}

// Writes the entry into its card, touching only the parts whose look changed.
function updateCard(card, entry, active) {
  const video = card.kind === 'video';
  const file = hasFile(entry);
  const word = statusWord(entry);
  const p = progressOf(entry);

  if (card.active !== active) {
    card.root.classList.toggle(video ? 'active' : 'active-image', active);
    card.active = active;
  }

  setAttr(card.status, 'class', 'status-badge st-' + cleanToken(word));
  let badge;
  if (video && file) badge = 'SẴN SÀNG PHÁT';
  else if (!video && file) badge = 'ĐÃ LƯU';
  else badge = word + (p ? ' ' + p + '%' : '');
  setText(card.status, badge);

  const thumbUrl = !video && entry.image_url ? thumbAddress(String(entry.image_url)) : '';
  if (thumbUrl) {
    if (!card.thumb) {
      card.thumb = document.createElement('img');
      card.thumb.className = 'card-thumb';
      card.thumb.alt = 'Thumbnail';
      card.thumb.loading = 'lazy';
      card.thumb.decoding = 'async';
      card.root.insertBefore(card.thumb, card.prompt);
    }
    card.thumbUrl = thumbUrl;
    if (!card.dropped) setAttr(card.thumb, 'src', thumbUrl);
  } else if (card.thumb) {
    if (gallery.nearCards) gallery.nearCards.unobserve(card.thumb);
    card.thumb.remove();
    card.thumb = null;
    card.thumbUrl = '';
    card.dropped = false;
  }

  const promptText = str(entry.prompt);
  setText(card.prompt, promptText || str(entry.id));
  setAttr(card.prompt, 'title', promptText);

  setText(card.metaLeft, str(entry.model));
  let right = video ? (str(entry.seconds) === '' ? '' : str(entry.seconds) + 's') : str(entry.size);
  right += ' ';
  if (nonZero(entry.file_size_mb)) right += '· ' + str(entry.file_size_mb) + 'MB';
  else if (nonZero(entry.file_size_kb)) right += '· ' + str(entry.file_size_kb) + 'KB';
  setText(card.metaRight, right);

  const showTrack = video && !file && !FAILURE_WORDS.includes(word);
  if (showTrack) {
    if (!card.track) {
      card.track = el('div', 'progress-track');
      card.fill = el('div', 'progress-fill');
      card.track.appendChild(card.fill);
      card.root.insertBefore(card.track, card.actions);
    }
    const width = Math.max(8, p) + '%';
    if (card.fill.style.width !== width) card.fill.style.width = width;
  } else if (card.track) {
    card.track.remove();
    card.track = null;
    card.fill = null;
  }

  const layout = video ? (file ? 'video-file' : 'video-job') : 'image';
  if (card.layout !== layout) {
    fillActions(card, layout);
    card.layout = layout;
  }
  card.entry = entry;
}

function onGalleryClick(ev) {
  const root = ev.target.closest('.media-card');
  if (!root || !gallery.byNode.has(root)) return;
  const card = gallery.byNode.get(root);
  const e = card.entry;
  const button = ev.target.closest('button');
  if (button && root.contains(button)) {
    switch (button.dataset.act) {
      case 'play': playVideoById(e.id); break;
      case 'reveal': openFileLoc(e.file_path); break;
      case 'resume': resumeVideoJob(e.id, modelOf(e)); break;
      case 'cancel': cancelVideoJob(e.id); break;
      case 'show': displayImageById(e.id); break;
      case 'send': sendMediaImageToVideo(e.image_url); break;
      case 'delete': deleteMediaItem(e.id, card.kind); break;
      default: break;
    }
    return;
  }
  if (card.kind === 'video') {
    if (hasFile(e)) {
      switchStudioMode('video');
      playVideoItem(e, true);
    } else {
      fire('resume_job', e.id, modelOf(e));
      showToast('Đang kiểm tra tiến độ video ' + str(e.id) + '...');
    }
  } else {
    switchStudioMode('image');
    displayImageItem(e);
  }
}

// ---------------------------------------------------------------------------
// The gallery
// ---------------------------------------------------------------------------

// Puts the wanted nodes (from..to of the list) into the container in order, moving
// only nodes that are out of place; nodes that are not wanted anywhere must already
// be gone.
function placeInOrder(container, nodes, from = 0, to = nodes.length) {
  let cursor = container.firstChild;
  for (let i = from; i < to; i++) {
    const node = nodes[i];
    if (cursor === node) {
      cursor = cursor.nextSibling;
    } else {
      container.insertBefore(node, cursor);
    }
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
}

// The common poll: every position of the list still holds an entry of the same id
// and time, so the order and the cards' places from the last redraw still hold and
// each card only compares its entry. False, part-way, as soon as something moved.
function refreshInPlace(list, kind) {
  const ids = gallery[kind + 'Ids'];
  const times = gallery[kind + 'Times'];
  const cards = gallery[kind + 'Cards'];
  if (list.length !== ids.length) return false;
  const shown = kind === 'video' ? STATE.currentPlayingVideoId : STATE.currentViewingImageId;
  for (let i = 0; i < list.length; i++) {
    const e = list[i];
    if (!isMap(e)) {
      if (ids[i] !== NOT_AN_ENTRY) return false;
      continue;
    }
    if (e.id !== ids[i] || e.time !== times[i]) return false;
    const card = cards[i];
    if (card !== null) refreshCard(card, e, shown != null && e.id === shown);
  }
  return true;
}

// The count of columns the cards' auto-fill grid comes to at this width.
function columnCount(grid, width) {
  const style = getComputedStyle(grid);
  const min = parseFloat(style.getPropertyValue('--card-min'));
  const gap = parseFloat(style.getPropertyValue('--card-gap'));
  return Math.max(1, Math.floor((width + gap) / (min + gap)));
}

// Each box holds a whole number of rows at the current column count, so that only
// the last row of the gallery may be part-empty. A card that comes or goes moves one
// card across each later box's edge; every other card stays where it is.
function placeCards(grid, cards) {
  if (!gallery.cols) gallery.cols = columnCount(grid, grid.getBoundingClientRect().width);
  const per = gallery.cols * ROWS_PER_BOX;
  const boxes = gallery.boxes;
  const need = Math.ceil(cards.length / per);
  while (boxes.length < need) {
    const box = el('div', 'media-rows');
    boxes.push(box);
    if (gallery.nears) gallery.nears.observe(box);
  }
  for (let b = 0; b < need; b++) placeInOrder(boxes[b], cards, b * per, Math.min(cards.length, (b + 1) * per));
  while (boxes.length > need) {
    const box = boxes.pop();
    box.remove();
    gallery.far.delete(box);
    if (gallery.nears) gallery.nears.unobserve(box);
  }
  placedPictures(boxes, need);
  gallery.order = cards;
  if (!cards.length) {
    if (!gallery.emptyCell) gallery.emptyCell = el('div', 'gallery-empty', 'Chưa có tác phẩm nào trong thư viện.');
    placeInOrder(grid, [gallery.emptyCell]);
  } else {
    placeInOrder(grid, boxes);
  }
}

// The column count follows the gallery's width; the boxes are cut anew when it
// changes. A hidden gallery (the log shown) keeps its boxes until it shows again.
function fitColumns(grid) {
  const width = grid.getBoundingClientRect().width;
  if (width === 0) return;
  const cols = columnCount(grid, width);
  if (cols === gallery.cols) return;
  gallery.cols = cols;
  placeCards(grid, gallery.order);
}

// Watched through its scroller, whose size the regrouping leaves alone: watching
// the gallery itself, whose height the regrouping changes, would report a loop.
function watchColumns(grid) {
  gallery.resizes = new ResizeObserver(() => fitColumns(grid));
  gallery.resizes.observe(grid.parentElement);
}

function watchNearness(grid) {
  gallery.nears = new IntersectionObserver((seen) => {
    for (const e of seen) {
      // a hidden gallery (the log shown) keeps its pictures as they are
      if (e.boundingClientRect.height === 0) continue;
      if (e.isIntersecting === !gallery.far.has(e.target)) continue;
      if (e.isIntersecting) gallery.far.delete(e.target);
      else gallery.far.add(e.target);
      keepPictures(e.target, e.isIntersecting);
    }
  }, { root: grid.parentElement, rootMargin: KEEP_PICTURES + ' 0px' });
  gallery.nearCards = new IntersectionObserver((seen) => {
    for (const e of seen) {
      if (!e.isIntersecting) continue;
      const card = gallery.byNode.get(e.target.parentNode);
      if (card && card.thumb === e.target) keepPicture(card, true);
    }
  }, { root: grid.parentElement, rootMargin: KEEP_PICTURES + ' 0px' });
  for (const box of gallery.boxes) gallery.nears.observe(box);
}

function rememberPlaces(list, kind, cards) {
  const ids = new Array(list.length);
  const times = new Array(list.length);
  for (let i = 0; i < list.length; i++) {
    const e = list[i];
    ids[i] = isMap(e) ? e.id : NOT_AN_ENTRY;
    times[i] = isMap(e) ? e.time : undefined;
  }
  gallery[kind + 'Ids'] = ids;
  gallery[kind + 'Times'] = times;
  gallery[kind + 'Cards'] = cards;
}

function isActive(kind, entry) {
  const shown = kind === 'video' ? STATE.currentPlayingVideoId : STATE.currentViewingImageId;
  return shown != null && entry.id === shown;
}

function refreshCard(card, entry, active) {
  if (card.active !== active || !sameCardFields(card.entry, entry)) updateCard(card, entry, active);
  else card.entry = entry;
}

// Newest first by the time text; equal times keep the combined order (videos
// before images), which the stable sort preserves.
function sortedItems(videos, images, filter) {
  const items = [];
  const collect = (list, kind) => {
    for (let i = 0; i < list.length; i++) {
      if (isMap(list[i])) items.push({ kind, index: i, entry: list[i], time: str(list[i].time) });
    }
  };
  if (filter === 'all' || filter === 'video') collect(videos, 'video');
  if (filter === 'all' || filter === 'image') collect(images, 'image');
  items.sort((a, b) => (a.time === b.time ? 0 : timeCollator.compare(b.time, a.time)));
  return items;
}

function renderUnifiedGallery() {
  const grid = $('galleryView');
  if (!gallery.listening) {
    grid.addEventListener('click', onGalleryClick);
    watchColumns(grid);
    watchNearness(grid);
    gallery.listening = true;
  }
  const videos = asList(STATE.videoHistory);
  const images = asList(STATE.imageHistory);
  setText($('totalMediaCount'), String(videos.length + images.length));
  const filter = STATE.galleryFilter;

  // A poll whose lists did not change hands over the very lists of the last redraw.
  const shown = [STATE.currentPlayingVideoId, STATE.currentViewingImageId];
  if (
    filter === gallery.filter && videos === gallery.videoList && images === gallery.imageList &&
    shown[0] === gallery.shown[0] && shown[1] === gallery.shown[1]
  ) {
    return;
  }
  const remember = () => {
    gallery.videoList = videos;
    gallery.imageList = images;
    gallery.shown = shown;
  };

  if (filter === gallery.filter && refreshInPlace(videos, 'video') && refreshInPlace(images, 'image')) {
    remember();
    return;
  }

  const items = sortedItems(videos, images, filter);
  const generation = ++gallery.generation;
  const nodes = [];
  const videoCards = new Array(videos.length).fill(null);
  const imageCards = new Array(images.length).fill(null);
  const seen = new Map();
  for (const { kind, index, entry } of items) {
    // the same id may come twice (an unclaimed file named like a job): the
    // occurrence tells their cards apart
    const base = kind + '\n' + str(entry.id);
    const n = seen.get(base) || 0;
    seen.set(base, n + 1);
    const key = base + '\n' + n;
    const active = isActive(kind, entry);
    let card = gallery.cards.get(key);
    if (!card) {
      card = buildCard(kind);
      gallery.cards.set(key, card);
      updateCard(card, entry, active);
    } else {
      refreshCard(card, entry, active);
    }
    card.generation = generation;
    nodes.push(card.root);
    (kind === 'video' ? videoCards : imageCards)[index] = card;
  }
  for (const [key, card] of gallery.cards) {
    if (card.generation !== generation) {
      if (gallery.nearCards && card.thumb) gallery.nearCards.unobserve(card.thumb);
      card.root.remove();
      gallery.cards.delete(key);
    }
  }
  placeCards(grid, nodes);

  gallery.filter = filter;
  rememberPlaces(videos, 'video', videoCards);
  rememberPlaces(images, 'image', imageCards);
  remember();
}

// ---------------------------------------------------------------------------
// Stages
// ---------------------------------------------------------------------------

function setStageTitle(id, lead, entry) {
  const title = $(id);
  const text = str(entry.prompt) || str(entry.id);
  title.textContent = lead;
  title.appendChild(el('b', null, firstChars(text, 75)));
}

function playVideoItem(entry, autoplay) {
  if (!isMap(entry) || !entry.video_url) return;
  STATE.currentPlayingVideoId = entry.id;
  STATE.currentPlayingVideoFile = entry.file_path == null ? '' : entry.file_path;
  $('emptyVideoStage').style.display = 'none';
  const player = $('mainVideoPlayer');
  player.style.display = 'block';
  const url = String(entry.video_url);
  // a repeated play of the shown video must not reload it
  if (player.getAttribute('src') !== url) player.src = url;
  if (autoplay === undefined || autoplay) {
    try {
      const started = player.play();
      if (started && typeof started.catch === 'function') started.catch(() => {});
    } catch (e) {
      // the web view may refuse to play; the user can still press play
    }
  }
  setStageTitle('videoStageTitle', '🎬 Đang chiếu: ', entry);
  for (const id of ['btnRevealVideo', 'btnSaveVideoAs', 'btnLoopVideo']) $(id).style.display = 'inline-flex';
  renderUnifiedGallery();
}

function displayImageItem(entry) {
  if (!isMap(entry) || !entry.image_url) return;
  STATE.currentViewingImageId = entry.id;
  STATE.currentViewingImageFile = entry.file_path == null ? '' : entry.file_path;
  STATE.currentViewingImageUrl = entry.image_url;
  $('emptyImageStage').style.display = 'none';
  const img = $('mainImageDisplay');
  img.style.display = 'block';
  img.src = String(entry.image_url);
  setStageTitle('imageStageTitle', '🎨 Đang xem: ', entry);
  for (const id of ['btnSendToVideo', 'btnRevealImage', 'btnSaveImageAs']) $(id).style.display = 'inline-flex';
  renderUnifiedGallery();
}

function playVideoById(id) {
  const entry = asList(STATE.videoHistory).find((e) => isMap(e) && e.id === id);
  if (!entry) return;
  switchStudioMode('video');
  playVideoItem(entry, true);
}

function displayImageById(id) {
  const entry = asList(STATE.imageHistory).find((e) => isMap(e) && e.id === id);
  if (!entry) return;
  switchStudioMode('image');
  displayImageItem(entry);
}

function toggleLoopVideo() {
  const player = $('mainVideoPlayer');
  player.loop = !player.loop;
  $('btnLoopVideo').textContent = player.loop ? '🔁 Lặp: Bật' : '🔁 Lặp: Tắt';
}

function toggleZoomImage() {
  $('mainImageDisplay').classList.toggle('zoomed');
}

function revealCurrentVideo() {
  openFileLoc(STATE.currentPlayingVideoFile);
}

// The dialog answers only once the user has chosen; a refused copy is shown, a
// cancelled one (no error) is not.
async function saveCopyOf(path) {
  const ans = await apiRecord('save_file_as', path);
  if (ans && ans.ok !== true && ans.error) showToast(str(ans.error), ERROR_TOAST_MS);
}

function saveCurrentVideoAs() {
  if (STATE.currentPlayingVideoFile) saveCopyOf(STATE.currentPlayingVideoFile);
}

function revealCurrentImage() {
  openFileLoc(STATE.currentViewingImageFile);
}

function saveCurrentImageAs() {
  if (STATE.currentViewingImageFile) saveCopyOf(STATE.currentViewingImageFile);
}

function useImageInVideoForm(ref, message) {
  STATE.videoImages.unshift(ref);
  $('useImages').checked = true;
  renderRefImages();
  switchStudioMode('video');
  showToast(message);
}

function sendCurrentImageToVideo() {
  if (!STATE.currentViewingImageUrl) return;
  const id = STATE.currentViewingImageId;
  useImageInVideoForm(
    { name: 'Ảnh AI #' + (id == null || id === '' ? 'ref' : str(id)), url: STATE.currentViewingImageUrl },
    '🎬 Đã chuyển ảnh sang làm khung mở đầu tạo Video!',
  );
}

function sendMediaImageToVideo(url) {
  if (url == null || url === '') return;
  useImageInVideoForm({ name: 'Ảnh từ Thư viện', url: url }, '🎬 Đã chuyển ảnh sang làm khung tham chiếu tạo Video!');
}

// ---------------------------------------------------------------------------
// Job actions and the output folder
// ---------------------------------------------------------------------------

function openFileLoc(path) {
  if (path != null && path !== '') fire('open_output_dir', path);
}

function resumeVideoJob(id, model) {
  fire('resume_job', id, model);
  showToast('Đang kiểm tra & tải video...');
}

function cancelVideoJob(id) {
  if (!confirm('Gửi yêu cầu hủy tác vụ này lên API?')) return;
  fire('cancel_job_api', id);
}

// Lists that an answer carries replace the page's; an answer without them leaves
// the page's lists as they are.
function takeHistories(ans) {
  if (!isMap(ans)) return;
  if (Array.isArray(ans.video_history)) STATE.videoHistory = ans.video_history;
  if (Array.isArray(ans.image_history)) STATE.imageHistory = ans.image_history;
}

async function deleteMediaItem(id, kind) {
  let op;
  if (kind === 'video') op = 'delete_history_item';
  else if (kind === 'image') op = 'delete_image_item';
  else return;
  try {
    takeHistories(await api(op, id, false));
  } catch (e) {
    // the next poll brings the lists
  }
  renderUnifiedGallery();
}

async function changeOutDir() {
  const ans = await apiRecord('pick_output_dir');
  if (!ans) return;
  if (ans.ok !== true) {
    if (ans.error) showToast(str(ans.error), ERROR_TOAST_MS);
    return;
  }
  $('outDirText').textContent = str(ans.out_dir);
  $('outDirText').title = str(ans.out_dir);
  takeHistories(ans);
  renderUnifiedGallery();
}

// ---------------------------------------------------------------------------
// Log view
// ---------------------------------------------------------------------------

// Lines are keyed by what they show, so a poll that only adds lines at the top
// and drops old ones at the bottom leaves every other line alone. A poll whose
// lines did not change hands over the very list of the last redraw.
function renderLogs(list) {
  if (Array.isArray(list) && list === logView.list) return;
  logView.list = Array.isArray(list) ? list : null;
  const view = $('logsView');
  const entries = asList(list);
  const generation = ++logView.generation;
  const seen = new Map();
  const nodes = [];
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = isMap(entries[i]) ? entries[i] : {};
    const level = e.level == null || e.level === '' ? 'info' : cleanToken(e.level);
    const time = str(e.time);
    const msg = str(e.msg);
    const base = level + '\n' + time + '\n' + msg;
    const n = seen.get(base) || 0;
    seen.set(base, n + 1);
    const key = base + '\n' + n;
    let line = logView.lines.get(key);
    if (!line) {
      const node = el('div', level ? 'log-line ' + level : 'log-line');
      node.appendChild(el('span', 'log-time', '[' + time + ']'));
      node.appendChild(document.createTextNode(msg));
      line = { node, generation };
      logView.lines.set(key, line);
    }
    line.generation = generation;
    nodes.push(line.node);
  }
  for (const [key, line] of logView.lines) {
    if (line.generation !== generation) {
      line.node.remove();
      logView.lines.delete(key);
    }
  }
  placeInOrder(view, nodes);
}

// ---------------------------------------------------------------------------
// Tracking dialog
// ---------------------------------------------------------------------------

function openManualTrackModal() {
  $('manualModal').classList.add('open');
}

function submitManualTrack() {
  const id = $('manualVid').value.trim();
  if (!id) return;
  fire('resume_job', id, $('manualModel').value);
  closeModal('manualModal');
  showToast('Đang theo dõi tác vụ ' + id + '...');
}

// ---------------------------------------------------------------------------
// Pushes from the backend
// ---------------------------------------------------------------------------

async function onVideoCompleted(jobId) {
  showToast('🎉 Video đã tải xong! Đang mở trình chiếu...');
  const d = await apiRecord('poll_state');
  if (!d) return;
  STATE.videoHistory = asList(d.video_history);
  renderUnifiedGallery();
  const entry = STATE.videoHistory.find((e) => isMap(e) && e.id === jobId);
  if (entry && hasFile(entry)) {
    switchStudioMode('video');
    playVideoItem(entry, true);
  }
}

// A submission that the service refused after the page's call had been answered.
function onJobFailed(text) {
  showToast(str(text), ERROR_TOAST_MS);
}

function onImageCompleted(entry) {
  showToast('🎉 Đã tạo ảnh thành công! Đang mở khung tranh...');
  displayImageItem(entry);
  renderUnifiedGallery();
}
