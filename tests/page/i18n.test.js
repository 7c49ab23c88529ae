'use strict';

// Page language: the catalogue itself, the choice at load, the selector and
// the lookup with its fallbacks.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { usePage, TEST_OPTIONS, DOWNLOAD_URL } = require('./harness');

const { withPage } = usePage();

const KEYS = [
  '_name',
  'subtitle',
  'hosts_label',
  'add_host',
  'login_label',
  'password_label',
  'interval_label',
  'interval_unit',
  'family_label',
  'family_auto',
  'family_ipv4',
  'family_ipv6',
  'family_both',
  'autostart_label',
  'btn_save',
  'btn_update',
  'host_placeholder',
  'username_placeholder',
  'msg_fill_all',
  'msg_saved',
  'msg_save_error',
  'msg_updating',
  'msg_autostart_error',
  'msg_fatal_suffix',
  'msg_error_prefix',
  'msg_update_available',
  'lang_label',
  'host_field_label',
  'host_remove_label',
];

// Texts that must stay exactly as written, blanks and line breaks included.
const LANGUAGES = [
  {
    code: 'pl',
    name: 'Polski',
    fatalSuffix: '\n\nAutomatyczne aktualizacje zatrzymane.\nPopraw dane i zapisz ustawienia.',
    errorPrefix: 'Błąd: ',
    saveError: 'Błąd zapisu: ',
    autostartError: 'Błąd autostaru: ',
    bannerLead: '⬆ Dostępna nowsza wersja: {ver} — ',
    linkWord: 'pobierz',
    btnSave: 'Zapisz ustawienia',
    hostPlaceholder: 'twojhost',
    langLabel: 'Język',
    hostField: 'Nazwa hosta {n}',
    hostRemove: 'Usuń nazwę hosta {n}',
  },
  {
    code: 'en',
    name: 'English',
    fatalSuffix: '\n\nAutomatic updates stopped.\nFix your settings and save.',
    errorPrefix: 'Error: ',
    saveError: 'Save error: ',
    autostartError: 'Autostart error: ',
    bannerLead: '⬆ Newer version available: {ver} — ',
    linkWord: 'download',
    btnSave: 'Save settings',
    hostPlaceholder: 'yourhost',
    langLabel: 'Language',
    hostField: 'Host name {n}',
    hostRemove: 'Remove host name {n}',
  },
  {
    code: 'de',
    name: 'Deutsch',
    fatalSuffix: '\n\nAutomatische Updates gestoppt.\nBitte Einstellungen korrigieren und speichern.',
    errorPrefix: 'Fehler: ',
    saveError: 'Fehler beim Speichern: ',
    autostartError: 'Autostart-Fehler: ',
    bannerLead: '⬆ Neuere Version verfügbar: {ver} — ',
    linkWord: 'herunterladen',
    btnSave: 'Einstellungen speichern',
    hostPlaceholder: 'ihrhost',
    langLabel: 'Sprache',
    hostField: 'Hostname {n}',
    hostRemove: 'Hostname {n} entfernen',
  },
  {
    code: 'fr',
    name: 'Français',
    fatalSuffix: '\n\nMises à jour automatiques arrêtées.\nCorrigez les paramètres et enregistrez.',
    errorPrefix: 'Erreur : ',
    saveError: 'Erreur de sauvegarde : ',
    autostartError: 'Erreur de démarrage automatique : ',
    bannerLead: '⬆ Version plus récente disponible : {ver} — ',
    linkWord: 'télécharger',
    btnSave: 'Enregistrer',
    hostPlaceholder: 'votrehost',
    langLabel: 'Langue',
    hostField: 'Nom d’hôte {n}',
    hostRemove: 'Supprimer le nom d’hôte {n}',
  },
  {
    code: 'es',
    name: 'Español',
    fatalSuffix: '\n\nActualizaciones automáticas detenidas.\nCorrige la configuración y guarda.',
    errorPrefix: 'Error: ',
    saveError: 'Error al guardar: ',
    autostartError: 'Error de inicio automático: ',
    bannerLead: '⬆ Versión más reciente disponible: {ver} — ',
    linkWord: 'descargar',
    btnSave: 'Guardar configuración',
    hostPlaceholder: 'tuhost',
    langLabel: 'Idioma',
    hostField: 'Nombre de host {n}',
    hostRemove: 'Eliminar el nombre de host {n}',
  },
  {
    code: 'it',
    name: 'Italiano',
    fatalSuffix: '\n\nAggiornamenti automatici interrotti.\nCorreggi le impostazioni e salva.',
    errorPrefix: 'Errore: ',
    saveError: 'Errore di salvataggio: ',
    autostartError: 'Errore avvio automatico: ',
    bannerLead: '⬆ Versione più recente disponibile: {ver} — ',
    linkWord: 'scarica',
    btnSave: 'Salva impostazioni',
    hostPlaceholder: 'tuohost',
    langLabel: 'Lingua',
    hostField: 'Nome host {n}',
    hostRemove: 'Rimuovi il nome host {n}',
  },
  {
    code: 'nl',
    name: 'Nederlands',
    fatalSuffix: '\n\nAutomatische updates gestopt.\nCorrigeer de instellingen en sla op.',
    errorPrefix: 'Fout: ',
    saveError: 'Fout bij opslaan: ',
    autostartError: 'Fout bij automatisch starten: ',
    bannerLead: '⬆ Nieuwere versie beschikbaar: {ver} — ',
    linkWord: 'downloaden',
    btnSave: 'Instellingen opslaan',
    hostPlaceholder: 'uwhost',
    langLabel: 'Taal',
    hostField: 'Hostnaam {n}',
    hostRemove: 'Hostnaam {n} verwijderen',
  },
  {
    code: 'ro',
    name: 'Română',
    fatalSuffix: '\n\nActualizările automate au fost oprite.\nCorectează setările și salvează.',
    errorPrefix: 'Eroare: ',
    saveError: 'Eroare la salvare: ',
    autostartError: 'Eroare pornire automată: ',
    bannerLead: '⬆ Versiune mai nouă disponibilă: {ver} — ',
    linkWord: 'descarcă',
    btnSave: 'Salvează setările',
    hostPlaceholder: 'hostultau',
    langLabel: 'Limbă',
    hostField: 'Nume gazdă {n}',
    hostRemove: 'Elimină numele gazdei {n}',
  },
  {
    code: 'ru',
    name: 'Русский',
    fatalSuffix: '\n\nАвтоматические обновления остановлены.\nИсправьте настройки и сохраните.',
    errorPrefix: 'Ошибка: ',
    saveError: 'Ошибка сохранения: ',
    autostartError: 'Ошибка автозапуска: ',
    bannerLead: '⬆ Доступна более новая версия: {ver} — ',
    linkWord: 'скачать',
    btnSave: 'Сохранить настройки',
    hostPlaceholder: 'вашхост',
    langLabel: 'Язык',
    hostField: 'Имя хоста {n}',
    hostRemove: 'Удалить имя хоста {n}',
  },
  {
    code: 'tr',
    name: 'Türkçe',
    fatalSuffix: '\n\nOtomatik güncellemeler durduruldu.\nAyarları düzeltin ve kaydedin.',
    errorPrefix: 'Hata: ',
    saveError: 'Kaydetme hatası: ',
    autostartError: 'Otomatik başlatma hatası: ',
    bannerLead: '⬆ Daha yeni sürüm mevcut: {ver} — ',
    linkWord: 'indir',
    btnSave: 'Ayarları kaydet',
    hostPlaceholder: 'hostunuz',
    langLabel: 'Dil',
    hostField: 'Sunucu adı {n}',
    hostRemove: '{n}. sunucu adını kaldır',
  },
  {
    code: 'uk',
    name: 'Українська',
    fatalSuffix: '\n\nАвтоматичні оновлення зупинено.\nВиправте налаштування та збережіть.',
    errorPrefix: 'Помилка: ',
    saveError: 'Помилка збереження: ',
    autostartError: 'Помилка автозапуску: ',
    bannerLead: '⬆ Доступна новіша версія: {ver} — ',
    linkWord: 'завантажити',
    btnSave: 'Зберегти налаштування',
    hostPlaceholder: 'вашхост',
    langLabel: 'Мова',
    hostField: 'Ім’я хоста {n}',
    hostRemove: 'Видалити ім’я хоста {n}',
  },
  {
    code: 'pt',
    name: 'Português',
    fatalSuffix: '\n\nAtualizações automáticas interrompidas.\nCorrija as definições e guarde.',
    errorPrefix: 'Erro: ',
    saveError: 'Erro ao guardar: ',
    autostartError: 'Erro de arranque automático: ',
    bannerLead: '⬆ Versão mais recente disponível: {ver} — ',
    linkWord: 'transferir',
    btnSave: 'Guardar definições',
    hostPlaceholder: 'oseuhost',
    langLabel: 'Idioma',
    hostField: 'Nome do anfitrião {n}',
    hostRemove: 'Remover o nome do anfitrião {n}',
  },
];
const BY_CODE = Object.fromEntries(LANGUAGES.map((l) => [l.code, l]));

