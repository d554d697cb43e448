'use strict';
// The Windows builds and Wine runs of the tests: the stand-in and the check
// program (mingw-w64), the add-on for a given node.exe (clang in MSVC mode,
// mingw-w64's headers and libstdc++, lld-link against an import library made
// from that node.exe's exports), and Windows programs run under Wine with a
// watchdog.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const out = path.join(root, 'build', 'win');
const wineDir = '/usr/lib/wine';
const wine = path.join(wineDir, 'wine64');
const mingwRoot = '/usr/x86_64-w64-mingw32';

// Each tool, with the Debian package that brings it.
const TOOLS = [
  ['x86_64-w64-mingw32-g++', 'g++-mingw-w64-x86-64'],
  // Its libstdc++ is the posix thread model's, which has std::mutex (the
  // win32 model of GCC 12 has none); test/windows/addon_runtime.cc gives
  // it locks.
  ['x86_64-w64-mingw32-g++-posix', 'g++-mingw-w64-x86-64-posix'],
  [wine, 'wine64'],
  ['clang-16', 'clang-16'],
  ['lld-link-16', 'lld-16'],
  ['llvm-dlltool-16', 'llvm-16'],
  ['llvm-readobj-16', 'llvm-16'],
  ['gendef', 'mingw-w64-tools'],
];

function onPath(command) {
  if (command.startsWith('/')) return fs.existsSync(command);
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', command]).status === 0;
}

// The header folders the add-on's build takes from the installed
// compilers: clang's own (its resource folder) and the posix libstdc++'s.
let headerFolders;
function compilerHeaders() {
  const ask = (command, args) => spawnSync(command, args, { encoding: 'utf8' }).stdout?.trim() ?? '';
  headerFolders ??= {
    clang: path.join(ask('clang-16', ['-print-resource-dir']), 'include'),
    libstdcxx: path.join(ask('x86_64-w64-mingw32-g++-posix', ['-print-file-name=include']), 'c++'),
  };
  return headerFolders;
}

// Why these tests skip, or false when they run. Under CI a missing tool is
// an error, not a skip.
function skipReason() {
  const missing = [...new Set(TOOLS.filter(([tool]) => !onPath(tool)).map(([, pkg]) => pkg))];
  let reason = false;
  if (missing.length) {
    reason = 'needs mingw-w64, Wine, clang-16, lld-16 and llvm-16: '
      + `apt-get install -y --no-install-recommends ${missing.join(' ')}`;
  } else {
    const { clang, libstdcxx } = compilerHeaders();
    if (!fs.existsSync(path.join(clang, 'stddef.h'))) {
      reason = `clang-16 -print-resource-dir names no folder of clang's headers (looked in ${clang})`;
    } else if (!fs.existsSync(path.join(libstdcxx, 'mutex'))) {
      reason = `x86_64-w64-mingw32-g++-posix names no libstdc++ headers (looked in ${libstdcxx})`;
    }
  }
  if (reason && process.env.CI) throw new Error(`CI runs the Windows tests: this machine ${reason}`);
  return reason;
}

