'use strict';

// Shared fixture for the settings-page tests: serves ui/ over loopback HTTP,
// drives Debian's Chromium through playwright-core and puts a recording
// stand-in for the native bridge (`window.velmora`) in front of the page.

const assert = require('node:assert/strict');
const fs = require('node:fs/promises');
const http = require('node:http');
const path = require('node:path');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

// Overridable so that the same tests can check another copy of the page files.
const UI_DIR = process.env.VELMORA_UI_DIR || path.resolve(__dirname, '..', '..', 'ui');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const LAUNCH_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
};

// Per-test limit; every wait inside a test is bounded much tighter.
const TEST_OPTIONS = { timeout: 30_000 };
const WAIT_MS = 5_000;

const SERVICE_DOMAIN = 'velmora.example';
const DOWNLOAD_URL = 'https://velmora.example/download';

// What the native side answers when a case does not say otherwise.
const DEFAULT_ANSWERS = {
  get_config: { value: { hosts: [], username: '', password: '', interval: 5, lang: '' } },
  save_config: { value: null },
  update_dns_now: { value: [] },
  get_autostart: { value: false },
  set_autostart: { value: null },
  set_tray_lang: { value: null },
  get_update_version: { value: null },
  get_version: { value: '2.0.0' },
};

function startServer() {
  const server = http.createServer(async (req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname).replace(/^\/+/, '');
    // Only plain file names of ui/ are served; nothing above it.
    if (!/^[\w.-]+$/.test(name) || name.startsWith('.')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(path.join(UI_DIR, name));
      const type = CONTENT_TYPES[path.extname(name)] || 'application/octet-stream';
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  server.keepAliveTimeout = 1_000;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs inside the page before any of its scripts. Kept self-contained: it is
// serialised into the browser.
function installBridge(setup) {
  const answers = Object.assign({}, setup.answers);
  const held = new Map(setup.hold.map((command) => [command, []]));
  const log = [];
  const opens = [];

  function nextAnswer(command) {
    const answer = answers[command];
    // A list gives one answer per call; its last one repeats.
    if (Array.isArray(answer)) return answer.length > 1 ? answer.shift() : answer[0];
    return answer;
  }

  function settle(entry, resolve, reject) {
    const answer = nextAnswer(entry.command);
    entry.settled = true;
    if (answer === undefined) {
      reject(new Error('unknown command ' + entry.command));
    } else if ('error' in answer) {
      reject(new Error(answer.error));
    } else {
      resolve(JSON.parse(JSON.stringify(answer.value === undefined ? null : answer.value)));
    }
  }

  const velmora = Object.freeze({
    invoke(command, args) {
      const entry = {
        command: command,
        args: args === undefined ? null : JSON.parse(JSON.stringify(args)),
        settled: false,
      };
      log.push(entry);
      return new Promise((resolve, reject) => {
        const run = () => settle(entry, resolve, reject);
        if (held.has(command)) held.get(command).push(run);
        else setTimeout(run, 0);
      });
    },
    open(url) {
      opens.push(url);
      return setup.openError === null ? Promise.resolve() : Promise.reject(new Error(setup.openError));
    },
    serviceDomain: setup.serviceDomain,
    downloadUrl: setup.downloadUrl,
  });
  Object.defineProperty(window, 'velmora', { value: velmora, enumerable: true });

  // Test-side handle; the page itself never looks at it.
  Object.defineProperty(window, '__bridge', {
    value: {
      log: log,
      opens: opens,
      setAnswer(command, answer) {
        answers[command] = answer;
      },
      release(command) {
        const waiting = held.get(command) || [];
        held.delete(command);
        for (const run of waiting.splice(0)) setTimeout(run, 0);
      },
    },
  });
}

class Session {
  constructor(context, page, baseUrl) {
    this.context = context;
    this.page = page;
    this.baseUrl = baseUrl;
    this.pageErrors = [];
    this.offsiteRequests = [];
    this.extraPages = [];
  }

  async calls() {
    return this.page.evaluate(() => window.__bridge.log.map(({ command, args }) => ({ command, args })));
  }

  async commands() {
    return (await this.calls()).map((c) => c.command);
  }

  async callsOf(command) {
    return (await this.calls()).filter((c) => c.command === command);
  }

  async opens() {
    return this.page.evaluate(() => window.__bridge.opens.slice());
  }

  async setAnswer(command, answer) {
    await this.page.evaluate(([c, a]) => window.__bridge.setAnswer(c, a), [command, answer]);
  }

  async release(command) {
    await this.page.evaluate((c) => window.__bridge.release(c), command);
  }

  async waitForCalls(command, count = 1) {
    await this.page.waitForFunction(
      ([c, n]) => window.__bridge.log.filter((e) => e.command === c).length >= n,
      [command, count],
      { timeout: WAIT_MS }
    );
  }

  // Waits until every call made so far has been answered and the page has
  // had a turn to act on the answers.
  async settle() {
    await this.page.waitForFunction(() => window.__bridge.log.every((e) => e.settled), null, {
      timeout: WAIT_MS,
    });
    await this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }

  // The start sequence ends with get_autostart; after it the form is filled.
  async ready() {
    await this.waitForCalls('get_autostart');
    await this.settle();
  }

  async status() {
    return this.page.$eval('#status', (el) => ({
      text: el.textContent,
      className: el.className,
      visible: getComputedStyle(el).display !== 'none',
      children: el.children.length,
    }));
  }

  async hostValues() {
    return this.page.$$eval('#host-list .host-input', (els) => els.map((el) => el.value));
  }

  async storedLang() {
    return this.page.evaluate(() => localStorage.getItem('lang'));
  }

  async currentLang() {
    return this.page.evaluate('currentLang');
  }

  async text(selector) {
    return this.page.$eval(selector, (el) => el.textContent);
  }

  async close() {
    await this.context.close();
  }

  // Nothing the page did may throw, leave loopback or open another window.
  assertClean() {
    assert.deepEqual(
      this.pageErrors.map((e) => String(e)),
      [],
      'page raised errors'
    );
    assert.deepEqual(this.offsiteRequests, [], 'page reached beyond the test server');
    assert.deepEqual(this.extraPages, [], 'page opened another window');
  }
}

// Registers the browser and server for the calling test file and returns a
// function that opens the settings page for one case.
function usePage() {
  let browser;
  let server;
  let baseUrl;

  before(async () => {
    server = await startServer();
    baseUrl = 'http://127.0.0.1:' + server.address().port;
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS, timeout: 20_000 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  });

  async function openPage(options = {}) {
    const setup = {
      answers: Object.assign({}, DEFAULT_ANSWERS, options.answers || {}),
      hold: options.hold || [],
      openError: options.openError === undefined ? null : options.openError,
      serviceDomain: options.serviceDomain === undefined ? SERVICE_DOMAIN : options.serviceDomain,
      downloadUrl: options.downloadUrl === undefined ? DOWNLOAD_URL : options.downloadUrl,
    };
    // Dark unless a case asks for light: the program tells its web view dark when the desktop
    // states no preference, while headless Chromium would report light.
    const context = await browser.newContext({
      locale: options.locale || 'en-US',
      colorScheme: options.colorScheme || 'dark',
    });
    context.setDefaultTimeout(WAIT_MS);
    context.setDefaultNavigationTimeout(WAIT_MS);
    const page = await context.newPage();
    const session = new Session(context, page, baseUrl);
    page.on('pageerror', (err) => session.pageErrors.push(err));
    context.on('page', (other) => {
      if (other !== page) session.extraPages.push(other.url());
    });
    await context.route(
      (url) => !url.href.startsWith(baseUrl + '/'),
      (route) => {
        session.offsiteRequests.push(route.request().url());
        return route.abort();
      }
    );
    await page.addInitScript(installBridge, setup);
    if (options.storedLang !== undefined) {
      await page.addInitScript((lang) => localStorage.setItem('lang', lang), options.storedLang);
    }
    await page.goto(baseUrl + '/index.html');
    return session;
  }

  // Opens the page, runs the case, checks that the page stayed clean.
  async function withPage(options, fn) {
    const session = await openPage(options);
    try {
      await fn(session);
      session.assertClean();
    } finally {
      await session.close();
    }
  }

  return { withPage, baseUrl: () => baseUrl };
}

module.exports = { usePage, TEST_OPTIONS, SERVICE_DOMAIN, DOWNLOAD_URL, DEFAULT_ANSWERS };
