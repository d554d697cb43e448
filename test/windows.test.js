'use strict';
// The Windows search and read, cross-compiled with mingw-w64 and run under
// Wine against the Windows build of the stand-in.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { root } = require('../tools/processes');

const compiler = 'x86_64-w64-mingw32-g++';
const wineDir = '/usr/lib/wine';
const wine = path.join(wineDir, 'wine64');
const out = path.join(root, 'build', 'win');

function onPath(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;
}

const missing = [!onPath(compiler) && 'g++-mingw-w64-x86-64', !fs.existsSync(wine) && 'wine64'].filter(Boolean);
const install = `apt-get install -y --no-install-recommends ${missing.join(' ')}`;
if (missing.length && process.env.CI) throw new Error(`CI needs ${missing.join(', ')}: ${install}`);
const skip = missing.length > 0 && `needs mingw-w64 and Wine: ${install}`;

const common = ['-std=c++17', '-O2', '-Wall', '-Wextra', '-Werror', `-I${root}`,
  '-DWIN32_LEAN_AND_MEAN', '-DNOMINMAX', '-D_WIN32_WINNT=0x0601'];

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 300000, ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result;
}

function compile(output, sources, libraries = []) {
  run(compiler, [...common, '-static', ...sources.map((s) => path.join(root, s)), '-o', output, ...libraries]);
}

const toWindows = (unixPath) => `Z:${unixPath.replace(/\//g, '\\')}`;

let prefix;
let wineEnv;
before(() => {
  if (skip) return;
  prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-wine-'));
  wineEnv = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', PATH: `${wineDir}:${process.env.PATH}` };
  run(wine, ['wineboot', '--init'], { env: wineEnv });
});
after(() => {
  if (skip) return;
  spawnSync(path.join(wineDir, 'wineserver'), ['-k'], { env: wineEnv });
  fs.rmSync(prefix, { recursive: true, force: true });
});

test('the Windows search and read against the stand-in, under Wine', { skip }, () => {
  fs.mkdirSync(out, { recursive: true });
  const standin = path.join(out, 'Dolphin.exe');
  const checks = path.join(out, 'windows_checks.exe');
  compile(standin, ['standin/standin.cc', 'standin/memory_win.cc']);
  compile(checks, ['test/windows/windows_checks.cc', 'emulator_discovery.cc', 'platform/process_win.cc'], ['-lpsapi']);

  // Longer than the 255 bytes of the first path buffer, within Windows's
  // MAX_PATH of 260, beyond which CreateProcess won't start a program.
  const base = path.join(out, 'long', 'Dolphin.exe');
  const filler = 'd'.repeat(258 - toWindows(base).length - 1);
  const longStandin = path.join(out, 'long', filler, 'Dolphin.exe');
  fs.mkdirSync(path.dirname(longStandin), { recursive: true });
  fs.copyFileSync(standin, longStandin);

  const result = spawnSync(wine, [checks, toWindows(standin), toWindows(longStandin)],
    { encoding: 'utf8', env: wineEnv, timeout: 300000 });
  const output = result.stdout.replace(/\r\n/g, '\n');
  assert.match(output, /^\d+ passed, 0 failed$/m, output + result.stderr);
  assert.equal(result.status, 0, output + result.stderr);
});

test('the V8 glue compiles for Windows against the local Node headers', { skip }, (t) => {
  const headers = path.join(path.dirname(process.execPath), '..', 'include', 'node');
  if (!fs.existsSync(path.join(headers, 'node.h'))) {
    t.skip('no Node headers beside this node to compile against');
    return;
  }
  // The glue's std::mutex needs the posix thread model of mingw's libstdc++.
  run(`${compiler}-posix`, [...common, '-fsyntax-only', '-fno-exceptions', '-fno-rtti', '-Wno-unused-parameter',
    '-Wno-cast-function-type',
    `-I${headers}`, '-DBUILDING_NODE_EXTENSION', '-DUSING_UV_SHARED=1', '-DUSING_V8_SHARED=1',
    path.join(root, 'quellor.cc')]);
});
