// Type-checked in a CommonJS and an ES module project (module nodenext):
// quellor/serve as a script uses it.
import served, { DEFAULT_PORT, serve, type Server, type SessionMessage } from 'quellor/serve';
import { readWatchFile } from 'quellor/guest';

async function main(): Promise<void> {
  const server: Server = await serve({
    fields: { ...readWatchFile('watch.json'), hp: { address: '[0x80004060]+0x10', type: 's16', hex: true } },
    port: DEFAULT_PORT, rate: 20, maxClients: 4, recording: 'run.csv',
  });
  server.on('read', ({ values, changed }) => console.log(changed.length, values.hp));
  server.on('message', (message: SessionMessage) => {
    if (message.event === 'detach') console.log(message.reason, message.pid);
  });
  console.log(server.url, served.DEFAULT_RATE);
  await server.close();
  // @ts-expect-error fields are needed
  await serve({ port: 1 });
}
main().catch(console.error);
