'use strict';

// The newer-release banner, link opening through the bridge, and texts from
// the network or the user that must never turn into markup.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { usePage, TEST_OPTIONS, DOWNLOAD_URL } = require('./harness');

const { withPage, baseUrl } = usePage();

async function banner(s) {
  return s.page.$eval('#update-banner', (el) => {
    const link = el.querySelector('a');
    return {
      visible: !el.hidden && getComputedStyle(el).display !== 'none',
      text: el.textContent,
      bold: Array.from(el.querySelectorAll('b'), (b) => b.textContent),
      link: link && { href: link.getAttribute('href'), target: link.target, text: link.textContent },
      elements: Array.from(el.querySelectorAll('*'), (e) => e.tagName),
    };
  });
}

async function focusWindow(s) {
  const checks = (await s.callsOf('get_update_version')).length;
  await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await s.waitForCalls('get_update_version', checks + 1);
  await s.settle();
}

describe('update banner', () => {
  const shown = {
    visible: true,
    text: '⬆ Newer version available: 2.1.0 — download',
    bold: ['2.1.0'],
    link: { href: DOWNLOAD_URL, target: '_blank', text: 'download' },
    elements: ['B', 'A'],
  };
  const cases = [
    { name: 'newer release', answer: { value: '2.1.0' }, expected: shown },
    { name: 'no newer release', answer: { value: null }, expected: { visible: false } },
    { name: 'empty version', answer: { value: '' }, expected: { visible: false } },
    { name: 'check failing', answer: { error: 'lock poisoned' }, expected: { visible: false } },
  ];

  for (const c of cases) {
    test(`at start: ${c.name}`, TEST_OPTIONS, () =>
      withPage({ answers: { get_update_version: c.answer } }, async (s) => {
        await s.ready();
        const got = await banner(s);
        if (c.expected.visible) assert.deepEqual(got, c.expected);
        else assert.equal(got.visible, false);
      })
    );
  }

  test('each window focus refreshes it; a failure leaves it as it was', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      await s.ready();
      assert.equal((await banner(s)).visible, false);

      const steps = [
        { answer: { value: '2.1.0' }, visible: true, bold: ['2.1.0'] },
        { answer: { error: 'lock poisoned' }, visible: true, bold: ['2.1.0'] },
        { answer: { value: '2.2.0' }, visible: true, bold: ['2.2.0'] },
        { answer: { value: null }, visible: false },
        { answer: { error: 'lock poisoned' }, visible: false },
      ];
      for (const step of steps) {
        await s.setAnswer('get_update_version', step.answer);
        await focusWindow(s);
        const got = await banner(s);
        assert.equal(got.visible, step.visible, JSON.stringify(step));
        if (step.visible) assert.deepEqual(got.bold, step.bold);
      }
      // Focus refreshes the banner and nothing else.
      const others = (await s.commands()).filter((c) => c !== 'get_update_version');
      assert.deepEqual(others, ['get_config', 'get_version', 'get_autostart']);
    })
  );

  test('focus on a field inside the page does not count as the window gaining focus', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      await s.ready();
      await s.page.focus('#username');
      await s.page.focus('#password');
      await s.settle();
      assert.equal((await s.callsOf('get_update_version')).length, 1);
    })
  );

  test('keeps its language until the next focus', TEST_OPTIONS, () =>
    withPage({ answers: { get_update_version: { value: '3.0.0' } } }, async (s) => {
      await s.ready();
      await s.page.selectOption('#lang-select', 'de');
      await s.settle();
      assert.equal((await banner(s)).text, '⬆ Newer version available: 3.0.0 — download');
      await focusWindow(s);
      const got = await banner(s);
      assert.equal(got.text, '⬆ Neuere Version verfügbar: 3.0.0 — herunterladen');
      assert.equal(got.link.href, DOWNLOAD_URL);
    })
  );

  test('takes the download address from the bridge, escaped', TEST_OPTIONS, () =>
    withPage(
      { downloadUrl: 'https://dl.test/get?a=1&b="2"<x>', answers: { get_update_version: { value: '2.1.0' } } },
      async (s) => {
        await s.ready();
        const got = await banner(s);
        assert.equal(got.link.href, 'https://dl.test/get?a=1&b="2"<x>');
        assert.deepEqual(got.elements, ['B', 'A']);
      }
    )
  );
});

