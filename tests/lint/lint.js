// Lints the page's JavaScript with ESLint from the tree's root: the page's scripts, the inline
// script of ui/index.html, the command bridge and the JavaScript tests. Fails on any finding.
const fs = require('node:fs');
const path = require('node:path');
const { ESLint } = require('eslint');

const root = path.resolve(__dirname, '..', '..');
const FILES = ['ui/*.js', 'src/lib/gtk/bridge/*.js', 'tests/page/*.js', 'tests/lint/*.js'];

// The page's own inline script, at the lines and columns where it stands in the file: everything
// else becomes blanks, so that a finding points into index.html.
function inlineScript(html) {
  const found = /<script>([\s\S]*?)<\/script>/.exec(html);
  if (!found) throw new Error('ui/index.html has no inline script');
  const start = found.index + '<script>'.length;
  const blank = (text) => text.replace(/[^\n]/g, ' ');
  return blank(html.slice(0, start)) + found[1];
}

async function main() {
  const eslint = new ESLint({
    cwd: root,
    overrideConfigFile: path.join(__dirname, 'eslint.config.js'),
  });
  const results = await eslint.lintFiles(FILES);
  const page = path.join(root, 'ui', 'index.html');
  results.push(...(await eslint.lintText(inlineScript(fs.readFileSync(page, 'utf8')),
                                         { filePath: page })));
  const formatter = await eslint.loadFormatter('stylish');
  const report = await formatter.format(results);
  if (report) process.stdout.write(report);
  const findings = results.reduce((sum, r) => sum + r.errorCount + r.warningCount, 0);
  console.log(`${results.length} files linted, ${findings} finding(s)`);
  process.exitCode = findings === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 2;
});
