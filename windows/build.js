#!/usr/bin/env node
'use strict';
// Builds the Windows add-ons for one Node.js line on Linux, without MSVC:
// clang 16 for the MSVC ABI with mingw-w64's headers and libstdc++, linked
// by lld-link against an import library made from that line's node.exe and
// against the runtime beside this file. Every add-on target of binding.gyp
// is built, with its Windows sources; warnings are errors. README.md beside
// this file says why it is built this way.
//   node windows/build.js --node-line 20 --out-dir DIR
// prints the path of each DIR/<target>.node it wrote.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const mingwRoot = '/usr/x86_64-w64-mingw32';
const mingwLib = path.join(mingwRoot, 'lib');

// Each tool, with the Debian package that brings it.
const TOOLS = [
  ['python3', 'python3'],
  ['clang-16', 'clang-16'],
  ['lld-link-16', 'lld-16'],
  ['llvm-dlltool-16', 'llvm-16'],
  ['gendef', 'mingw-w64-tools'],
  // Its libstdc++ headers are the posix thread model's, which have
  // std::mutex (the win32 model of GCC 12 has none); addon_runtime_win.cc gives
  // that model its locks.
  ['x86_64-w64-mingw32-g++-posix', 'g++-mingw-w64-x86-64-posix'],
];

// What every add-on links besides its own objects: the C runtime's imports
// (the UCRT's api-ms-win-crt-* DLLs), kernel32's, WaitOnAddress's API set
// for the runtime's locks, and mingw-w64's helpers (the delay-load helper
// among them).
const SYSTEM_LIBRARIES = ['kernel32', 'ucrt', 'synchronization', 'mingwex'];

function onPath(command) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', command]).status === 0;
}

// The Debian packages of the tools that are missing, or an empty list.
function missingPackages() {
  return [...new Set(TOOLS.filter(([tool]) => !onPath(tool)).map(([, pkg]) => pkg))];
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')}\n${result.error ?? ''}${result.stdout}${result.stderr}`);
  }
  return result.stdout;
}

// The header folders the build takes from the installed compilers: clang's
// own (its resource folder) and the posix libstdc++'s.
function compilerHeaders() {
  const clang = path.join(run('clang-16', ['-print-resource-dir']).trim(), 'include');
  const libstdcxx = path.join(run('x86_64-w64-mingw32-g++-posix', ['-print-file-name=include']).trim(), 'c++');
  for (const [folder, header] of [[clang, 'stddef.h'], [libstdcxx, 'mutex'], [path.join(mingwRoot, 'include'), 'windows.h']]) {
    if (!fs.existsSync(path.join(folder, header))) throw new Error(`no ${header} in ${folder}`);
  }
  return { clang, libstdcxx };
}

// binding.gyp read as gyp reads it: a Python literal.
function readGyp(file) {
  const script = 'import ast, json, sys; print(json.dumps(ast.literal_eval(open(sys.argv[1]).read())))';
  return JSON.parse(run('python3', ['-c', script, file]));
}

// The value of a condition such as OS=="win" or sanitize!="": only a
// variable compared to a string, the forms binding.gyp uses. Any other form
// stops the build rather than being guessed at.
function holds(condition, variables) {
  const match = /^\s*(\w+)\s*(==|!=)\s*"([^"]*)"\s*$/.exec(condition);
  if (!match || !(match[1] in variables)) {
    throw new Error(`binding.gyp: the condition '${condition}' is not one windows/build.js can evaluate`);
  }
  return (variables[match[1]] === match[3]) === (match[2] === '==');
}

const LIST_KEYS = ['sources', 'defines', 'include_dirs', 'libraries'];
// The keys whose relative paths gyp takes from the file that names them.
const PATH_KEYS = ['sources', 'include_dirs'];

// A dictionary read from a file in folder (relative to the root), its
// paths, in its conditions too, made relative to the root.
function rebased(dict, folder) {
  const result = { ...dict };
  for (const key of PATH_KEYS) {
    if (result[key]) result[key] = result[key].map((entry) => path.posix.normalize(path.posix.join(folder, entry)));
  }
  if (result.conditions) {
    result.conditions = result.conditions.map(([condition, ...branches]) =>
      [condition, ...branches.map((branch) => rebased(branch, folder))]);
  }
  return result;
}

