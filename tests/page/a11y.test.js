'use strict';
/* global showStatus */

// The page for people who do not use it with eyes and a mouse alone: axe-core's rules in both
// colour schemes, contrast of every control edge and focus ring in every state, the keyboard's
// path through the page and where focus goes when a host row is removed.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { usePage, TEST_OPTIONS } = require('./harness');

const { withPage } = usePage();

const AXE = require.resolve('axe-core/axe.min.js');
const SCHEMES = ['dark', 'light'];
const FILLED = {
  get_config: {
    value: { hosts: ['a.example', 'b.example'], username: 'anna', password: 'pw', interval: 5, lang: '' },
  },
  get_update_version: { value: '2.1.0' },
};

async function axe(s, context = 'document', rules = null) {
  if (!(await s.page.evaluate(() => typeof window.axe === 'object'))) {
    await s.page.addScriptTag({ path: AXE });
  }
  return s.page.evaluate(
    async ([selector, only]) => {
      const options = only
        ? { runOnly: { type: 'rule', values: only } }
        : { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } };
      const result = await window.axe.run(selector === 'document' ? document : selector, options);
      return result.violations.map((v) => ({ id: v.id, targets: v.nodes.map((n) => n.target.join(' ')) }));
    },
    [context, rules]
  );
}

// Runs in the page: the contrast of two colours as WCAG defines it, each colour blended over
// what lies behind the element.
function measure() {
  function rgba(text) {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  }
  function over(top, below) {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
  }
  // The colour behind el: the first ancestor (el excluded) with a fill, stacked to opaque.
  function behind(el) {
    const layers = [];
    for (let node = el.parentElement; node; node = node.parentElement) {
      const c = rgba(getComputedStyle(node).backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] >= 1) break;
      }
    }
    return layers.reduceRight((acc, c) => over(c, acc), [255, 255, 255, 1]);
  }
  function luminance(c) {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }
  function contrast(a, b) {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return Math.round(((x + 0.05) / (y + 0.05)) * 100) / 100;
  }
  // The element whose look shows the control: the drawn switch for the hidden checkbox.
  function drawn(el) {
    return el.id === 'autostart' ? el.nextElementSibling : el;
  }
  window.__measure = {
    edge(el) {
      const shown = drawn(el);
      const cs = getComputedStyle(shown);
      const back = behind(shown);
      return contrast(over(rgba(cs.borderTopColor), back), back);
    },
    ring(el) {
      const shown = drawn(el);
      const cs = getComputedStyle(shown);
      if (cs.outlineStyle === 'none' || parseFloat(cs.outlineWidth) < 2) return 0;
      const back = behind(shown);
      return contrast(over(rgba(cs.outlineColor), back), back);
    },
    text(el) {
      const cs = getComputedStyle(el);
      const own = rgba(cs.backgroundColor);
      const back = own && own[3] > 0 ? over(own, behind(el)) : behind(el);
      return contrast(over(rgba(cs.color), back), back);
    },
  };
}

const CONTROLS = ['#lang-select', '.host-input', '.btn-remove', '#add-host', '#username', '#password', '#interval',
  '#address-family', '#autostart', '#save-btn', '#update-btn'];

describe('axe-core', () => {
  for (const scheme of SCHEMES) {
    test(`no violation in the ${scheme} scheme, with rows, banner and every kind of status`, TEST_OPTIONS, () =>
      withPage({ colorScheme: scheme, answers: FILLED }, async (s) => {
        await s.ready();
        assert.equal(await s.page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), scheme === 'dark');
        assert.deepEqual(await axe(s), [], 'at rest');
        for (const kind of ['ok', 'err', 'mix', 'inf']) {
          await s.page.evaluate((k) => showStatus('a.example: good 203.0.113.7', k), kind);
          assert.deepEqual(await axe(s), [], `status ${kind}`);
        }
        await s.page.click('label.switch-row');
        assert.deepEqual(await axe(s), [], 'switch on');
      })
    );
  }
});

describe('contrast in every state', () => {
  for (const scheme of SCHEMES) {
    test(`${scheme}: control edges at rest and under the pointer, and their text`, TEST_OPTIONS, () =>
      withPage({ colorScheme: scheme, answers: FILLED }, async (s) => {
        await s.ready();
        await s.page.evaluate(measure);
        const weak = [];
        for (const selector of CONTROLS) {
          for (const state of ['rest', 'hover']) {
            if (state === 'hover') await s.page.hover(selector === '#autostart' ? '.switch' : selector);
            else await s.page.mouse.move(0, 0);
            const m = await s.page.$eval(selector, (el) => ({
              edge: window.__measure.edge(el),
              text: el.id === 'autostart' || el.tagName === 'INPUT' ? null : window.__measure.text(el),
            }));
            if (m.edge < 3) weak.push(`${selector} ${state} edge ${m.edge}`);
            if (m.text !== null && m.text < 4.5) weak.push(`${selector} ${state} text ${m.text}`);
            // axe judges the text as it is drawn now, hover included.
            const found = await axe(s, selector, ['color-contrast']);
            if (found.length) weak.push(`${selector} ${state}: ${JSON.stringify(found)}`);
          }
        }
        assert.deepEqual(weak, []);
      })
    );
  }
});

