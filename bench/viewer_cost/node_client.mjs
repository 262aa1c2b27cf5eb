// The Node reference reader of the viewer cost benchmark: a `ws` client that JSON.parses every
// frame, keeps the book in a Map by side and row position, and answers the relay's "Ping".
//   node bench/viewer_cost/node_client.mjs PORT
import WebSocket from 'ws';

const port = Number(process.argv[2]);
const book = new Map();
const socket = new WebSocket(`ws://127.0.0.1:${port}/api/ws/l2`, { perMessageDeflate: false });
socket.on('open', () => socket.send(JSON.stringify({ action: 'subscribe', symbol: 'ABAT' })));
socket.on('message', (data) => {
  const m = JSON.parse(data);
  if (m.type === 'depth') {
    const key = `${m.side}:${m.position}`;
    if (m.operation === 2) book.delete(key);
    else book.set(key, { price: m.price, size: m.size, exchange: m.exchange });
  } else if (m.type === 'Ping') {
    socket.send(JSON.stringify({ action: 'pong' }), () => {
      process.stderr.write(`node reader: ${book.size} rows\n`);
      socket.close();
    });
  }
});
socket.on('error', (e) => {
  process.stderr.write(`node reader: ${e.message}\n`);
  process.exit(1);
});
