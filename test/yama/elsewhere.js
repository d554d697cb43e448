'use strict';
// Programs started by the spawner (test/yama/spawner.js) in its own session,
// not as descendants of this process, spoken to in lines over its socket,
// named by QUELLOR_YAMA_SPAWNER.
const net = require('node:net');
const { lineReader, standinPath } = require('../support/processes');

const socketPath = process.env.QUELLOR_YAMA_SPAWNER;
const open = new Set();
process.on('exit', () => open.forEach((connection) => connection.destroy()));

// start() gives { pid, nextLine, ask, stop }: stop() ends the connection,
// so the program's input closes (and it is sent stopSignal), and waits for
// the program to end.
async function startElsewhere(command, args = [], { stopSignal } = {}) {
  const connection = net.connect(socketPath);
  open.add(connection);
  const ended = new Promise((resolve) => connection.once('close', resolve)).then(() => open.delete(connection));
  const nextLine = lineReader(connection, command);
  connection.write(`${JSON.stringify({ command, args, stopSignal })}\n`);
  const answer = await nextLine();
  const match = /^spawned pid=(\d+)$/.exec(answer);
  if (!match) {
    connection.destroy();
    throw new Error(`the spawner said: ${answer}`);
  }
  return {
    pid: Number(match[1]),
    nextLine,
    ask(line) {
      connection.write(`${line}\n`);
      return nextLine();
    },
    async stop() {
      connection.end();
      await ended;
    },
  };
}

// The stand-in, started elsewhere; pid is the one its ready line gives.
async function startStandinElsewhere(args = []) {
  const standin = await startElsewhere(standinPath, args);
  const ready = await standin.nextLine();
  if (ready !== `ready pid=${standin.pid}`) {
    await standin.stop();
    throw new Error(`stand-in said: ${ready}`);
  }
  return standin;
}

module.exports = { socketPath, startElsewhere, startStandinElsewhere };
