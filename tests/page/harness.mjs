// Drives the joined studio page in headless Chromium with a stand-in bridge.
//
// The stand-in `window.studio.api` records every call (arguments cloned as JSON,
// with the fake clock's time) and answers from per-operation fixtures. The page's
// timers run on a fake clock that the test advances, so start-up, the poll and the
// button delays are checked without waiting.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_FILE =
  process.env.STUDIO_PAGE_HTML || path.resolve(here, '../../build/test/page/studio.html');

// Every operation of the page-call table; the stand-in offers each as a function.
export const OPERATIONS = [
  'get_init_state', 'poll_state', 'save_config', 'refresh_media_models',
  'pick_reference_images', 'preview_video_payload', 'submit_video', 'pick_single_image',
  'submit_image_gen', 'open_output_dir', 'save_file_as', 'resume_job', 'cancel_job_api',
  'delete_history_item', 'delete_image_item', 'pick_output_dir', 'test_api_key',
  'check_wallet_now', 'create_topup_qr', 'open_web_topup', 'start_auto_update',
  'check_update_manual',
];

// A 1x1 PNG, served for /image and /thumb requests and used as a data: reference.
export const PNG_BYTES = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==',
  'base64',
);
export const PNG_DATA_URI = 'data:image/png;base64,' + PNG_BYTES.toString('base64');