// A target with the files it includes (a gyp core shared by the targets)
// merged in as gyp merges them: their lists first, their conditions beside
// its own.
function withIncludes(target) {
  const merged = { ...target };
  delete merged.includes;
  for (const include of target.includes ?? []) {
    const included = rebased(readGyp(path.join(root, include)), path.posix.dirname(include));
    for (const [key, value] of Object.entries(included)) {
      merged[key] = Array.isArray(value) ? [...value, ...(merged[key] ?? [])] : merged[key] ?? value;
    }
  }
  return merged;
}

// A dictionary with its conditions applied, the lists of each branch taken
// appended as gyp merges them.
function settle(dict, variables) {
  const settled = { ...dict };
  delete settled.conditions;
  for (const [condition, then, otherwise] of dict.conditions ?? []) {
    const branch = holds(condition, variables) ? then : otherwise;
    if (!branch) continue;
    const taken = settle(branch, variables);
    for (const [key, value] of Object.entries(taken)) {
      settled[key] = Array.isArray(value) ? [...(settled[key] ?? []), ...value] : value;
    }
  }
  return settled;
}

// The add-on targets of binding.gyp as a user's install on Windows builds
// them (its variables' defaults: no stand-in, no sanitizer): { name,
// sources, defines, includeDirs, libraries }, paths relative to the root.
function addonTargets() {
  const gyp = readGyp(path.join(root, 'binding.gyp'));
  const variables = { OS: 'win' };
  for (const [name, value] of Object.entries(gyp.variables ?? {})) variables[name.replace(/%$/, '')] = value;
  const file = settle(gyp, variables);
  const defaults = settle(file.target_defaults ?? {}, variables);
  return (file.targets ?? [])
    .map((target) => {
      const settled = settle(withIncludes(target), variables);
      for (const key of LIST_KEYS) settled[key] = [...(defaults[key] ?? []), ...(settled[key] ?? [])];
      return settled;
    })
    .filter((target) => (target.type ?? 'loadable_module') === 'loadable_module')
    .map((target) => ({
      name: target.target_name,
      sources: target.sources,
      defines: target.defines,
      includeDirs: target.include_dirs,
      libraries: target.libraries.map(libraryFile),
    }));
}

// A gyp library ("-lpsapi.lib", "psapi.lib") as mingw-w64's import library.
function libraryFile(library) {
  const name = /^(?:-l)?([\w-]+?)(?:\.lib)?$/.exec(library)?.[1];
  const file = name && path.join(mingwLib, `lib${name.toLowerCase()}.a`);
  if (!file || !fs.existsSync(file)) throw new Error(`binding.gyp: no mingw-w64 library for '${library}'`);
  return file;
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
  return defines;
}

// clang's flags for the MSVC ABI with mingw-w64's and libstdc++'s headers,
// warnings as errors.
function clangFlags() {
  const { clang, libstdcxx } = compilerHeaders();
  return ['--target=x86_64-pc-windows-msvc', '-fgnuc-version=12', '-std=gnu++20', '-O2',
    '-fno-exceptions', '-fno-rtti', '-Wall', '-Wextra', '-Werror', '-Wno-unused-parameter',
    '-nostdinc', '-isystem', clang, '-isystem', libstdcxx,
    '-isystem', path.join(libstdcxx, 'x86_64-w64-mingw32'), '-isystem', path.join(libstdcxx, 'backward'),
    '-isystem', path.join(mingwRoot, 'include'),
    '-include', path.join(__dirname, 'msvc_prelude.h'),
    // mingw-w64's headers would define inline math functions that call its
    // own runtime; the CRT's exports serve instead.
    '-D__CRT__NO_INLINE',
    '-DWIN32', '-D_HAS_EXCEPTIONS=0'];
}

const systemLibraries = () => SYSTEM_LIBRARIES.map((name) => path.join(mingwLib, `lib${name}.a`));

// src/platform/addon_runtime_win.cc compiled into folder: the object's path.
function buildRuntime(folder) {
  const object = path.join(folder, 'addon_runtime.o');
  run('clang-16', [...clangFlags(), '-DWIN32_LEAN_AND_MEAN', '-DNOMINMAX', '-D_WIN32_WINNT=0x0A00',
    '-c', path.join(root, 'src', 'platform', 'addon_runtime_win.cc'), '-o', object]);
  return object;
}

