'use strict';
// Starts programs for the tests on request, so that they run in this
// process's session and are no descendants of the tests that read them.
// test/yama/run.sh starts it as the tests' own user, in a session of its
// own. Listens on the Unix socket given; each connection sends one JSON
// line, { command, args, stopSignal }, and is then the program's standard
// input and output: the spawner answers "spawned pid=P" (or "failed
// MESSAGE"), then relays; the client writes nothing more until that
// answer. When the client ends its side, the program's input is closed, and
// it is sent stopSignal if one was given (SIGKILL follows if it hangs);
// when the program ends, so does the connection; a connection lost kills
// it. Its standard error goes to the spawner's.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const readline = require('node:readline');

const [socketPath] = process.argv.slice(2);
// How long a program sent its stopSignal may take to end before it is killed.
const STOP_TIMEOUT_MS = 10000;
const children = new Set();

function serve(connection) {
  const request = readline.createInterface({ input: connection });
  request.once('line', (line) => {
    request.close();
    let child;
    try {
      const { command, args = [], stopSignal } = JSON.parse(line);
      child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
      child.stopSignal = stopSignal;
    } catch (error) {
      connection.end(`failed ${error.message}\n`);
      return;
    }
    child.once('error', (error) => connection.end(`failed ${error.message}\n`));
    child.once('spawn', () => {
      children.add(child);
      connection.write(`spawned pid=${child.pid}\n`);
      connection.pipe(child.stdin);
      child.stdout.pipe(connection, { end: false });
    });
    child.once('close', () => {
      children.delete(child);
      connection.end();
    });
    child.stdin.on('error', () => {});
    connection.on('error', () => {});
    connection.once('end', () => {
      child.stdin.end();
      if (!child.stopSignal || child.exitCode !== null || child.signalCode !== null) return;
      child.kill(child.stopSignal);
      setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS).unref();
    });
    // A client gone without ending: its program goes too.
    connection.once('close', () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    });
  });
}

fs.rmSync(socketPath, { force: true });
const server = net.createServer({ allowHalfOpen: true }, serve);
server.listen(socketPath);
const stop = () => {
  children.forEach((child) => child.kill('SIGKILL'));
  server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