// Loopback server for the page and the media it asks for; it keeps every request.
export async function startServer() {
  const html = fs.readFileSync(PAGE_FILE);
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/' || url.pathname === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(html);
    } else if (url.pathname === '/image' || url.pathname === '/thumb') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(PNG_BYTES);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = 'http://127.0.0.1:' + server.address().port;
  return {
    origin,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// extraArgs: more command-line switches for Chromium (the benchmarks' own).
export async function launchBrowser(extraArgs = []) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'studio-page-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', ...extraArgs,
    ],
    viewport: { width: 1340, height: 900 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its own script.
function standIn({ answers, bridgeAtLoad, operations }) {
  const realSetTimeout = window.setTimeout.bind(window);
  const flush = () => new Promise((r) => realSetTimeout(r, 0));
  let now = 0;
  let seq = 0;
  const timers = new Map();
  const add = (fn, ms, args, every) => {
    const id = ++seq;
    const delay = Math.max(0, Number(ms) || 0);
    timers.set(id, { fn, at: now + delay, every: every ? Math.max(1, delay) : null, args });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
  window.clearTimeout = (id) => timers.delete(id);
  window.clearInterval = (id) => timers.delete(id);
  window.__errors = [];
  window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => window.__errors.push('rejection: ' + String(e.reason)));
  window.__clock = {
    now: () => now,
    async tick(ms) {
      await flush();
      const end = now + ms;
      for (;;) {
        let nextId = null;
        let next = null;
        for (const [id, t] of timers) {
          if (t.at <= end && (next === null || t.at < next.at)) {
            nextId = id;
            next = t;
          }
        }
        if (next === null) break;
        now = next.at;
        if (next.every !== null) next.at = now + next.every;
        else timers.delete(nextId);
        try {
          if (typeof next.fn === 'function') next.fn(...next.args);
        } catch (e) {
          window.__errors.push(String(e && e.message ? e.message : e));
        }
        await flush();
        await flush();
      }
      now = end;
      await flush();
    },
    intervals: () => [...timers.values()].filter((t) => t.every !== null).map((t) => t.every),
  };

  window.__dialogs = [];
  window.__dialogAnswers = { confirm: [], prompt: [] };
  window.alert = (msg) => {
    window.__dialogs.push({ type: 'alert', message: String(msg) });
  };
  window.confirm = (msg) => {
    window.__dialogs.push({ type: 'confirm', message: String(msg) });
    const a = window.__dialogAnswers.confirm;
    return a.length ? a.shift() : true;
  };
  window.prompt = (msg) => {
    window.__dialogs.push({ type: 'prompt', message: String(msg) });
    const a = window.__dialogAnswers.prompt;
    return a.length ? a.shift() : null;
  };

  // Answers: a value (answered as a copy), {__reject: text}, {__hold: true}
  // (kept pending until the test settles it), or {__seq: [reply, ...]} (one per
  // call, the last one repeating).
  window.__answers = answers;
  window.__calls = [];
  window.__held = [];
  const answer = (op, args) => {
    let reply = window.__answers[op];
    if (reply && Array.isArray(reply.__seq)) reply = reply.__seq.length > 1 ? reply.__seq.shift() : reply.__seq[0];
    if (reply === undefined) return Promise.reject(new Error('no answer for ' + op));
    if (reply && reply.__reject) return Promise.reject(new Error(reply.__reject));
    if (reply && reply.__hold) {
      return new Promise((resolve, reject) => window.__held.push({ op, resolve, reject }));
    }
    return Promise.resolve(JSON.parse(JSON.stringify(reply)));
  };
  const api = {};
  for (const op of operations) {
    api[op] = (...args) => {
      window.__calls.push({ op, at: now, args: JSON.parse(JSON.stringify(args)) });
      return answer(op, args);
    };
  }
  window.__bridge = api;
  window.__installBridge = (withEvent) => {
    window.studio = { api, ready: true };
    if (withEvent) window.dispatchEvent(new Event('studioready'));
  };
  window.__dispatchReady = () => window.dispatchEvent(new Event('studioready'));
  if (bridgeAtLoad) window.__installBridge(false);
}

export class Studio {
  constructor(page, server) {
    this.page = page;
    this.server = server;
  }

  tick(ms) {
    return this.page.evaluate((n) => window.__clock.tick(n), ms);
  }

  async calls(op) {
    const all = await this.page.evaluate(() => window.__calls);
    return op ? all.filter((c) => c.op === op) : all;
  }

  dialogs() {
    return this.page.evaluate(() => window.__dialogs);
  }

  errors() {
    return this.page.evaluate(() => window.__errors);
  }

  setAnswer(op, reply) {
    return this.page.evaluate(([o, s]) => {
      window.__answers[o] = s;
    }, [op, reply]);
  }

  answerDialogs(kind, values) {
    return this.page.evaluate(([k, v]) => {
      window.__dialogAnswers[k].push(...v);
    }, [kind, values]);
  }

  // Settles a held call of an operation: the oldest, or the newest with which = -1.
  settle(op, value, reject = false, which = 0) {
    return this.page.evaluate(([o, v, r, w]) => {
      const held = window.__held.map((h, i) => [h, i]).filter(([h]) => h.op === o);
      const i = (w < 0 ? held[held.length - 1] : held[0])[1];
      const [h] = window.__held.splice(i, 1);
      if (r) h.reject(new Error(String(v)));
      else h.resolve(v);
    }, [op, value, reject, which]);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  value(id) {
    return this.page.evaluate((i) => document.getElementById(i).value, id);
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  // Clicks through the page (not the mouse) so a fake clock never stalls input.
  click(selector) {
    return this.page.evaluate((s) => {
      const node = document.querySelector(s);
      if (!node) throw new Error('no element ' + s);
      node.click();
    }, selector);
  }

  close() {
    return this.page.close();
  }
}

// Opens the page. answers: operation -> reply. bridgeAtLoad: the bridge object is
// there before the page's script runs (as with the real window's user script).
// started: also advance the clock past the start-up timer.
export async function openStudio(env, { answers = {}, bridgeAtLoad = true, started = true, viewport } = {}) {
  const page = await env.browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.addInitScript(standIn, { answers, bridgeAtLoad, operations: OPERATIONS });
  await page.goto(env.server.origin + '/');
  const studio = new Studio(page, env.server);
  if (started) await studio.tick(300);
  return studio;
}

// One browser and one server per test file.
export async function setup() {
  const [browser, server] = await Promise.all([launchBrowser(), startServer()]);
  return {
    browser,
    server,
    async teardown() {
      await browser.close();
      await server.close();
    },
  };
}