describe('keyboard', () => {
  for (const scheme of SCHEMES) {
    test(`${scheme}: Tab visits every control in page order, each with a visible ring`, TEST_OPTIONS, () =>
      withPage({ colorScheme: scheme, answers: FILLED }, async (s) => {
        await s.ready();
        await s.page.evaluate(measure);
        await s.page.evaluate(() => document.activeElement.blur());
        const visited = [];
        for (let i = 0; i < 20; i++) {
          await s.page.keyboard.press('Tab');
          const stop = await s.page.evaluate(() => {
            const el = document.activeElement;
            if (!el || el === document.body) return null;
            const name = el.id ? '#' + el.id : el.tagName === 'A' ? 'a' : '.' + el.className;
            return { name, ring: window.__measure.ring(el), visible: el.matches(':focus-visible') };
          });
          if (!stop || (visited.length && stop.name === visited[0].name)) break;
          visited.push(stop);
        }
        assert.deepEqual(
          visited.map((v) => v.name),
          ['#lang-select', 'a', '.host-input', '.btn-remove', '.host-input', '.btn-remove', '#add-host', '#username',
            '#password', '#interval', '#address-family', '#autostart', '#save-btn', '#update-btn']
        );
        const faint = visited.filter((v) => !v.visible || v.ring < 3);
        assert.deepEqual(faint, []);
      })
    );
  }

  const removals = [
    { name: 'first of three: focus to the row that moved up', hosts: ['a', 'b', 'c'], remove: 0, focus: ['input', 'b'] },
    { name: 'middle of three', hosts: ['a', 'b', 'c'], remove: 1, focus: ['input', 'c'] },
    { name: 'last of three: focus to Add', hosts: ['a', 'b', 'c'], remove: 2, focus: ['button', 'add-host'] },
    { name: 'the only row: focus to Add', hosts: ['a'], remove: 0, focus: ['button', 'add-host'] },
  ];
  for (const c of removals) {
    test(`removing a host by keyboard, ${c.name}; rows are numbered afresh`, TEST_OPTIONS, () =>
      withPage(
        { answers: { get_config: { value: { hosts: c.hosts, username: 'u', password: 'p', interval: 5, lang: 'en' } } } },
        async (s) => {
          await s.ready();
          const key = c.remove % 2 === 0 ? 'Enter' : ' ';
          await s.page.focus(`.host-row:nth-child(${c.remove + 1}) .btn-remove`);
          await s.page.keyboard.press(key === ' ' ? 'Space' : key);
          const after = await s.page.evaluate(() => {
            const el = document.activeElement;
            return {
              focus: [el.tagName.toLowerCase(), el.tagName === 'INPUT' ? el.value : el.id],
              labels: Array.from(document.querySelectorAll('.host-row'), (row) => [
                row.querySelector('.host-input').getAttribute('aria-label'),
                row.querySelector('.btn-remove').getAttribute('aria-label'),
              ]),
            };
          });
          const left = c.hosts.length - 1;
          assert.deepEqual(after, {
            focus: c.focus,
            labels: Array.from({ length: left }, (_, i) => [`Host name ${i + 1}`, `Remove host name ${i + 1}`]),
          });
          assert.deepEqual(await s.hostValues(), c.hosts.filter((_, i) => i !== c.remove));
        }
      )
    );
  }

  test('Space on Add appends a labelled row and focuses it; Space toggles launch at login', TEST_OPTIONS, () =>
    withPage({ answers: FILLED }, async (s) => {
      await s.ready();
      await s.page.focus('#add-host');
      await s.page.keyboard.press('Space');
      const added = await s.page.evaluate(() => [document.activeElement.getAttribute('aria-label'), document.activeElement.value]);
      assert.deepEqual(added, ['Host name 3', '']);
      await s.page.focus('#autostart');
      await s.page.keyboard.press('Space');
      await s.settle();
      assert.deepEqual(await s.callsOf('set_autostart'), [{ command: 'set_autostart', args: { enabled: true } }]);
    })
  );
});

describe('named and announced', () => {
  test('roles and names as assistive technology reads them', TEST_OPTIONS, () =>
    withPage({ locale: 'de-DE', answers: FILLED }, async (s) => {
      await s.ready();
      const tree = await s.page.locator('main').ariaSnapshot();
      for (const line of [
        'heading "Velmora Client v2.0.0"',
        'combobox "Sprache"',
        'textbox "Hostname 1"',
        'button "Hostname 1 entfernen"',
        'textbox "Hostname 2"',
        'button "Hostname 2 entfernen"',
        'button "+ Hostname hinzufügen"',
        'textbox "Benutzername"',
        'textbox "Passwort"',
        'spinbutton "Aktualisierungsintervall"',
        'checkbox "Beim Systemstart starten"',
        'button "Einstellungen speichern"',
        'button "Jetzt aktualisieren"',
      ]) {
        assert.ok(tree.includes(line), `${line} in\n${tree}`);
      }
      const wiring = await s.page.evaluate(() => {
        const unit = document.getElementById(document.getElementById('interval').getAttribute('aria-describedby'));
        const status = document.getElementById('status');
        return {
          lang: document.documentElement.lang,
          unit: unit && unit.textContent,
          status: [status.getAttribute('role'), status.getAttribute('aria-live')],
        };
      });
      assert.deepEqual(wiring, { lang: 'de', unit: 'Minuten', status: ['status', 'polite'] });
    })
  );
});