// A Node.js release from the npm registry, fetched once: the folder that
// holds it (tools/fetch-node.sh).
function fetchNode(platform, nodeLine) {
  return run('bash', [path.join(root, 'tools', 'fetch-node.sh'), platform, nodeLine]).trim();
}

// Builds every add-on target for one Node.js line (a major, as "20", for
// its pinned release in tools/node-lines, or a version) into outDir, its
// objects and node.exe's import library in build/win/node-VERSION:
// { version, nodeExe, addons: { target: file } }.
function buildAddons(nodeLine, outDir) {
  const missing = missingPackages();
  if (missing.length) {
    throw new Error(`the Windows build needs: apt-get install -y --no-install-recommends ${missing.join(' ')}`);
  }
  const linuxNode = fetchNode('linux', nodeLine);
  const headers = path.join(linuxNode, 'include', 'node');
  const version = /#define NODE_(MAJOR|MINOR|PATCH)_VERSION (\d+)/g;
  const versionHeader = fs.readFileSync(path.join(headers, 'node_version.h'), 'utf8');
  const release = [...versionHeader.matchAll(version)].slice(0, 3).map((m) => m[2]).join('.');
  const nodeExe = path.join(fetchNode('win', release), 'bin', 'node.exe');
  const work = path.join(root, 'build', 'win', `node-${release}`);
  fs.mkdirSync(work, { recursive: true });
  fs.mkdirSync(outDir, { recursive: true });

  // An import library of everything node.exe exports.
  const definitions = path.join(work, 'node.def');
  const importLibrary = path.join(work, 'node.lib');
  if (!fs.existsSync(importLibrary) || fs.statSync(importLibrary).mtimeMs < fs.statSync(nodeExe).mtimeMs) {
    fs.writeFileSync(definitions, run('gendef', ['-', nodeExe]));
    run('llvm-dlltool-16', ['-m', 'i386:x86-64', '-d', definitions, '-l', importLibrary]);
  }

  const flags = [...clangFlags(), '-isystem', headers,
    '-DBUILDING_NODE_EXTENSION', '-DUSING_UV_SHARED=1', '-DUSING_V8_SHARED=1',
    ...v8Defines(headers).map((define) => `-D${define}`)];
  const compile = (source, object, extra) => {
    run('clang-16', [...flags, ...extra, '-c', source, '-o', object]);
    return object;
  };
  const runtime = buildRuntime(work);

  const addons = {};
  for (const target of addonTargets()) {
    const extra = [...target.defines.map((define) => `-D${define}`),
      ...target.includeDirs.map((dir) => `-I${path.resolve(root, dir)}`), `-DNODE_GYP_MODULE_NAME=${target.name}`];
    const objects = target.sources.map((source) => compile(path.join(root, source),
      path.join(work, `${target.name}-${source.replace(/[/\\]/g, '_').replace(/\.\w+$/, '')}.o`), extra));
    const addon = path.join(outDir, `${target.name}.node`);
    run('lld-link-16', ['/nologo', '/WX', '/dll', '/entry:_DllMainCRTStartup', '/nodefaultlib',
      `/out:${addon}`, `/implib:${path.join(work, `${target.name}.lib`)}`,
      ...objects, runtime, importLibrary, '/delayload:node.exe',
      // mingw-w64's delay-load helper names the image base as GNU ld does.
      '/alternatename:__image_base__=__ImageBase',
      ...target.libraries, ...systemLibraries()]);
    addons[target.name] = addon;
  }
  return { version: release, nodeExe, addons };
}

function main(argv) {
  const usage = 'usage: node windows/build.js --node-line MAJOR|VERSION --out-dir DIR';
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (!['--node-line', '--out-dir'].includes(name) || value === undefined) throw new Error(usage);
    options[name] = value;
  }
  if (!options['--node-line'] || !options['--out-dir']) throw new Error(usage);
  const { addons } = buildAddons(options['--node-line'], path.resolve(options['--out-dir']));
  for (const file of Object.values(addons)) console.log(file);
}

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(`windows/build.js: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { addonTargets, buildAddons, buildRuntime, clangFlags, missingPackages, run, systemLibraries };