async function catalogue(s) {
  return s.page.evaluate(() => JSON.parse(JSON.stringify(TRANSLATIONS)));
}

async function pageTexts(s) {
  return s.page.evaluate(() => ({
    btnSave: document.querySelector('#save-btn').textContent,
    username: document.querySelector('#username').placeholder,
    hosts: Array.from(document.querySelectorAll('.host-input'), (el) => el.placeholder),
    selected: document.querySelector('#lang-select').selectedIndex,
    selectedValue: document.querySelector('#lang-select').value,
    htmlLang: document.documentElement.lang,
  }));
}

describe('catalogue', () => {
  test('twelve tables in selector order, each with the same 21 non-empty entries', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      const tables = await catalogue(s);
      assert.deepEqual(
        Object.keys(tables),
        LANGUAGES.map((l) => l.code)
      );
      for (const [code, table] of Object.entries(tables)) {
        assert.deepEqual(Object.keys(table).sort(), [...KEYS].sort(), code);
        for (const key of KEYS) {
          assert.equal(typeof table[key], 'string', `${code}.${key}`);
          assert.notEqual(table[key].trim(), '', `${code}.${key}`);
        }
      }
    })
  );

  test('fixed texts per language', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      const tables = await catalogue(s);
      for (const l of LANGUAGES) {
        const table = tables[l.code];
        assert.equal(table._name, l.name, l.code);
        assert.equal(table.msg_fatal_suffix, l.fatalSuffix, l.code);
        assert.equal(table.msg_error_prefix, l.errorPrefix, l.code);
        assert.equal(table.msg_save_error, l.saveError, l.code);
        assert.equal(table.msg_autostart_error, l.autostartError, l.code);
        assert.equal(table.btn_save, l.btnSave, l.code);
        assert.equal(table.host_placeholder, l.hostPlaceholder, l.code);
        assert.equal(table.lang_label, l.langLabel, l.code);
        assert.equal(table.host_field_label, l.hostField, l.code);
        assert.equal(table.host_remove_label, l.hostRemove, l.code);
        // A blank line separates the notice from the host lines.
        assert.match(table.msg_fatal_suffix, /^\n\n[^\n]+\n[^\n]+$/, l.code);
      }
      assert.equal(tables.it.autostart_label, "Avvia all'accesso");
      assert.equal(tables.fr.msg_fill_all, 'Ajoutez au moins un hostname et remplissez le login et le mot de passe.');
      assert.equal(tables.tr.subtitle, 'Velmora için DDNS İstemcisi');
      assert.equal(tables.de.interval_label, 'Aktualisierungsintervall');
      assert.equal(tables.ru.autostart_label, 'Запускать при входе в систему');
    })
  );

  test('the banner entry is its lead text and one new-window download link', TEST_OPTIONS, () =>
    withPage({}, async (s) => {
      const parsed = await s.page.evaluate(() =>
        Object.entries(TRANSLATIONS).map(([code, table]) => {
          const template = document.createElement('template');
          template.innerHTML = table.msg_update_available;
          const nodes = Array.from(template.content.childNodes);
          const link = template.content.querySelector('a');
          return {
            code,
            shape: nodes.map((n) => n.nodeName),
            lead: nodes[0].textContent,
            link: { href: link.getAttribute('href'), target: link.getAttribute('target'), text: link.textContent },
          };
        })
      );
      for (const p of parsed) {
        const l = BY_CODE[p.code];
        assert.deepEqual(p, {
          code: l.code,
          shape: ['#text', 'A'],
          lead: l.bannerLead,
          link: { href: DOWNLOAD_URL, target: '_blank', text: l.linkWord },
        });
        assert.equal(p.lead.split('{ver}').length, 2, p.code);
      }
    })
  );
});

