'use strict';
// A file on a FUSE mount that stops answering (hung-fuse.py serves it), for
// tests of a process that holds a descriptor of it.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { exited, startLineProcess } = require('./processes');

const serverPath = path.join(__dirname, 'hung-fuse.py');

// Why such a file can't be served here, or false. CI installs python3, so
// there its lack fails the test instead.
function skipWithoutFuse() {
  if (process.platform !== 'linux') return 'FUSE mounts are made on Linux only';
  if (process.getuid() !== 0) return 'mounting a FUSE file system by mount(2) needs root';
  if (!fs.existsSync('/dev/fuse')) return 'there is no /dev/fuse';
  if (!/\tfuse$/m.test(fs.readFileSync('/proc/filesystems', 'utf8'))) return 'this kernel has no fuse file system';
  if (process.env.CI !== 'true' && spawnSync('python3', ['--version']).status !== 0) {
    return 'the FUSE server needs python3';
  }
  return false;
}

// Mounts the file system on a fresh folder; file is its one file, served
// until hang(). stop() kills the server, which frees whoever waits on it,
// and unmounts lazily, once however often it is called: call it in a
// finally, before stopping what holds the file.
async function startHungFuse() {
  const mountpoint = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-fuse-'));
  const server = startLineProcess('python3', [serverPath, mountpoint]);
  let stopped;
  const stop = () => {
    stopped ??= (async () => {
      server.child.kill('SIGKILL');
      await exited(server.child);
      // No canonicalizing: that would stat the mount.
      spawnSync('umount', ['--lazy', '--no-canonicalize', mountpoint]);
      fs.rmdirSync(mountpoint);
    })();
    return stopped;
  };
  try {
    const ready = await server.nextLine();
    if (ready !== 'ready') throw new Error(`the FUSE server said: ${ready}`);
  } catch (error) {
    await stop();
    throw error;
  }
  return {
    file: path.join(mountpoint, 'file'),
    async hang() {
      const said = await server.ask('hang');
      if (said !== 'hanging') throw new Error(`the FUSE server said: ${said}`);
    },
    stop,
  };
}

module.exports = { skipWithoutFuse, startHungFuse };
