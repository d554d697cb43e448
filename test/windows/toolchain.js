'use strict';
// The Windows builds and Wine runs of the tests: the stand-in and the check
// program (mingw-w64), the add-on for a given node.exe (the shipped build,
// windows/build.js), and Windows programs run under Wine with a watchdog.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const windowsBuild = require('../../windows/build');

const root = path.resolve(__dirname, '..', '..');
const out = path.join(root, 'build', 'win');
const wineDir = '/usr/lib/wine';
const wine = path.join(wineDir, 'wine64');

// Each tool of the tests, with the Debian package that brings it; the
// add-on's build checks its own (windows/build.js).
const TOOLS = [
  ['x86_64-w64-mingw32-g++', 'g++-mingw-w64-x86-64'],
  [wine, 'wine64'],
  ['llvm-readobj-16', 'llvm-16'],
];

function onPath(command) {
  if (command.startsWith('/')) return fs.existsSync(command);
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', command]).status === 0;
}

// Why these tests skip, or false when they run. Under CI a missing tool is
// an error, not a skip.
function skipReason() {
  const missing = [...new Set([...TOOLS.filter(([tool]) => !onPath(tool)).map(([, pkg]) => pkg),
    ...windowsBuild.missingPackages()])];
  const reason = missing.length > 0 && 'needs mingw-w64, Wine, clang-16, lld-16 and llvm-16: '
    + `apt-get install -y --no-install-recommends ${missing.join(' ')}`;
  if (reason && process.env.CI) throw new Error(`CI runs the Windows tests: this machine ${reason}`);
  return reason;
}

// The pinned release of each tested Node.js line (tools/node-lines).
function nodeLines() {
  return fs.readFileSync(path.join(root, 'tools', 'node-lines'), 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));
}

const major = (version) => Number(version.split('.')[0]);

// The Linux test files that also run in node.exe: those that say so with a
// line "// Runs on Windows too" (and skip, saying why, what can't apply).
function windowsSuites() {
  const tests = path.join(root, 'test');
  return fs.readdirSync(tests).filter((name) => name.endsWith('.test.js')).sort()
    .map((name) => path.join(tests, name))
    .filter((file) => /^\/\/ Runs on Windows too\b/m.test(fs.readFileSync(file, 'utf8')));
}

