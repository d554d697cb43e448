'use strict';
// Builds the add-on with node-gyp for the Node.js that runs this script, or
// for the runtime that npm was told to build for (npm_config_target, as
// Electron's tools set it).
//
//   node scripts/build.js            the project's own build (tests, demo,
//                                    bench): the add-on and the stand-in
//                                    emulator, warnings as errors
//   node scripts/build.js --install  a user's install and `npm rebuild`:
//                                    the package's prebuilt add-ons when
//                                    they load here (tried in a child
//                                    process), else the add-on alone built,
//                                    configured afresh; with
//                                    npm_config_build_from_source=true
//                                    (--build-from-source) always built
//   node scripts/build.js --prebuild the add-ons as they ship, for
//                                    tools/prebuild.js: warnings as
//                                    errors, no stand-in
//   node scripts/build.js --sanitize=address|thread
//                                    the project's build, its add-ons built
//                                    with sanitizers as build/Release/
//                                    quellor-sanitize-MODE.node and
//                                    quellor_tracker-sanitize-MODE.node
//                                    (Linux; tools/sanitize.sh tests them)
//
// The headers come from npm_config_nodedir when it is set, else from beside
// the running node (as /usr/include/node), so the build downloads nothing;
// only without either does node-gyp fetch them.
const { createHash } = require('node:crypto');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build');
const stampPath = path.join(buildDir, 'quellor-configure.json');
const forInstall = process.argv.includes('--install');
const forPrebuild = process.argv.includes('--prebuild');
const sanitize = process.argv.find((argument) => argument.startsWith('--sanitize='))?.slice('--sanitize='.length) ?? '';

function fail(message) {
  console.error(`quellor: ${message}`);
  process.exit(1);
}

if (sanitize !== '' && !['address', 'thread'].includes(sanitize)) fail(`--sanitize takes address or thread: ${sanitize}`);
if (sanitize !== '' && forInstall) fail('--sanitize is for the project\'s own builds, not --install');
if (sanitize !== '' && process.platform !== 'linux') fail('--sanitize builds on Linux only');
if (forPrebuild && (forInstall || sanitize !== '')) fail('--prebuild is a build of its own, without --install or --sanitize');

