'use strict';

// The three actions of the form: Save, Update now and the launch-at-login
// switch, with the texts and status kinds that each shows.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { usePage, TEST_OPTIONS } = require('./harness');

const { withPage } = usePage();

const FILL_ALL = 'Add at least one hostname and fill in login and password.';
const FATAL_SUFFIX = '\n\nAutomatic updates stopped.\nFix your settings and save.';

// Computed colours of each status kind: background, border, text.
const KIND_COLOURS = {
  ok: ['rgb(0, 43, 26)', 'rgb(0, 153, 77)', 'rgb(0, 221, 119)'],
  err: ['rgb(43, 0, 20)', 'rgb(204, 0, 68)', 'rgb(255, 68, 119)'],
  mix: ['rgb(26, 26, 0)', 'rgb(153, 119, 0)', 'rgb(255, 221, 68)'],
  inf: ['rgb(0, 26, 58)', 'rgb(0, 85, 187)', 'rgb(102, 170, 255)'],
};

async function statusColours(s) {
  return s.page.$eval('#status', (el) => {
    const cs = getComputedStyle(el);
    return [cs.backgroundColor, cs.borderTopColor, cs.color];
  });
}

// Fills the form through the user interface, starting from one empty row.
async function fillForm(s, form) {
  if (form.hosts.length === 0) {
    await s.page.click('#host-list .btn-remove');
  }
  for (let i = 1; i < form.hosts.length; i++) await s.page.click('#add-host');
  for (let i = 0; i < form.hosts.length; i++) {
    await s.page.fill(`#host-list .host-row:nth-child(${i + 1}) .host-input`, form.hosts[i]);
  }
  await s.page.fill('#username', form.username);
  await s.page.fill('#password', form.password);
  if (form.typeInterval !== undefined) {
    // Typed key by key: a number field refuses most non-digits, as it does
    // for a user.
    await s.page.fill('#interval', '');
    await s.page.focus('#interval');
    await s.page.keyboard.type(form.typeInterval);
  } else {
    await s.page.fill('#interval', form.interval);
  }
}

describe('saving', () => {
  const base = { hosts: ['home.example'], username: 'jan', password: 'pw', interval: '5' };
  const cases = [
    {
      name: 'names trimmed, blank names dropped, duplicates kept',
      form: { ...base, hosts: ['  a.example  ', '   ', 'b.example', 'a.example', ''] },
      sent: { hosts: ['a.example', 'b.example', 'a.example'] },
    },
    {
      name: 'login trimmed, password sent as typed',
      form: { ...base, username: '  jan  ', password: '  p w  ' },
      sent: { username: 'jan', password: '  p w  ' },
    },
    { name: 'password of blanks only is sent', form: { ...base, password: '   ' }, sent: { password: '   ' } },
    { name: 'interval kept', form: { ...base, interval: '45' }, sent: { interval: 45 } },
    { name: 'interval above the spinner range still sent', form: { ...base, interval: '2000' }, sent: { interval: 2000 } },
    { name: 'empty interval', form: { ...base, interval: '' }, sent: { interval: 5 } },
    { name: 'interval 0', form: { ...base, interval: '0' }, sent: { interval: 5 } },
    { name: 'interval typed as text', form: { ...base, typeInterval: 'abc' }, sent: { interval: 5 } },
    { name: 'fractional interval cut off', form: { ...base, interval: '12.9' }, sent: { interval: 12 } },
    { name: 'negative interval sent', form: { ...base, interval: '-3' }, sent: { interval: -3 } },
  ];

  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage({}, async (s) => {
        await s.ready();
        await fillForm(s, c.form);
        await s.page.click('#save-btn');
        await s.waitForCalls('save_config');
        await s.settle();

        const expected = {
          hosts: ['home.example'],
          username: 'jan',
          password: 'pw',
          interval: 5,
          lang: 'en',
          address_family: 'auto',
          ...c.sent,
        };
        const saves = await s.callsOf('save_config');
        assert.equal(saves.length, 1);
        assert.deepEqual(Object.keys(saves[0].args), ['config']);
        assert.deepEqual(saves[0].args.config, expected);
        // The native side reads the record in this member order.
        assert.deepEqual(Object.keys(saves[0].args.config), ['hosts', 'username', 'password', 'interval', 'lang', 'address_family']);
        assert.deepEqual(await s.status(), { text: 'Settings saved.', className: 'status ok', visible: true, children: 0 });
      })
    );
  }

  const refused = [
    { name: 'every row removed', form: { ...base, hosts: [] } },
    { name: 'only blank host names', form: { ...base, hosts: ['   ', ''] } },
    { name: 'login missing', form: { ...base, username: '' } },
    { name: 'login of blanks only', form: { ...base, username: '    ' } },
    { name: 'password missing', form: { ...base, password: '' } },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, TEST_OPTIONS, () =>
      withPage({}, async (s) => {
        await s.ready();
        await fillForm(s, c.form);
        await s.page.click('#save-btn');
        await s.settle();
        assert.deepEqual(await s.callsOf('save_config'), []);
        assert.deepEqual(await s.status(), { text: FILL_ALL, className: 'status err', visible: true, children: 0 });
      })
    );
  }

  test('the page language travels with the record', TEST_OPTIONS, () =>
    withPage({ locale: 'de-DE' }, async (s) => {
      await s.ready();
      await fillForm(s, base);
      await s.page.click('#save-btn');
      await s.waitForCalls('save_config');
      await s.settle();
      const [save] = await s.callsOf('save_config');
      assert.equal(save.args.config.lang, 'de');
      assert.equal(await s.text('#status'), 'Einstellungen gespeichert.');
    })
  );

  test('a failed save shows the prefix and the native text', TEST_OPTIONS, () =>
    withPage({ answers: { save_config: { error: 'Nie mozna zapisac pliku: brak miejsca' } } }, async (s) => {
      await s.ready();
      await fillForm(s, base);
      await s.page.click('#save-btn');
      await s.waitForCalls('save_config');
      await s.settle();
      assert.deepEqual(await s.status(), {
        text: 'Save error: Nie mozna zapisac pliku: brak miejsca',
        className: 'status err',
        visible: true,
        children: 0,
      });
    })
  );
});

