#!/usr/bin/env node
// Serves the Worker on this machine with a local D1 database, for the agent to talk to:
//   node cloudflare/dev-server.mjs [--port 8787] [--host 127.0.0.1] [--data DIR] [--var KEY=VALUE]...
// Prints "CORVIDA cloud running — http://HOST:PORT" once it answers, and stops on SIGINT or
// SIGTERM. Without --data the database lives in a fresh temporary folder removed at the end;
// --port 0 takes any free port (read the address from the printed line).
import { startLocal } from './local.mjs';

function parse(argv) {
  const opts = { port: 8787, host: '127.0.0.1', dataDir: undefined, vars: {} };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(next());
    else if (a === '--host') opts.host = next();
    else if (a === '--data') opts.dataDir = next();
    else if (a === '--var') {
      const [k, ...v] = next().split('=');
      opts.vars[k] = v.join('=');
    } else if (a === '--no-thumbs') opts.thumbs = false;
    else throw new Error(`unknown option ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0 to 65535');
  return opts;
}

let server;
try {
  server = await startLocal(parse(process.argv.slice(2)));
} catch (e) {
  console.error(`dev-server: ${e.message}`);
  process.exit(2);
}
console.log(`CORVIDA cloud running \u2014 ${server.url}`);
let stopping = false;
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    if (stopping) return;
    stopping = true;
    await server.close();
    process.exit(0);
  });
}