// npm names its own node-gyp in npm_config_node_gyp for lifecycle scripts.
// Outside npm: one installed where this package is, else the one that ships
// inside the npm beside this node (Unix and Windows layouts), else the one
// inside the npm that started this script.
function nodeGypScript() {
  const configured = process.env.npm_config_node_gyp;
  if (configured) {
    let isFile = false;
    try {
      isFile = fs.statSync(configured).isFile();
    } catch {
      // Absent or unreadable: said below.
    }
    if (!isFile) {
      fail(`npm_config_node_gyp is ${configured}, which is not a file. Set it to node-gyp's bin/node-gyp.js, `
        + 'or unset it to use the node-gyp that npm brings.');
    }
    return configured;
  }
  try {
    return require.resolve('node-gyp/bin/node-gyp.js', { paths: [root] });
  } catch {
    const inNpm = path.join('npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
    const nodeDir = path.dirname(process.execPath);
    const candidates = [
      path.join(nodeDir, '..', 'lib', 'node_modules', inNpm),
      path.join(nodeDir, 'node_modules', inNpm),
    ];
    if (process.env.npm_execpath) {
      candidates.push(path.join(path.dirname(process.env.npm_execpath), '..', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'));
    }
    const found = candidates.find((candidate) => fs.existsSync(candidate));
    if (found) return found;
  }
  return fail('cannot find node-gyp, which builds the add-on. Install through npm (it brings one), '
    + 'or install node-gyp (`npm install -g node-gyp`) and set npm_config_node_gyp to its bin/node-gyp.js.');
}

function runNodeGyp(args, env, options = {}) {
  return spawnSync(process.execPath, [nodeGypScript(), ...args],
    { cwd: root, env, stdio: 'inherit', ...options });
}

// The node_version.h of a folder of headers (include/node, as installed) or
// of a Node.js source tree (src), as node-gyp builds with either: its
// version and add-on ABI.
function headersIn(nodedir) {
  for (const folder of [path.join('include', 'node'), 'src']) {
    let text;
    try {
      text = fs.readFileSync(path.join(nodedir, folder, 'node_version.h'), 'utf8');
    } catch {
      continue;
    }
    const number = (name) => new RegExp(`#define ${name} (\\d+)`).exec(text)?.[1];
    return {
      version: `v${number('NODE_MAJOR_VERSION')}.${number('NODE_MINOR_VERSION')}.${number('NODE_PATCH_VERSION')}`,
      abi: number('NODE_MODULE_VERSION'),
    };
  }
  return null;
}

// Whether the build is for another runtime than this one: another Node.js
// or Electron (npm_config_target, npm_config_runtime, as `npm rebuild
// --target=` and Electron's tools set them). A target of this very Node.js
// is this runtime.
function forOtherRuntime() {
  const { npm_config_target: target, npm_config_runtime: runtime } = process.env;
  return Boolean((target && target.replace(/^v/, '') !== process.versions.node) || (runtime && runtime !== 'node'));
}

// The folder of headers to build against, or null to let node-gyp get them.
function chooseNodedir() {
  const configured = process.env.npm_config_nodedir?.replace(/^~/, os.homedir());
  const otherRuntime = forOtherRuntime();
  if (configured) {
    const headers = headersIn(configured);
    if (!headers) {
      fail(`npm_config_nodedir is ${configured}, which holds no Node.js headers (include/node/node_version.h, `
        + 'or src/node_version.h in a Node.js source tree). Set it to the prefix of the Node.js that will load '
        + 'the add-on (the folder with include/node), or unset it.');
    }
    if (!otherRuntime && headers.abi !== process.versions.modules) {
      fail(`npm_config_nodedir is ${configured}, whose headers are Node.js ${headers.version} (ABI ${headers.abi}), `
        + `but this is Node.js ${process.version} (ABI ${process.versions.modules}): an add-on built there would not load here. `
        + 'Set npm_config_nodedir to the prefix of this Node.js (the folder with include/node), or unset it.');
    }
    return configured;
  }
  if (otherRuntime) return null;
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  return headersIn(prefix)?.abi === process.versions.modules ? prefix : null;
}

// Without local headers node-gyp downloads them; when it can't, this says
// what to install or set instead of node-gyp's raw errors.
function ensureHeaders(env) {
  const installed = runNodeGyp(['install', '--ensure'], env, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
  if (installed.status === 0) return;
  const reason = /gyp ERR! stack (?:Error: )?(.*)/.exec(installed.stderr)?.[1]
    ?? installed.stderr.trim().split('\n').pop();
  fail(`cannot build: the headers of Node.js ${process.env.npm_config_target || process.version} are not installed `
    + `and could not be downloaded (${reason}). Install them (Node.js's own Linux tarballs carry them as `
    + 'include/node; a distribution\'s Node.js has them in its development package, e.g. Debian\'s libnode-dev), '
    + 'or set npm_config_nodedir to the folder that holds include/node for this version.');
}

// The add-ons the package ships prebuilt for this platform, by name.
function prebuiltAddons() {
  try {
    return [...new Set(fs.readdirSync(path.join(root, 'prebuilds', `${process.platform}-${process.arch}`))
      .filter((name) => name.endsWith('.node')).map((name) => name.split('.')[0]))];
  } catch {
    return [];
  }
}

// Whether every add-on the package ships prebuilt has a file for this
// runtime, ABI and libc that loads here, tried in a child process so that
// a file which crashes or hangs its loader fails the trial, not the
// install. The quellor add-on must give its three functions.
function prebuiltsLoad() {
  const names = prebuiltAddons();
  if (names.length === 0) return false;
  const { findPrebuilt } = require('../lib/loader');
  const files = names.map((name) => [name, findPrebuilt(name)]);
  const absent = files.filter(([, file]) => !file).map(([name]) => name);
  if (absent.length) {
    console.error(`quellor: no prebuilt ${absent.join(', ')} for Node.js ${process.version} (ABI ${process.versions.modules}) `
      + `on ${process.platform}-${process.arch}: building from source`);
    return false;
  }
  // A failed load's message, on one line for the install's log.
  const trial = `try {
      for (const [name, file] of JSON.parse(process.argv[1])) {
        const keys = Object.keys(require(file));
        if (name === 'quellor' && keys.join() !== 'attach,detach,readProcessMemory') {
          throw new Error(\`\${file} exports \${keys.join(', ') || 'nothing'}\`);
        }
      }
    } catch (error) {
      process.stdout.write(error.message.replace(/\\s+/g, ' '));
      process.exit(1);
    }`;
  const tried = spawnSync(process.execPath, ['-e', trial, JSON.stringify(files)],
    { cwd: root, encoding: 'utf8', timeout: 60000 });
  if (tried.status === 0) {
    console.error(`quellor: using the prebuilt ${files.map(([, file]) => path.relative(root, file)).join(', ')} `
      + '(npm_config_build_from_source=true builds from source instead)');
    return true;
  }
  const why = tried.stdout || (tried.signal ? `killed by ${tried.signal}` : `exit status ${tried.status}`);
  console.error(`quellor: the prebuilt add-on does not load here (${why}): building from source`);
  return false;
}

if (forInstall && process.env.npm_config_build_from_source !== 'true' && !forOtherRuntime() && prebuiltsLoad()) {
  process.exit(0);
}

const nodedir = chooseNodedir();
const env = { ...process.env, ...(nodedir && { npm_config_nodedir: nodedir }) };
if (!nodedir) ensureHeaders(env);

// What a configure depends on. A build/config.gypi made for other headers,
// another node, other options or by hand means configuring again, or make
// would call the old build up to date.
function configureInputs() {
  const fromEnv = ['npm_config_target', 'npm_config_runtime', 'npm_config_disturl', 'npm_config_arch', 'CC', 'CXX'];
  return {
    node: process.version,
    abi: process.versions.modules,
    arch: process.arch,
    nodedir,
    headers: nodedir && headersIn(nodedir),
    projectBuild: !forInstall,
    prebuild: forPrebuild,
    sanitize,
    env: Object.fromEntries(fromEnv.map((name) => [name, process.env[name] ?? null])),
  };
}

const configGypi = path.join(buildDir, 'config.gypi');
const hashOf = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function configuredFor(inputs) {
  try {
    const stamp = JSON.parse(fs.readFileSync(stampPath, 'utf8'));
    return stamp.configGypi === hashOf(configGypi) && JSON.stringify(stamp.inputs) === JSON.stringify(inputs);
  } catch {
    return false;
  }
}

const inputs = configureInputs();
if (forInstall || !configuredFor(inputs)) {
  fs.rmSync(stampPath, { force: true });
  const configured = runNodeGyp(['configure', '--', `-Dwerror=${!forInstall}`, `-Dstandin=${!forInstall && !forPrebuild}`,
    `-Dsanitize=${sanitize}`], env);
  if (configured.status !== 0) process.exit(configured.status ?? 1);
  fs.writeFileSync(stampPath, JSON.stringify({ inputs, configGypi: hashOf(configGypi) }));
}
const built = runNodeGyp(['build', '--jobs=max'], env);
if (built.status !== 0) process.exit(built.status ?? 1);
