// Entry of the panel's browser tests (ctest "browser_panel"):
//
//   node tests/browser/run.mjs [--build DIR] [--artifacts DIR]
//
// Runs every *.test.mjs here with node's test runner against the programs of
// the build folder, and writes screenshots into the artifacts folder (default
// DIR/test-artifacts). Fails, naming what to install, when Chromium or the
// npm tools are missing.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? path.resolve(args[i + 1]) : fallback;
}
const build = option('--build', path.join(source, 'build'));
const artifacts = option('--artifacts', path.join(build, 'test-artifacts'));
const chromium = process.env.KV_CHROMIUM || '/usr/bin/chromium';

if (!fs.existsSync(chromium)) {
  console.error(`${chromium} is not installed: run scripts/install-deps.sh browser`);
  process.exit(1);
}
if (!fs.existsSync(path.join(source, 'tests/tools/node_modules/playwright-core'))) {
  console.error('playwright-core is missing: run scripts/install-deps.sh test');
  process.exit(1);
}
for (const prog of ['kelvanor-router-dev', 'tests/fake-core', 'tests/fake-provider', 'tests/fake-ipcheck']) {
  if (!fs.existsSync(path.join(build, prog))) {
    console.error(`${path.join(build, prog)} is missing: build the project first`);
    process.exit(1);
  }
}

const files = fs
  .readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort()
  .map((f) => path.join(here, f));
const res = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-reporter=spec', ...files], {
  stdio: 'inherit',
  env: { ...process.env, KV_BUILD_DIR: build, KV_ARTIFACTS_DIR: artifacts, KV_CHROMIUM: chromium },
});
if (res.error) throw res.error;
process.exit(res.status ?? 1);
