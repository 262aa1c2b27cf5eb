// A relay on loopback whose every message names the relay and the symbol it serves: the trades'
// and the book's exchange is "<tag>:<symbol>" and the company is "<tag> <symbol>". From the page
// alone a test then tells whose data it shows, while trades flow at a steady rate.

import { WebSocketServer } from 'ws';

// Each symbol trades around a price of its own, so that a trade coloured against another
// symbol's last price is never flat.
function basePrice(symbol) {
  let h = 0;
  for (const c of symbol) h = (h * 31 + c.charCodeAt(0)) % 997;
  return 10 + (h % 90);
}

export async function startTaggedRelay(tag, { tradesPerSecond = 330 } = {}) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.once('listening', resolve));

  server.on('connection', (socket) => {
    let timer = null;
    socket.on('message', (data) => {
      let message;
      try {
        message = JSON.parse(String(data));
      } catch {
        return;
      }
      if (message.action !== 'subscribe' || timer !== null) return;
      const symbol = String(message.symbol);
      const name = `${tag}:${symbol}`;
      const base = basePrice(symbol);
      const send = (m) => socket.send(JSON.stringify(m));
      send({ type: 'contract_info', long_name: `${tag} ${symbol}`, industry: '', category: '' });
      const row = (side, position) => ({
        position, side, price: side === 'bid' ? base - 0.01 * (position + 1) : base + 0.01 * (position + 1),
        size: 100 * (position + 1), exchange: name,
      });
      send({ type: 'snapshot', bids: [0, 1, 2].map((p) => row('bid', p)), asks: [0, 1, 2].map((p) => row('ask', p)) });

      // Trades one at a time, evenly spread, as a busy tape prints them; the book and the
      // running volume move with every fifth trade.
      let n = 0;
      let volume = 0;
      const started = Date.now();
      timer = setInterval(() => {
        const due = Math.floor(((Date.now() - started) * tradesPerSecond) / 1000);
        for (; n < due; n += 1) {
          const size = 100 + (n % 7) * 100;
          volume += size;
          send({ type: 'trade', time: String(n + 1), price: base + 0.01 * (n % 5), size, exchange: name });
          if (n % 5 === 0) {
            send({ type: 'depth', position: 0, operation: 1, side: 'bid', price: base - 0.01, size: 100 + (n % 50), exchange: name });
            send({ type: 'rt_volume', total_volume: volume, vwap: base });
          }
        }
      }, 1);
    });
    socket.on('close', () => clearInterval(timer));
    socket.on('error', () => clearInterval(timer));
  });

  return {
    url: `ws://127.0.0.1:${server.address().port}/api/ws/l2`,
    async close() {
      for (const client of server.clients) client.terminate();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
