'use strict';

// The address-family field: loaded from the record, sent back on save, named
// in every language, and the family each result of "Update now" is from.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { usePage, TEST_OPTIONS } = require('./harness');

const { withPage } = usePage();

const record = (extra) => ({ hosts: ['home.example'], username: 'jan', password: 'pw', interval: 5, lang: 'en', ...extra });

async function field(s) {
  return s.page.$eval('#address-family', (el) => ({
    value: el.value,
    label: el.labels.length === 1 ? el.labels[0].textContent : null,
    options: [...el.options].map((o) => [o.value, o.textContent]),
  }));
}

async function saved(s) {
  await s.page.click('#save-btn');
  await s.waitForCalls('save_config');
  await s.settle();
  const [save] = await s.callsOf('save_config');
  return save.args.config;
}

describe('the setting', () => {
  const cases = [
    { name: 'a record without the member shows and keeps auto', stored: record({}), shown: 'auto', chosen: null, sent: 'auto' },
    { name: 'a stored choice is shown and kept', stored: record({ address_family: 'both' }), shown: 'both', chosen: null, sent: 'both' },
    { name: 'a value the page does not offer shows auto', stored: record({ address_family: 'dual' }), shown: 'auto', chosen: null, sent: 'auto' },
    { name: 'a new choice is sent', stored: record({ address_family: 'auto' }), shown: 'auto', chosen: 'ipv6', sent: 'ipv6' },
  ];
  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage({ answers: { get_config: { value: c.stored } } }, async (s) => {
        await s.ready();
        assert.equal((await field(s)).value, c.shown);
        if (c.chosen) await s.page.selectOption('#address-family', c.chosen);
        const config = await saved(s);
        assert.equal(config.address_family, c.sent);
        // Everything else of the record goes back as it came.
        assert.deepEqual({ ...config, address_family: undefined }, { ...c.stored, address_family: undefined });
      })
    );
  }
});

describe('its words', () => {
  test('a label and four choices in English, each language its own', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      await s.ready();
      const english = await field(s);
      assert.deepEqual(english, {
        value: 'auto',
        label: 'Address family',
        options: [
          ['auto', 'Automatic'],
          ['ipv4', 'IPv4 only'],
          ['ipv6', 'IPv6 only'],
          ['both', 'IPv4 and IPv6'],
        ],
      });
      const codes = await s.page.$$eval('#lang-select option', (els) => els.map((o) => o.value));
      assert.equal(codes.length, 12);
      for (const code of codes.filter((c) => c !== 'en')) {
        await s.page.selectOption('#lang-select', code);
        const shown = await field(s);
        assert.notEqual(shown.label, english.label, code);
        assert.notEqual(shown.label.trim(), '', code);
        for (let i = 0; i < 4; i++) {
          assert.equal(shown.options[i][0], english.options[i][0], code);
          assert.notEqual(shown.options[i][1].trim(), '', `${code} ${shown.options[i][0]}`);
        }
        assert.notEqual(shown.options[0][1], english.options[0][1], `${code}: "auto" translated`);
      }
    })
  );
});

describe('update now', () => {
  const result = (hostname, ok, message, family) => ({ hostname, ok, fatal: false, message, ...(family ? { family } : {}) });
  const cases = [
    {
      name: 'results of one request read as before',
      answer: [result('a.example', true, 'good 192.0.2.1'), result('b.example', false, 'nohost')],
      text: 'a.example: good 192.0.2.1\nb.example: nohost',
      kind: 'mix',
    },
    {
      name: 'results of a request per family name it',
      answer: [
        result('a.example', true, 'good 192.0.2.1', 'ipv4'),
        result('a.example', false, 'no IPv6 route for url (https://update.velmora.example/?hostname=a.example): x', 'ipv6'),
      ],
      text: 'a.example (IPv4): good 192.0.2.1\na.example (IPv6): no IPv6 route for url (https://update.velmora.example/?hostname=a.example): x',
      kind: 'mix',
    },
  ];
  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage({ answers: { update_dns_now: { value: c.answer } } }, async (s) => {
        await s.ready();
        await s.page.click('#update-btn');
        await s.waitForCalls('update_dns_now');
        await s.settle();
        assert.deepEqual(await s.status(), { text: c.text, className: `status ${c.kind}`, visible: true, children: 0 });
      })
    );
  }
});
