// ============================================================================
// Image form
// ============================================================================

const IMAGE_SIZE_LABELS = {
  '1024x1024': '1:1 (Vuông)',
  '1536x1024': '16:9 (Ngang)',
  '1024x1536': '9:16 (Dọc TikTok)',
  '1152x864': '4:3 (Ngang)',
  '864x1152': '3:4 (Dọc)',
  '2048x2048': '1:1 HD',
  '2048x1152': '16:9 HD',
  '3840x2160': '4K Ngang',
  '2160x3840': '4K Dọc',
};

const IMAGE_FALLBACK_SIZE = '1024x1024';
const IMAGE_FALLBACK_PRICE = 1000;
const IMAGE_BUTTON_RETURN_MS = 1500;

function currentImageRecord() {
  const id = STATE.selectedImageModel;
  return hasOwn(STATE.imageModels, id) && isMap(STATE.imageModels[id]) ? STATE.imageModels[id] : null;
}

// Own-key lookup: a size such as "constructor" must show as its own text.
function imageSizeLabel(size) {
  const key = str(size);
  return hasOwn(IMAGE_SIZE_LABELS, key) ? IMAGE_SIZE_LABELS[key] : key;
}

function imageModelSizes(rec) {
  const sizes = asList(rec.sizes);
  return sizes.length ? sizes : [IMAGE_FALLBACK_SIZE];
}

function onImageModelChange() {
  STATE.selectedImageModel = $('imageModelSelect').value;
  const rec = currentImageRecord();
  if (!rec) return;

  $('imageModelBadge').textContent = str(rec.badge);
  $('imageModelSpecs').textContent = str(rec.desc);

  const sizes = imageModelSizes(rec);
  if (!sizes.includes(STATE.imageSize)) {
    STATE.imageSize = truthy(rec.default_size) ? rec.default_size : sizes[0];
  }

  const row = $('imageSizePills');
  row.textContent = '';
  for (const size of sizes) {
    const pill = el('div', size === STATE.imageSize ? 'pill active-violet' : 'pill', imageSizeLabel(size));
    pill.addEventListener('click', () => {
      STATE.imageSize = size;
      onImageModelChange();
    });
    row.appendChild(pill);
  }

  const money = fmtVnd(rec.price || IMAGE_FALLBACK_PRICE);
  $('imagePriceDisplay').textContent = money + ' / ảnh';
  $('btnCreateImage').textContent = '✨ Bắt đầu tạo Ảnh (' + money + ')';
}

function switchImageSubmode(mode) {
  STATE.imageSubmode = mode;
  const edit = mode === 'image_to_image';
  $('imgSubmodeText').classList.toggle('active', mode === 'text_to_image');
  $('imgSubmodeEdit').classList.toggle('active', edit);
  // the reference stays while hidden: it is still sent with the form
  $('imgRefSection').style.display = edit ? 'flex' : 'none';
  $('imagePromptTitle').textContent = edit ? '2. Yêu cầu chỉnh sửa / biến thể (Prompt)' : '2. Mô tả ảnh (Prompt)';
}

function appendImagePrompt(text) {
  const area = $('imagePromptInput');
  const t = area.value.trim();
  area.value = t ? t.replace(/[.,;\s]+$/, '') + ', ' + text : text;
  area.focus();
}

async function pickSingleImageFile() {
  const ans = await apiRecord('pick_single_image');
  if (!ans || ans.ok !== true || !isMap(ans.image)) return;
  setSingleRefImage(ans.image);
  showToast('Đã tải ảnh tham chiếu');
}

function promptSingleImageUrl() {
  const url = askPictureUrl();
  if (url === null) return;
  setSingleRefImage({ name: url, url: url });
}

function setSingleRefImage(ref) {
  STATE.singleRefImage = ref;
  $('imgDropZone').style.display = 'none';
  $('imgSinglePreview').style.display = 'block';
  $('imgSingleImg').src = isMap(ref) ? str(ref.url) : '';
}

function clearSingleRefImage() {
  STATE.singleRefImage = null;
  $('imgDropZone').style.display = 'flex';
  $('imgSinglePreview').style.display = 'none';
  $('imgSingleImg').src = '';
}

function collectImageForm() {
  return {
    api_key: $('apiKeyInput').value.trim(),
    mode: STATE.imageSubmode,
    model: STATE.selectedImageModel,
    prompt: $('imagePromptInput').value.trim(),
    size: STATE.imageSize,
    reference_image: STATE.singleRefImage == null ? null : STATE.singleRefImage,
  };
}

async function createImage() {
  if (!$('imagePromptInput').value.trim()) {
    alert('Vui lòng nhập mô tả ảnh (Prompt).');
    return;
  }
  if (STATE.imageSubmode === 'image_to_image' && !STATE.singleRefImage) {
    alert('Vui lòng chọn hoặc dán URL ảnh tham chiếu cần chỉnh sửa.');
    return;
  }
  await submitCreateForm(
    'btnCreateImage',
    'submit_image_gen',
    collectImageForm(),
    '✨ Đang tạo ảnh với AI... Kết quả sẽ hiển thị ngay khi hoàn tất!',
    IMAGE_BUTTON_RETURN_MS,
  );
}
