// A home's instance endpoint on loopback for the shell's server check: each
// peer answers GET /api/instance with what the test scripts, and lets any
// origin read it, as a home must for the app origin.
import http from 'node:http';

// reply: { status = 200, body (object or text), delayMs = 0 }
export async function startPeer(reply = { body: { name: 'Quillmar', api: 3 } }) {
  let current = reply;
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, accept: req.headers.accept, origin: req.headers.origin });
    const answer = () => {
      if (res.destroyed) return;
      if (req.url !== '/api/instance') {
        res.writeHead(404, { 'access-control-allow-origin': '*' });
        return res.end();
      }
      const { status = 200, body = '' } = current;
      res.writeHead(status, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      res.end(typeof body === 'string' ? body : JSON.stringify(body));
    };
    if (current.delayMs) setTimeout(answer, current.delayMs).unref();
    else answer();
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    answer(next) {
      current = next;
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A loopback port with nothing listening on it.
export async function closedPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