describe('page language at load', () => {
  const cases = [
    { name: 'English system', locale: 'en-US', lang: 'en' },
    { name: 'British system', locale: 'en-GB', lang: 'en' },
    { name: 'Brazilian system', locale: 'pt-BR', lang: 'pt' },
    { name: 'German system', locale: 'de-DE', lang: 'de' },
    { name: 'Ukrainian system', locale: 'uk-UA', lang: 'uk' },
    { name: 'Chinese system falls back to English', locale: 'zh-CN', lang: 'en' },
    { name: 'stored choice beats the system', locale: 'fr-FR', storedLang: 'it', lang: 'it', stored: 'it' },
    { name: 'empty stored choice is ignored', locale: 'ro-RO', storedLang: '', lang: 'ro', stored: '' },
    {
      name: 'stored code without a table',
      locale: 'de-DE',
      storedLang: 'xx',
      lang: 'xx',
      texts: 'en',
      unselected: true,
      stored: 'xx',
    },
    { name: 'settings language overrides', locale: 'en-US', configLang: 'nl', lang: 'nl', stored: 'nl' },
    {
      name: 'settings code without a table',
      locale: 'en-US',
      configLang: 'xx',
      lang: 'xx',
      texts: 'en',
      unselected: true,
      stored: 'xx',
    },
    { name: 'settings language equal to the page language', locale: 'es-ES', configLang: 'es', lang: 'es', stored: null },
  ];

  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage(
        {
          locale: c.locale,
          storedLang: c.storedLang,
          answers: {
            get_config: { value: { hosts: [], username: '', password: '', interval: 5, lang: c.configLang || '' } },
          },
        },
        async (s) => {
          await s.ready();
          const l = BY_CODE[c.texts || c.lang];
          assert.equal(await s.currentLang(), c.lang);
          const texts = await pageTexts(s);
          assert.equal(texts.btnSave, l.btnSave);
          assert.deepEqual(texts.hosts, [l.hostPlaceholder + '.velmora.example']);
          if (c.unselected) {
            assert.equal(texts.selected, -1);
          } else {
            assert.equal(texts.selectedValue, c.lang);
          }
          // Screen readers read the page in the language it shows.
          assert.equal(texts.htmlLang, l.code);
          assert.equal(await s.storedLang(), c.stored === undefined ? null : c.stored);
          assert.deepEqual(await s.callsOf('set_tray_lang'), []);
        }
      )
    );
  }

  test('stored German, settings Polish: German until the settings arrive, then Polish, tray not told', TEST_OPTIONS, () =>
    withPage(
      {
        storedLang: 'de',
        hold: ['get_config'],
        answers: { get_config: { value: { hosts: ['a.example'], username: 'u', password: 'p', interval: 5, lang: 'pl' } } },
      },
      async (s) => {
        await s.waitForCalls('get_version');
        assert.equal((await pageTexts(s)).btnSave, BY_CODE.de.btnSave);
        await s.release('get_config');
        await s.ready();
        const texts = await pageTexts(s);
        assert.equal(texts.btnSave, BY_CODE.pl.btnSave);
        assert.deepEqual(texts.hosts, ['twojhost.velmora.example']);
        assert.equal(texts.selectedValue, 'pl');
        assert.equal(await s.storedLang(), 'pl');
        assert.deepEqual(await s.callsOf('set_tray_lang'), []);
      }
    )
  );
});

