'use strict';

// Start of the page: which commands go out in which order, and how the form
// is filled from the stored settings.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { usePage, TEST_OPTIONS } = require('./harness');

const { withPage } = usePage();

describe('start sequence', () => {
  test('asks for settings, newer release and version, then launch at login once settings arrived', TEST_OPTIONS, () =>
    withPage({ hold: ['get_config'] }, async (s) => {
      await s.waitForCalls('get_version');
      // Give a premature get_autostart every chance to show up.
      await s.page.waitForTimeout(150);
      assert.deepEqual(await s.calls(), [
        { command: 'get_config', args: {} },
        { command: 'get_update_version', args: {} },
        { command: 'get_version', args: {} },
      ]);

      await s.release('get_config');
      await s.ready();
      assert.deepEqual(await s.commands(), ['get_config', 'get_update_version', 'get_version', 'get_autostart']);
    })
  );

  const versionCases = [
    { name: 'version answered', answer: { value: '2.0.0' }, shown: 'v2.0.0' },
    { name: 'version failing', answer: { error: 'boom' }, shown: '' },
  ];
  for (const c of versionCases) {
    test(`version element: ${c.name}`, TEST_OPTIONS, () =>
      withPage({ answers: { get_version: c.answer } }, async (s) => {
        await s.ready();
        assert.equal(await s.text('#app-version'), c.shown);
        // The version sits inside the product heading.
        assert.equal(await s.page.$eval('#app-version', (el) => el.closest('h1') !== null), true);
        const status = await s.status();
        assert.equal(status.visible, false);
      })
    );
  }
});

describe('loading the settings', () => {
  const cases = [
    {
      name: 'full record',
      config: { value: { hosts: ['a.example', 'b.example'], username: 'jan', password: ' secret ', interval: 30, lang: '' } },
      autostart: { value: true },
      hosts: ['a.example', 'b.example'],
      username: 'jan',
      password: ' secret ',
      interval: '30',
      focusedRow: false,
      switchOn: true,
    },
    {
      name: 'no host names',
      config: { value: { hosts: [], username: 'jan', password: 'pw', interval: 10, lang: '' } },
      autostart: { value: false },
      hosts: [''],
      username: 'jan',
      password: 'pw',
      interval: '10',
      focusedRow: true,
      switchOn: false,
    },
    {
      name: 'members missing',
      config: { value: {} },
      autostart: { value: true },
      hosts: [''],
      username: '',
      password: '',
      interval: '5',
      focusedRow: true,
      switchOn: true,
    },
    {
      name: 'interval 0',
      config: { value: { hosts: ['x.example'], username: 'u', password: 'p', interval: 0, lang: '' } },
      autostart: { value: false },
      hosts: ['x.example'],
      username: 'u',
      password: 'p',
      interval: '5',
      focusedRow: false,
      switchOn: false,
    },
    {
      name: 'get_config failing',
      config: { error: 'nope' },
      autostart: { value: true },
      hosts: [''],
      username: '',
      password: '',
      interval: '',
      focusedRow: true,
      switchOn: true,
    },
    {
      name: 'get_autostart failing',
      config: { value: { hosts: ['x.example'], username: 'u', password: 'p', interval: 7, lang: '' } },
      autostart: { error: 'no autostart facility' },
      hosts: ['x.example'],
      username: 'u',
      password: 'p',
      interval: '7',
      focusedRow: false,
      switchOn: false,
    },
  ];

  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage({ answers: { get_config: c.config, get_autostart: c.autostart } }, async (s) => {
        await s.ready();
        assert.deepEqual(await s.hostValues(), c.hosts);
        assert.equal(await s.page.inputValue('#username'), c.username);
        assert.equal(await s.page.inputValue('#password'), c.password);
        assert.equal(await s.page.inputValue('#interval'), c.interval);
        assert.equal(await s.page.isChecked('#autostart'), c.switchOn);
        const focusedRow = await s.page.evaluate(() => document.activeElement.classList.contains('host-input'));
        assert.equal(focusedRow, c.focusedRow);
        // Loading never reports anything, even when it fails.
        assert.equal((await s.status()).visible, false);
        assert.deepEqual(await s.callsOf('set_tray_lang'), []);
      })
    );
  }

  test('every host row gets the placeholder with the service domain and a working remove button', TEST_OPTIONS, () =>
    withPage(
      { answers: { get_config: { value: { hosts: ['a.example', 'b.example', 'c.example'], username: 'u', password: 'p', interval: 5, lang: '' } } } },
      async (s) => {
        await s.ready();
        const rows = await s.page.$$eval('#host-list .host-row', (els) =>
          els.map((row) => ({
            placeholder: row.querySelector('.host-input').placeholder,
            remove: row.querySelector('.btn-remove').textContent,
            attrs: ['autocomplete', 'autocapitalize', 'autocorrect', 'spellcheck'].map((a) =>
              row.querySelector('.host-input').getAttribute(a)
            ),
          }))
        );
        assert.equal(rows.length, 3);
        for (const row of rows) {
          assert.equal(row.placeholder, 'yourhost.velmora.example');
          assert.equal(row.remove, '\u00d7');
          assert.deepEqual(row.attrs, ['off', 'off', 'off', 'false']);
        }

        await s.page.click('#host-list .host-row:nth-child(2) .btn-remove');
        assert.deepEqual(await s.hostValues(), ['a.example', 'c.example']);

        await s.page.click('#add-host');
        assert.deepEqual(await s.hostValues(), ['a.example', 'c.example', '']);
        const focused = await s.page.evaluate(() => {
          const inputs = document.querySelectorAll('#host-list .host-input');
          return document.activeElement === inputs[inputs.length - 1];
        });
        assert.equal(focused, true);
        // Editing the form alone sends nothing.
        assert.deepEqual(await s.commands(), ['get_config', 'get_update_version', 'get_version', 'get_autostart']);
      }
    )
  );

  test('the service domain comes from the bridge, not from the page', TEST_OPTIONS, () =>
    withPage({ serviceDomain: 'dyn.test', answers: { get_config: { value: { hosts: ['a.example'] } } } }, async (s) => {
      await s.ready();
      await s.page.click('#add-host');
      const placeholders = await s.page.$$eval('.host-input', (els) => els.map((el) => el.placeholder));
      assert.deepEqual(placeholders, ['yourhost.dyn.test', 'yourhost.dyn.test']);
    })
  );
});