describe('update now', () => {
  const ok = (hostname, message) => ({ hostname, ok: true, fatal: false, message });
  const bad = (hostname, message) => ({ hostname, ok: false, fatal: false, message });
  const fatal = (hostname, message) => ({ hostname, ok: false, fatal: true, message });

  const cases = [
    {
      name: 'all updated',
      answer: { value: [ok('a.example', 'zaktualizowano 203.0.113.7'), ok('b.example', 'bez zmian 203.0.113.7')] },
      text: 'a.example: zaktualizowano 203.0.113.7\nb.example: bez zmian 203.0.113.7',
      kind: 'ok',
    },
    {
      name: 'some updated, some not',
      answer: { value: [ok('a.example', 'bez zmian'), bad('b.example', 'nieznany host')] },
      text: 'a.example: bez zmian\nb.example: nieznany host',
      kind: 'mix',
    },
    {
      name: 'none updated, none fatal',
      answer: { value: [bad('a.example', 'brak odpowiedzi'), bad('b.example', 'brak odpowiedzi')] },
      text: 'a.example: brak odpowiedzi\nb.example: brak odpowiedzi',
      kind: 'err',
    },
    {
      name: 'one fatal among successes',
      answer: { value: [ok('a.example', 'bez zmian'), fatal('b.example', 'bledne dane logowania'), ok('c.example', 'bez zmian')] },
      text: 'a.example: bez zmian\nb.example: bledne dane logowania\nc.example: bez zmian' + FATAL_SUFFIX,
      kind: 'err',
    },
    {
      name: 'single fatal',
      answer: { value: [fatal('a.example', 'konto zablokowane')] },
      text: 'a.example: konto zablokowane' + FATAL_SUFFIX,
      kind: 'err',
    },
    { name: 'empty list', answer: { value: [] }, text: '', kind: 'ok' },
    {
      name: 'command failing',
      answer: { error: 'Brak konfiguracji. Wypelnij ustawienia i zapisz.' },
      text: 'Error: Brak konfiguracji. Wypelnij ustawienia i zapisz.',
      kind: 'err',
    },
  ];

  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage({ answers: { update_dns_now: c.answer }, hold: ['update_dns_now'] }, async (s) => {
        await s.ready();
        await s.page.click('#update-btn');
        await s.waitForCalls('update_dns_now');
        // While the cycle runs the box says so.
        assert.deepEqual(await s.status(), { text: 'Updating...', className: 'status inf', visible: true, children: 0 });
        assert.deepEqual(await statusColours(s), KIND_COLOURS.inf);

        await s.release('update_dns_now');
        await s.settle();
        assert.deepEqual(await s.status(), { text: c.text, className: `status ${c.kind}`, visible: true, children: 0 });
        assert.deepEqual(await statusColours(s), KIND_COLOURS[c.kind]);
        assert.deepEqual(await s.callsOf('update_dns_now'), [{ command: 'update_dns_now', args: {} }]);
      })
    );
  }

  test('line breaks of the result are rendered, with a blank line before the fatal notice', TEST_OPTIONS, () =>
    withPage({ answers: { update_dns_now: { value: [ok('a.example', 'x   y'), fatal('b.example', 'z')] } } }, async (s) => {
      await s.ready();
      await s.page.click('#update-btn');
      await s.settle();
      const shown = await s.page.$eval('#status', (el) => el.innerText);
      // Runs of blanks collapse, line breaks stay.
      assert.deepEqual(shown.split('\n'), [
        'a.example: x y',
        'b.example: z',
        '',
        'Automatic updates stopped.',
        'Fix your settings and save.',
      ]);
    })
  );

  test('the box shows whichever call finished last', TEST_OPTIONS, () =>
    withPage({ answers: { update_dns_now: [{ value: [ok('a.example', 'first')] }, { error: 'second' }] } }, async (s) => {
      await s.ready();
      await s.page.click('#update-btn');
      await s.settle();
      assert.equal(await s.text('#status'), 'a.example: first');
      await s.page.click('#update-btn');
      await s.settle();
      assert.deepEqual(await s.status(), { text: 'Error: second', className: 'status err', visible: true, children: 0 });
    })
  );
});