describe('language selector', () => {
  test('lists every language by its own name, in catalogue order', TEST_OPTIONS, () =>
    withPage({ locale: 'tr-TR' }, async (s) => {
      await s.ready();
      const options = await s.page.$$eval('#lang-select option', (els) => els.map((o) => [o.value, o.textContent]));
      assert.deepEqual(
        options,
        LANGUAGES.map((l) => [l.code, l.name])
      );
      assert.equal((await pageTexts(s)).selectedValue, 'tr');
    })
  );

  const switches = [
    { name: 'to Ukrainian', from: 'en-US', to: 'uk', trayAnswer: { value: null } },
    { name: 'to French with the tray refusing', from: 'pl-PL', to: 'fr', trayAnswer: { error: 'Nie mozna zapisac' } },
    { name: 'to Italian', from: 'de-DE', to: 'it', trayAnswer: { value: null } },
  ];
  for (const c of switches) {
    test(`switching ${c.name}`, TEST_OPTIONS, () =>
      withPage({ locale: c.from, answers: { set_tray_lang: c.trayAnswer } }, async (s) => {
        await s.ready();
        // A message shown before the switch keeps its language.
        await s.page.click('#save-btn');
        const before = await s.status();

        await s.page.selectOption('#lang-select', c.to);
        await s.settle();
        assert.deepEqual(await s.callsOf('set_tray_lang'), [{ command: 'set_tray_lang', args: { lang: c.to } }]);
        assert.equal(await s.currentLang(), c.to);
        assert.equal(await s.storedLang(), c.to);

        const table = (await catalogue(s))[c.to];
        const shown = await s.page.evaluate(() => ({
          texts: Array.from(document.querySelectorAll('[data-i18n]'), (el) => [el.dataset.i18n, el.textContent]),
          placeholders: Array.from(document.querySelectorAll('[data-i18n-placeholder]'), (el) => [
            el.dataset.i18nPlaceholder,
            el.placeholder,
          ]),
        }));
        assert.ok(shown.texts.length >= 10);
        for (const [key, text] of shown.texts) assert.equal(text, table[key], key);
        assert.deepEqual(shown.placeholders, [['username_placeholder', table.username_placeholder]]);

        await s.page.click('#add-host');
        const hosts = (await pageTexts(s)).hosts;
        assert.deepEqual(hosts, [0, 1].map(() => BY_CODE[c.to].hostPlaceholder + '.velmora.example'));
        // What a screen reader announces follows as well, rows numbered by position.
        const spoken = await s.page.evaluate(() => ({
          lang: document.documentElement.lang,
          select: document.getElementById('lang-select').getAttribute('aria-label'),
          rows: Array.from(document.querySelectorAll('.host-row'), (row) => [
            row.querySelector('.host-input').getAttribute('aria-label'),
            row.querySelector('.btn-remove').getAttribute('aria-label'),
          ]),
        }));
        const l = BY_CODE[c.to];
        assert.deepEqual(spoken, {
          lang: c.to,
          select: l.langLabel,
          rows: ['1', '2'].map((n) => [l.hostField.replace('{n}', n), l.hostRemove.replace('{n}', n)]),
        });
        assert.deepEqual(await s.status(), before);
        // Fixed texts do not follow the language.
        assert.equal(await s.page.inputValue('#interval'), '5');
        assert.equal(await s.page.$eval('#password', (el) => el.placeholder), '••••••••');
        assert.equal(await s.page.$eval('#interval', (el) => el.placeholder), '5');
        assert.equal(await s.page.title(), 'Velmora Client');
      })
    );
  }

  test('every language shows its own fatal notice after a blank line and its own banner', TEST_OPTIONS, () =>
    withPage(
      {
        answers: {
          update_dns_now: { value: [{ hostname: 'a.example', ok: false, fatal: true, message: 'bledne dane logowania' }] },
          get_update_version: { value: '9.9.9' },
        },
      },
      async (s) => {
        await s.ready();
        for (const l of LANGUAGES) {
          await s.page.selectOption('#lang-select', l.code);
          await s.page.click('#update-btn');
          await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
          await s.settle();
          const status = await s.status();
          assert.equal(status.text, 'a.example: bledne dane logowania' + l.fatalSuffix, l.code);
          assert.equal(status.text.split('\n')[1], '', l.code);
          assert.equal(
            await s.text('#update-banner'),
            l.bannerLead.replace('{ver}', '9.9.9') + l.linkWord,
            l.code
          );
        }
        assert.equal((await s.callsOf('set_tray_lang')).length, LANGUAGES.length);
      }
    )
  );

  test("Italian launch-at-login text keeps its apostrophe", TEST_OPTIONS, () =>
    withPage({ locale: 'it-IT' }, async (s) => {
      await s.ready();
      assert.equal(await s.text('.switch-row [data-i18n="autostart_label"]'), "Avvia all'accesso");
    })
  );
});

