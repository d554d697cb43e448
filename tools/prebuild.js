'use strict';
// Builds the prebuilt add-ons the package ships, for each tested Node.js
// line (tools/node-lines): linux-x64 against that line's headers, with
// clang-16 against a Debian 11 sysroot (tools/sysroot.sh), so that they need
// no newer glibc and libstdc++ than the line's official node does, and
// win32-x64 with the Windows build against its node.exe. Where the sysroot
// or clang-16 can't be had, it says why and builds the Linux ones with this
// machine's g++: they then need this machine's glibc and libstdc++. They go
// to prebuilds/PLATFORM-ARCH/ named as node-gyp-build reads them, with the
// add-on's name first, as two add-ons share a folder:
// NAME.node.abiABI.glibc.node on Linux, NAME.node.abiABI.node on Windows.
//
//   npm run prebuilds                  build them all, anew (not named
//                                      "prebuild": npm would run that
//                                      before every `npm run build`)
//   node tools/prebuild.js --check     only say whether each is there (for
//                                      a publish, which must carry them)
//
// Each line's Linux build is made from a copy of what the package ships, in
// build/prebuild/linux-VERSION, kept between runs so that make rebuilds only
// what changed; the clone's own build/Release is left alone.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');
const staging = path.join(root, 'build', 'prebuild');
const check = process.argv.includes('--check');

function fail(message) {
  console.error(`prebuild: ${message}`);
  process.exit(1);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], ...options });
  if (result.status !== 0) fail(`${command} ${args.join(' ')} failed (${result.error ?? `status ${result.status}`})\n${result.stdout}`);
  return result.stdout;
}

const lines = fs.readFileSync(path.join(root, 'tools', 'node-lines'), 'utf8').split('\n')
  .map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));

// A pinned release's folder (tools/fetch-node.sh), fetched once.
const fetchNode = (platform, version) => run('bash', [path.join(root, 'tools', 'fetch-node.sh'), platform, version]).trim();

function abiOf(prefix) {
  const header = fs.readFileSync(path.join(prefix, 'include', 'node', 'node_version.h'), 'utf8');
  return /#define NODE_MODULE_VERSION (\d+)/.exec(header)[1];
}

const fileName = (name, abi, platform) => `${name}.node.abi${abi}${platform === 'linux' ? '.glibc' : ''}.node`;

// The add-ons a build made: every NAME.node in its folder.
const addonsIn = (dir) => fs.readdirSync(dir).filter((name) => name.endsWith('.node')).map((name) => name.slice(0, -5));

if (check) {
  const abis = lines.map((version) => abiOf(fetchNode('linux', version)));
  const names = new Set(['quellor']);
  for (const platform of ['linux', 'win32']) {
    for (const file of fs.readdirSync(path.join(prebuilds, `${platform}-x64`), { throwIfNoEntry: false }) ?? []) {
      names.add(file.split('.')[0]);
    }
  }
  const missing = ['linux', 'win32'].flatMap((platform) => [...names].flatMap((name) => abis
    .map((abi) => path.join(`${platform}-x64`, fileName(name, abi, platform)))
    .filter((file) => !fs.existsSync(path.join(prebuilds, file)))));
  if (missing.length) fail(`missing in prebuilds/: ${missing.join(', ')}. Build them with npm run prebuilds.`);
  process.exit(0);
}

// npm names its node-gyp for its scripts; outside npm, the one in the npm
// beside this node. The pinned releases carry no npm.
const nodeGyp = process.env.npm_config_node_gyp
  ?? path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
if (!fs.existsSync(nodeGyp)) fail(`no node-gyp at ${nodeGyp}: run this as npm run prebuilds`);

// What the package ships but the prebuilts, copied with its timestamps
// into dir: the build sees the files a user's source build has, and make,
// older sources than its objects.
function stage(dir) {
  const { files } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  for (const entry of files.map((file) => file.replace(/\/$/, '')).filter((entry) => entry !== 'prebuilds')) {
    fs.rmSync(path.join(dir, entry), { recursive: true, force: true });
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true, preserveTimestamps: true });
  }
}

