'use strict';

// What the user sees before touching anything: the order of the parts, the
// header, the palette and the sizes the design fixes.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { usePage, TEST_OPTIONS } = require('./harness');

const { withPage } = usePage();

describe('layout', () => {
  test('parts in order from top to bottom, inside one card', TEST_OPTIONS, () =>
    withPage({ answers: { get_update_version: { value: '2.1.0' } } }, async (s) => {
      await s.ready();
      const order = [
        'img.logo',
        'h1',
        '[data-i18n="subtitle"]',
        '#lang-select',
        '#update-banner',
        'hr',
        '[data-i18n="hosts_label"]',
        '#host-list',
        '#add-host',
        '#username',
        '#password',
        '[data-i18n="interval_label"]',
        '#interval',
        '[data-i18n="interval_unit"]',
        '#autostart',
        '[data-i18n="autostart_label"]',
        '#save-btn',
        '#update-btn',
        '#status',
      ];
      const found = await s.page.evaluate((selectors) => {
        const card = document.querySelector('.card');
        const els = selectors.map((sel) => document.querySelector(sel));
        return {
          missing: selectors.filter((sel, i) => !els[i]),
          outside: selectors.filter((sel, i) => els[i] && !card.contains(els[i])),
          misplaced: selectors.filter(
            (sel, i) => i > 0 && els[i] && els[i - 1] && !(els[i - 1].compareDocumentPosition(els[i]) & Node.DOCUMENT_POSITION_FOLLOWING)
          ),
          cards: document.querySelectorAll('.card').length,
        };
      }, order);
      assert.deepEqual(found, { missing: [], outside: [], misplaced: [], cards: 1 });
    })
  );

  test('header: logo, title with version, subtitle, selector at the right end', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      await s.ready();
      const header = await s.page.evaluate(() => {
        const logo = document.querySelector('img.logo');
        const h1 = document.querySelector('h1');
        const version = document.getElementById('app-version');
        const select = document.getElementById('lang-select');
        const cardEl = document.querySelector('.card');
        const card = cardEl.getBoundingClientRect();
        const cs = getComputedStyle(cardEl);
        return {
          logo: {
            src: new URL(logo.src).pathname,
            alt: logo.alt,
            size: [logo.getBoundingClientRect().width, logo.getBoundingClientRect().height],
            radius: getComputedStyle(logo).borderTopLeftRadius,
          },
          title: h1.firstChild.textContent.trim(),
          versionInTitle: h1.contains(version),
          versionSmaller: parseFloat(getComputedStyle(version).fontSize) < parseFloat(getComputedStyle(h1).fontSize),
          versionWeight: getComputedStyle(version).fontWeight,
          versionColour: getComputedStyle(version).color,
          selectorAtRight: Math.round(
            card.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight) - select.getBoundingClientRect().right
          ),
          documentTitle: document.title,
        };
      });
      assert.deepEqual(header, {
        logo: { src: '/logo.png', alt: 'Velmora', size: [48, 48], radius: '12px' },
        title: 'Velmora Client',
        versionInTitle: true,
        versionSmaller: true,
        versionWeight: '400',
        versionColour: 'rgb(122, 156, 200)',
        selectorAtRight: 0,
        documentTitle: 'Velmora Client',
      });
    })
  );

  const viewports = [
    { name: 'window of the program', width: 480, height: 740, cardWidth: 432 },
    { name: 'wide window', width: 1000, height: 900, cardWidth: 460 },
  ];
  for (const v of viewports) {
    test(`card and paired controls in a ${v.name}`, TEST_OPTIONS, () =>
      withPage({}, async (s) => {
        await s.page.setViewportSize({ width: v.width, height: v.height });
        await s.ready();
        const geometry = await s.page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const card = document.querySelector('.card');
          const cs = getComputedStyle(card);
          return {
            cardWidth: box('.card').width,
            centred: Math.abs(box('.card').left + box('.card').right - window.innerWidth) < 1,
            radius: cs.borderTopLeftRadius,
            padding: [cs.paddingTop, cs.paddingRight, cs.paddingBottom, cs.paddingLeft],
            background: [getComputedStyle(document.body).backgroundColor, cs.backgroundColor],
            loginBesidePassword: box('#username').top === box('#password').top && box('#username').right < box('#password').left,
            buttonsEqual: box('#save-btn').width === box('#update-btn').width && box('#save-btn').top === box('#update-btn').top,
            saveColour: getComputedStyle(document.querySelector('#save-btn')).backgroundColor,
            updateColour: getComputedStyle(document.querySelector('#update-btn')).backgroundColor,
            addBorder: getComputedStyle(document.querySelector('#add-host')).borderTopStyle,
            addFullWidth: box('#add-host').width === box('#host-list').width,
          };
        });
        assert.deepEqual(geometry, {
          cardWidth: v.cardWidth,
          centred: true,
          radius: '16px',
          padding: ['32px', '36px', '32px', '36px'],
          background: ['rgb(0, 16, 46)', 'rgb(0, 27, 76)'],
          loginBesidePassword: true,
          buttonsEqual: true,
          saveColour: 'rgb(10, 106, 230)',
          updateColour: 'rgb(0, 32, 85)',
          addBorder: 'dashed',
          addFullWidth: true,
        });
      })
    );
  }

  test('labels and banner styling', TEST_OPTIONS, () =>
    withPage({ answers: { get_update_version: { value: '2.1.0' } } }, async (s) => {
      await s.ready();
      const look = await s.page.evaluate(() => {
        const label = getComputedStyle(document.querySelector('[data-i18n="hosts_label"]'));
        const banner = getComputedStyle(document.getElementById('update-banner'));
        const link = getComputedStyle(document.querySelector('#update-banner a'));
        return {
          label: [label.fontSize, label.textTransform, label.color],
          banner: [banner.backgroundColor, banner.borderTopColor, banner.color],
          link: [link.color, link.fontWeight, link.textDecorationLine],
          status: [getComputedStyle(document.getElementById('status')).whiteSpace],
        };
      });
      assert.deepEqual(look, {
        label: ['11.52px', 'uppercase', 'rgb(122, 156, 200)'],
        banner: ['rgb(26, 26, 0)', 'rgb(153, 119, 0)', 'rgb(255, 221, 68)'],
        link: ['rgb(255, 221, 68)', '700', 'underline'],
        status: ['pre-line'],
      });
    })
  );
});