describe('text lookup', () => {
  const cases = [
    { name: 'entry of the page language', lang: 'de', edit: null, key: 'btn_update', text: 'Jetzt aktualisieren' },
    { name: 'language without a table reads English', lang: 'xx', edit: null, key: 'btn_update', text: 'Update now' },
    { name: 'unknown key shows the key', lang: 'de', edit: null, key: 'no_such_key', text: 'no_such_key' },
    { name: 'missing entry shows the key, not English', lang: 'de', edit: 'delete', key: 'btn_update', text: 'btn_update' },
    { name: 'empty entry shows the key', lang: 'de', edit: 'empty', key: 'btn_update', text: 'btn_update' },
  ];
  for (const c of cases) {
    test(c.name, TEST_OPTIONS, () =>
      withPage({}, async (s) => {
        await s.ready();
        const got = await s.page.evaluate(([lang, edit, key]) => {
          if (edit === 'delete') delete TRANSLATIONS[lang][key];
          if (edit === 'empty') TRANSLATIONS[lang][key] = '';
          setLang(lang, false);
          return { t: t(key), shown: document.querySelector('[data-i18n="btn_update"]').textContent };
        }, [c.lang, c.edit, c.key]);
        assert.equal(got.t, c.text);
        if (c.key === 'btn_update') assert.equal(got.shown, c.text);
        assert.deepEqual(await s.callsOf('set_tray_lang'), []);
      })
    );
  }
});