// The compilers and flags of the Linux builds: clang-16 against the Debian 11
// sysroot, else (saying why) this machine's gcc.
function linuxToolchain() {
  const system = { CC: 'gcc', CXX: 'g++' };
  const fallBack = (why) => {
    console.error(`prebuild: ${why}: building the Linux prebuilts with this machine's g++; `
      + 'they need this machine\'s glibc and libstdc++, not those of each line\'s official node');
    return system;
  };
  const missing = ['clang-16', 'clang++-16'].filter((tool) => spawnSync(tool, ['--version']).status !== 0);
  if (missing.length) return fallBack(`no ${missing.join(', ')} (apt-get install clang-16)`);
  const made = spawnSync('bash', [path.join(root, 'tools', 'sysroot.sh')], { encoding: 'utf8' });
  if (made.status !== 0) return fallBack(`no Debian 11 sysroot (${made.stderr.trim().replace(/\s+/g, ' ')})`);
  const sysroot = `--sysroot=${made.stdout.trim()}`;
  console.log(`prebuild: the Linux prebuilts with clang-16 ${sysroot}`);
  return { CC: 'clang-16', CXX: 'clang++-16', CFLAGS: sysroot, CXXFLAGS: sysroot, LDFLAGS: sysroot };
}

// Node.js 26's headers include C++20's <source_location>, which GCC 10's
// libstdc++ lacks: its add-ons take the C++ headers of this machine's GCC
// instead, linked against the sysroot's libstdc++ all the same, with the one
// function those headers call that the library lacks defined in the add-on
// (errors_linux.cc); the package test refuses any other it doesn't have.
function cxxFlagsFor(prefix, toolchain) {
  if (!toolchain.CXXFLAGS) return toolchain;
  const header = path.join(prefix, 'include', 'node', 'v8-source-location.h');
  if (!fs.existsSync(header) || !fs.readFileSync(header, 'utf8').includes('#include <source_location>')) return toolchain;
  const gcc = run('g++', ['-dumpversion']).trim();
  const headers = [`/usr/include/c++/${gcc}`, `/usr/include/x86_64-linux-gnu/c++/${gcc}`, `/usr/include/c++/${gcc}/backward`];
  if (!fs.existsSync(path.join(headers[0], 'source_location'))) fail(`no C++20 headers in ${headers[0]} (apt-get install g++)`);
  return { ...toolchain, CXXFLAGS: [toolchain.CXXFLAGS, '-nostdinc++', ...headers.map((dir) => `-isystem${dir}`),
    '-DQUELLOR_LIBSTDCXX_LACKS_BAD_ARRAY_NEW_LENGTH'].join(' ') };
}

// The Linux add-ons for one line, built with that line's node against its
// headers, warnings as errors: the folder that holds them.
function buildLinux(version, prefix, toolchain) {
  const dir = path.join(staging, `linux-${version}`);
  stage(dir);
  run(path.join(prefix, 'bin', 'node'), [path.join(dir, 'scripts', 'build.js'), '--prebuild'], {
    cwd: dir,
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, npm_config_nodedir: prefix, npm_config_node_gyp: nodeGyp, ...cxxFlagsFor(prefix, toolchain) },
  });
  return path.join(dir, 'build', 'Release');
}

// The Windows add-ons for one line, as DIR/NAME.node (windows/build.js).
function buildWindows(version, dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  run(process.execPath, [path.join(root, 'windows', 'build.js'), '--node-line', version, '--out-dir', dir]);
  return dir;
}

// Each Linux prebuilt loads in its line's node and gives the three functions.
function checkLoads(file, prefix) {
  const keys = run(path.join(prefix, 'bin', 'node'), ['-p', `Object.keys(require(${JSON.stringify(file)})).join()`]).trim();
  if (path.basename(file).startsWith('quellor.') && keys !== 'attach,detach,readProcessMemory') {
    fail(`${file} exports ${keys || 'nothing'} in Node.js ${prefix}`);
  }
}

const toolchain = linuxToolchain();
fs.rmSync(prebuilds, { recursive: true, force: true });
const made = [];
for (const version of lines) {
  const prefix = fetchNode('linux', version);
  const abi = abiOf(prefix);
  for (const platform of ['linux', 'win32']) {
    const started = Date.now();
    const built = platform === 'linux' ? buildLinux(version, prefix, toolchain) : buildWindows(version, path.join(staging, `win32-${version}`));
    const folder = path.join(prebuilds, `${platform}-x64`);
    fs.mkdirSync(folder, { recursive: true });
    for (const name of addonsIn(built)) {
      const file = path.join(folder, fileName(name, abi, platform));
      fs.copyFileSync(path.join(built, `${name}.node`), file);
      if (platform === 'linux') checkLoads(file, prefix);
      made.push(`${path.relative(root, file)}  ${fs.statSync(file).size} bytes`);
    }
    console.log(`prebuild: Node.js ${version} ${platform}-x64 in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
}
console.log(made.join('\n'));