describe('launch at login switch', () => {
  const cases = [
    { name: 'switched on', initially: false, click: '.switch', answer: { value: null }, after: true, status: null },
    { name: 'switched off by its text', initially: true, click: '[data-i18n="autostart_label"]', answer: { value: null }, after: false, status: null },
    {
      name: 'switching on refused',
      initially: false,
      click: '[data-i18n="autostart_label"]',
      answer: { error: 'cannot write autostart entry' },
      after: false,
      status: 'Autostart error: cannot write autostart entry',
    },
    {
      name: 'switching off refused',
      initially: true,
      click: '.switch',
      answer: { error: 'permission denied' },
      after: true,
      status: 'Autostart error: permission denied',
    },
  ];

  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage({ answers: { get_autostart: { value: c.initially }, set_autostart: c.answer } }, async (s) => {
        await s.ready();
        assert.equal(await s.page.isChecked('#autostart'), c.initially);
        await s.page.click(`.switch-row ${c.click}`);
        await s.waitForCalls('set_autostart');
        await s.settle();
        assert.deepEqual(await s.callsOf('set_autostart'), [{ command: 'set_autostart', args: { enabled: !c.initially } }]);
        assert.equal(await s.page.isChecked('#autostart'), c.after);
        const status = await s.status();
        if (c.status === null) {
          assert.equal(status.visible, false);
        } else {
          assert.deepEqual(status, { text: c.status, className: 'status err', visible: true, children: 0 });
        }
      })
    );
  }

  test('drawn as a sliding switch whose knob moves when on', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      await s.ready();
      const look = () =>
        s.page.$eval('.switch-row .switch', (el) => {
          const box = el.getBoundingClientRect();
          const knob = getComputedStyle(el, '::after');
          return {
            size: [box.width, box.height],
            knob: [knob.width, knob.height, knob.backgroundColor, knob.transform],
            track: getComputedStyle(el).backgroundColor,
          };
        });
      const off = await look();
      assert.deepEqual(off.size, [40, 22]);
      assert.deepEqual(off.knob.slice(0, 2), ['14px', '14px']);
      assert.equal(off.track, 'rgb(0, 32, 85)');
      assert.equal(await s.page.isVisible('#autostart'), false);

      await s.page.click('.switch-row .switch');
      await s.settle();
      // The transition ends with the knob 18 px to the right and white.
      await s.page.waitForFunction(
        () => {
          const knob = getComputedStyle(document.querySelector('.switch-row .switch'), '::after');
          return knob.transform === 'matrix(1, 0, 0, 1, 18, 0)' && knob.backgroundColor === 'rgb(255, 255, 255)';
        },
        null,
        { timeout: 2000 }
      );
      const on = await look();
      assert.equal(on.track, 'rgb(26, 127, 255)');
    })
  );
});
