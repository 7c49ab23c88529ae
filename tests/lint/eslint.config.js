// ESLint's recommended rules over the settings page, its bridge and the JavaScript tests. Run
// through lint.js (or run.sh), which lints from the tree's root and adds the page's inline script.
const js = require('@eslint/js');
const globals = require('globals');

// What ui/i18n.js declares for the page script (and the page tests reach inside the page).
const I18N_GLOBALS = Object.fromEntries(
  ['TRANSLATIONS', 'currentLang', 't', 'setLang', 'buildLangSelect', 'applyTranslations',
   'hostPlaceholder', 'VELMORA_BRIDGE'].map((name) => [name, 'readonly']));

module.exports = [
  js.configs.recommended,
  { linterOptions: { reportUnusedDisableDirectives: 'error' } },
  {
    // Classic scripts sharing one global scope: what i18n.js declares, the page script uses.
    files: ['ui/*.js', 'ui/index.html'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
    rules: { 'no-unused-vars': ['error', { vars: 'local' }] },
  },
  {
    files: ['ui/index.html'],
    languageOptions: { globals: I18N_GLOBALS },
  },
  {
    // Loaded by the settings window with these words filled in.
    files: ['src/lib/gtk/bridge/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: {
        ...globals.browser,
        __HANDSHAKE__: 'readonly', __SERVICE_DOMAIN__: 'readonly', __DOWNLOAD_URL__: 'readonly',
      },
    },
  },
  {
    // Node test files; the functions they hand to the browser run in the page.
    files: ['tests/page/*.js'],
    languageOptions: {
      sourceType: 'commonjs',
      globals: { ...globals.node, ...globals.browser, ...I18N_GLOBALS },
    },
  },
  {
    files: ['tests/lint/*.js'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
];