// The pinned release of each tested Node.js line (scripts/node-lines).
function nodeLines() {
  return fs.readFileSync(path.join(root, 'scripts', 'node-lines'), 'utf8').split('\n')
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

const mingwFlags = ['-std=c++17', '-O2', '-Wall', '-Wextra', '-Werror', `-I${root}`,
  '-DWIN32_LEAN_AND_MEAN', '-DNOMINMAX', '-D_WIN32_WINNT=0x0601'];

function mingw(output, sources, libraries = []) {
  const inputs = sources.map((s) => path.join(root, s));
  const headers = ['emulator_discovery.h', 'platform/process.h', 'standin/memory.h'].map((h) => path.join(root, h));
  if (upToDate(output, [...inputs, ...headers])) return output;
  fs.mkdirSync(path.dirname(output), { recursive: true });
  run('x86_64-w64-mingw32-g++', [...mingwFlags, '-static', ...inputs, '-o', output, ...libraries]);
  return output;
}

const buildStandin = () => mingw(path.join(out, 'Dolphin.exe'), ['standin/standin.cc', 'standin/memory_win.cc']);

const buildChecks = () => mingw(path.join(out, 'windows_checks.exe'),
  ['test/windows/windows_checks.cc', 'emulator_discovery.cc', 'platform/process_win.cc'], ['-lpsapi', '-lntdll']);

// A Node release from the npm registry, fetched once (scripts/fetch-node.sh).
function fetchNode(platform, version) {
  return run('bash', [path.join(root, 'scripts', 'fetch-node.sh'), platform, version]).stdout.trim();
}

// The defines that node-gyp derives from the build's configuration and that
// change what V8's headers declare.
function v8Defines(headers) {
  const config = fs.readFileSync(path.join(headers, 'config.gypi'), 'utf8');
  const on = (name) => new RegExp(`"${name}": (1|"true")`).test(config);
  const defines = [];
  if (on('v8_enable_webassembly')) defines.push('V8_ENABLE_WEBASSEMBLY');
  if (on('v8_enable_pointer_compression')) {
    defines.push('V8_COMPRESS_POINTERS', on('v8_enable_pointer_compression_shared_cage')
      ? 'V8_COMPRESS_POINTERS_IN_SHARED_CAGE' : 'V8_COMPRESS_POINTERS_IN_MULTIPLE_CAGES');
  }
  if (on('v8_enable_pointer_compression') || on('v8_enable_31bit_smis_on_64bit_arch')) {
    defines.push('V8_31BIT_SMIS_ON_64BIT_ARCH');
  }
  if (on('v8_enable_sandbox')) defines.push('V8_ENABLE_SANDBOX');
  if (on('v8_enable_direct_local')) defines.push('V8_ENABLE_DIRECT_LOCAL');
  return defines.map((d) => `-D${d}`);
}

const ADDON_SOURCES = ['quellor.cc', 'emulator_discovery.cc', 'platform/process_win.cc', 'test/windows/addon_runtime.cc'];

// The add-on built against one Node line's headers and linked against its
// node.exe: { addon, nodeExe, dir }.
function buildAddon(version) {
  const dir = path.join(out, `node-${version}`);
  fs.mkdirSync(dir, { recursive: true });
  const headers = path.join(fetchNode('linux', version), 'include', 'node');
  const nodeExe = path.join(fetchNode('win', version), 'bin', 'node.exe');

  // An import library of everything node.exe exports.
  const importLibrary = path.join(dir, 'node.lib');
  if (!upToDate(importLibrary, [nodeExe])) {
    const definitions = run('gendef', ['-', nodeExe]).stdout;
    fs.writeFileSync(path.join(dir, 'node.def'), definitions);
    run('llvm-dlltool-16', ['-m', 'i386:x86-64', '-d', path.join(dir, 'node.def'), '-l', importLibrary]);
  }

  const { clang, libstdcxx } = compilerHeaders();
  const flags = ['--target=x86_64-pc-windows-msvc', '-fgnuc-version=12', '-std=gnu++20', '-O2',
    '-fno-exceptions', '-fno-rtti', '-Wall', '-Wextra', '-Werror', '-Wno-unused-parameter',
    '-nostdinc', '-isystem', clang, '-isystem', libstdcxx,
    '-isystem', path.join(libstdcxx, 'x86_64-w64-mingw32'), '-isystem', path.join(libstdcxx, 'backward'),
    '-isystem', path.join(mingwRoot, 'include'), '-isystem', headers, `-I${root}`,
    '-include', path.join(__dirname, 'msvc_prelude.h'),
    // mingw-w64's headers would define inline math functions that call its
    // own runtime; the CRT's exports serve instead.
    '-D__CRT__NO_INLINE',
    '-DWIN32', '-DWIN32_LEAN_AND_MEAN', '-DNOMINMAX', '-D_WIN32_WINNT=0x0601', '-D_HAS_EXCEPTIONS=0',
    '-DBUILDING_NODE_EXTENSION', '-DUSING_UV_SHARED=1', '-DUSING_V8_SHARED=1',
    '-DNODE_GYP_MODULE_NAME=quellor', ...v8Defines(headers)];
  const objects = ADDON_SOURCES.map((source) => {
    const object = path.join(dir, `${path.basename(source, '.cc')}.o`);
    run('clang-16', [...flags, '-c', path.join(root, source), '-o', object]);
    return object;
  });

  const addon = path.join(dir, 'quellor.node');
  const lib = path.join(mingwRoot, 'lib');
  run('lld-link-16', ['/nologo', '/dll', '/entry:_DllMainCRTStartup', '/nodefaultlib', `/out:${addon}`,
    ...objects, importLibrary, '/delayload:node.exe',
    // mingw-w64's delay-load helper names the image base as GNU ld does.
    '/alternatename:__image_base__=__ImageBase',
    path.join(lib, 'libkernel32.a'), path.join(lib, 'libucrt.a'), path.join(lib, 'libmingwex.a')]);
  return { addon, nodeExe, dir };
}

// The names the add-on imports from node.exe that node.exe doesn't export.
function unresolvedImports(addon, nodeExe) {
  const exported = new Set(run('gendef', ['-', nodeExe]).stdout.split('\n')
    .map((line) => line.trim().split(/\s+/)[0]).filter((name) => name && !name.startsWith(';')));
  const imports = [];
  let library = null;
  for (const line of run('llvm-readobj-16', ['--coff-imports', addon]).stdout.split('\n')) {
    const name = /^\s*Name: (.+)$/.exec(line);
    if (name) library = name[1].trim();
    const symbol = /^\s*Symbol: (\S+)/.exec(line);
    if (symbol && library?.toLowerCase() === 'node.exe') imports.push(symbol[1]);
  }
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