// The test files of test/line-tests, those that depend on the Node.js
// line, or only those marked with the given word there: full paths.
function lineTests(tag) {
  const tests = path.join(root, 'test');
  return fs.readFileSync(path.join(tests, 'line-tests'), 'utf8').split('\n')
    .map((line) => line.trim().split(/\s+/)).filter(([name]) => name && !name.startsWith('#'))
    .filter(([, ...tags]) => !tag || tags.includes(tag))
    .map(([name]) => path.join(tests, name));
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 300000, maxBuffer: 1 << 28, ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.error ?? ''}${result.stdout}${result.stderr}`);
  return result;
}

const toWindows = (unixPath) => `Z:${unixPath.replace(/\//g, '\\')}`;

// True when output exists and is newer than every input: built earlier in
// this run (or an earlier one) from the same sources.
function upToDate(output, inputs) {
  if (!fs.existsSync(output)) return false;
  const built = fs.statSync(output).mtimeMs;
  return inputs.every((input) => fs.statSync(input).mtimeMs < built);
}

const mingwFlags = ['-std=c++17', '-O2', '-Wall', '-Wextra', '-Werror', `-I${path.join(root, 'src')}`, `-I${path.join(root, 'test')}`,
  '-DWIN32_LEAN_AND_MEAN', '-DNOMINMAX', '-D_WIN32_WINNT=0x0601'];

function mingw(output, sources, libraries = []) {
  const inputs = sources.map((s) => path.join(root, s));
  const headers = ['src/search/emulator_discovery.h', 'src/platform/process.h', 'test/standin/memory.h'].map((h) => path.join(root, h));
  if (upToDate(output, [...inputs, ...headers])) return output;
  fs.mkdirSync(path.dirname(output), { recursive: true });
  run('x86_64-w64-mingw32-g++', [...mingwFlags, '-static', ...inputs, '-o', output, ...libraries]);
  return output;
}

const buildStandin = () => mingw(path.join(out, 'Dolphin.exe'), ['test/standin/standin.cc', 'test/standin/memory_win.cc']);

const buildChecks = () => mingw(path.join(out, 'windows_checks.exe'),
  ['test/windows/windows_checks.cc', 'src/search/emulator_discovery.cc', 'src/platform/process_win.cc'], ['-lpsapi', '-lntdll']);

// The add-ons built for one Node line and linked against its node.exe
// (windows/build.js): { addons: { target: file }, addon (quellor's),
// nodeExe, dir }.
function buildAddon(version) {
  const dir = path.join(out, `node-${version}`);
  const { nodeExe, addons } = windowsBuild.buildAddons(version, dir);
  return { addons, addon: addons.quellor, nodeExe, dir };
}

// What a Windows DLL imports: a Map from each DLL's name, in lower case, to
// the names taken from it (delay-loaded ones included).
function importsOf(file) {
  const imports = new Map();
  let names = null;
  for (const line of run('llvm-readobj-16', ['--coff-imports', file]).stdout.split('\n')) {
    const library = /^\s*Name: (.+)$/.exec(line);
    if (library) {
      const dll = library[1].trim().toLowerCase();
      names = imports.get(dll) ?? [];
      imports.set(dll, names);
    }
    const symbol = /^\s*Symbol: (\S+)/.exec(line);
    if (symbol) names.push(symbol[1]);
  }
  return imports;
}

// The names the add-on imports from node.exe that node.exe doesn't export.
function unresolvedImports(addon, nodeExe) {
  const exported = new Set(run('gendef', ['-', nodeExe]).stdout.split('\n')
    .map((line) => line.trim().split(/\s+/)[0]).filter((name) => name && !name.startsWith(';')));
  const imports = importsOf(addon).get('node.exe') ?? [];
  assert.ok(imports.length > 10, `the add-on imports from node.exe: ${imports.length} names`);
  return imports.filter((name) => !exported.has(name));
}

// V8 of Node 24 and later asks for MapViewOfFile3 and, when the system has
// it, reserves address space as placeholders, which Wine 8 exports but
// can't do: V8 then aborts at start. A copy whose one "MapViewOfFile3"
// name string is altered finds no such call and takes V8's own path for
// Windows versions without it.
function patchedNodeExe(nodeExe, dir) {
  const copy = path.join(dir, 'node.exe');
  if (upToDate(copy, [nodeExe])) return copy;
  const image = fs.readFileSync(nodeExe);
  const name = Buffer.from('MapViewOfFile3\0', 'latin1');
  const at = image.indexOf(name);
  assert.ok(at >= 0 && image.indexOf(name, at + 1) < 0, `one "MapViewOfFile3" in ${nodeExe}`);
  image.write('X', at + name.length - 2, 'latin1');
  fs.writeFileSync(copy, image);
  return copy;
}

// A fresh Wine prefix that reports Windows 10; close() ends its processes
// and removes it.
function createPrefix() {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-wine-'));
  // The variable by which node --test tells a file it runs in a test
  // process: node.exe under Wine would inherit it and run no files.
  const { NODE_TEST_CONTEXT, ...inherited } = process.env;
  const env = {
    ...inherited,
    WINEPREFIX: prefix,
    WINEDEBUG: '-all',
    // A crash would start the debugger, which waits for minutes.
    WINEDLLOVERRIDES: 'winedbg.exe=d',
    PATH: `${wineDir}:${process.env.PATH}`,
  };
  const started = Date.now();
  run(wine, ['wineboot', '--init'], { env });
  // node.exe refuses the Windows 7 that a new prefix reports.
  run(wine, ['winecfg', '/v', 'win10'], { env });
  return {
    env,
    seconds: (Date.now() - started) / 1000,
    close() {
      spawnSync(path.join(wineDir, 'wineserver'), ['-k'], { env });
      fs.rmSync(prefix, { recursive: true, force: true });
    },
  };
}

// Runs a Windows program under Wine with its output in files (node.exe
// can't write to a Unix pipe there). The watchdog ends every process of the
// prefix after timeoutMs: a hung run fails instead of stalling the suite.
function runUnderWine(prefix, args, { name, timeoutMs, env = {} }) {
  const logs = path.join(out, 'logs');
  fs.mkdirSync(logs, { recursive: true });
  const stdoutPath = path.join(logs, `${name}.stdout`);
  const stderrPath = path.join(logs, `${name}.stderr`);
  const stdout = fs.openSync(stdoutPath, 'w');
  const stderr = fs.openSync(stderrPath, 'w');
  const started = Date.now();
  const result = spawnSync(wine, args, {
    env: { ...prefix.env, ...env },
    stdio: ['ignore', stdout, stderr],
    timeout: timeoutMs,
    killSignal: 'SIGKILL',
  });
  fs.closeSync(stdout);
  fs.closeSync(stderr);
  const timedOut = result.error?.code === 'ETIMEDOUT';
  if (timedOut) spawnSync(path.join(wineDir, 'wineserver'), ['-k'], { env: prefix.env });
  const text = (file) => fs.readFileSync(file, 'utf8').replace(/\r\n/g, '\n');
  return {
    status: result.status,
    timedOut,
    seconds: (Date.now() - started) / 1000,
    stdout: text(stdoutPath),
    stderr: text(stderrPath),
    stdoutPath,
    stderrPath,
  };
}

module.exports = {
  buildAddon,
  buildChecks,
  buildStandin,
  createPrefix,
  importsOf,
  lineTests,
  major,
  nodeLines,
  out,
  patchedNodeExe,
  root,
  runUnderWine,
  skipReason,
  toWindows,
  unresolvedImports,
  windowsSuites,
};