describe('link opening', () => {
  const cases = [
    {
      name: 'banner link',
      options: { answers: { get_update_version: { value: '2.1.0' } } },
      click: '#update-banner a',
      opened: () => [DOWNLOAD_URL],
    },
    {
      name: 'banner link with the opener refusing',
      options: { openError: 'scheme not allowed', answers: { get_update_version: { value: '2.1.0' } } },
      click: '#update-banner a',
      opened: () => [DOWNLOAD_URL],
    },
    {
      name: 'relative address handed over as absolute',
      options: { downloadUrl: '/download?from=page', answers: { get_update_version: { value: '2.1.0' } } },
      click: '#update-banner a',
      opened: () => [baseUrl() + '/download?from=page'],
    },
    {
      name: 'click on an element inside a new-window link',
      inject: '<a id="probe" href="notes/readme.txt" target="_blank"><span id="inner">read</span></a>',
      click: '#inner',
      opened: () => [baseUrl() + '/notes/readme.txt'],
    },
  ];

  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage(c.options || {}, async (s) => {
        await s.ready();
        if (c.inject) {
          await s.page.evaluate((html) => document.querySelector('.card').insertAdjacentHTML('beforeend', html), c.inject);
        }
        const before = s.page.url();
        await s.page.click(c.click);
        await s.settle();
        assert.deepEqual(await s.opens(), c.opened());
        // The web view stays on the page: no navigation, no new window, no request
        // (the harness fails the case on either of the last two).
        assert.equal(s.page.url(), before);
        assert.equal(await s.page.evaluate(() => document.getElementById('host-list') !== null), true);
        assert.equal((await s.status()).visible, false);
      })
    );
  }

  test('other clicks are left alone', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      await s.ready();
      await s.page.evaluate(() => {
        document.querySelector('.card').insertAdjacentHTML('beforeend', '<a id="same" href="#anchor">same window</a>');
        window.__defaults = [];
        window.addEventListener('click', (e) => window.__defaults.push(e.defaultPrevented));
      });
      await s.page.click('#same');
      await s.page.click('#add-host');
      assert.deepEqual(await s.opens(), []);
      assert.deepEqual(await s.page.evaluate(() => window.__defaults), [false, false]);
      assert.equal(new URL(s.page.url()).hash, '#anchor');
    })
  );
});

describe('texts from outside stay text', () => {
  const markup = '<img src="x" onerror="window.__pwned=1"><b>bold</b>&amp;';

  test('host names in the form and in update results', TEST_OPTIONS, () =>
    withPage(
      {
        answers: {
          get_config: { value: { hosts: [markup], username: markup, password: 'p', interval: 5, lang: '' } },
          update_dns_now: { value: [{ hostname: markup, ok: false, fatal: false, message: '<script>window.__pwned=2</script>' }] },
        },
      },
      async (s) => {
        await s.ready();
        assert.deepEqual(await s.hostValues(), [markup]);
        assert.equal(await s.page.inputValue('#username'), markup);
        await s.page.click('#update-btn');
        await s.settle();
        const status = await s.status();
        assert.equal(status.text, markup + ': <script>window.__pwned=2</script>');
        assert.equal(status.children, 0);
        assert.equal(await s.page.evaluate(() => document.querySelectorAll('#host-list img, #host-list b').length), 0);
        assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
      }
    )
  );

  test('versions in the heading and in the banner', TEST_OPTIONS, () =>
    withPage({ answers: { get_version: { value: markup }, get_update_version: { value: markup } } }, async (s) => {
      await s.ready();
      assert.equal(await s.text('#app-version'), 'v' + markup);
      assert.equal(await s.page.$eval('#app-version', (el) => el.children.length), 0);
      const got = await banner(s);
      assert.deepEqual(got.bold, [markup]);
      assert.deepEqual(got.elements, ['B', 'A']);
      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    })
  );

  test('a version holding the placeholder or replacement patterns is shown as given', TEST_OPTIONS, () =>
    withPage({ answers: { get_update_version: { value: "$&$'{ver}" } } }, async (s) => {
      await s.ready();
      const got = await banner(s);
      assert.deepEqual(got.bold, ["$&$'{ver}"]);
      assert.equal(got.text, "⬆ Newer version available: $&$'{ver} — download");
    })
  );
});
