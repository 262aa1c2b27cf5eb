// A relay on loopback that can flood its subscribers with huge texts: trades whose exchange text is
// `textBytes` long and, every `companyEvery` trades, a company record whose name is. It answers each
// subscribe with a small company record, a three-row book and one trade, then says nothing more
// unless `flooding` is true: then it floods as fast as the subscriber reads (it never lets its own
// send buffer grow beyond a few frames). While `trickling` is true it sends small trades, a few
// hundred a second, and leaves the book as it is. On a path with "luld" in it, it is a LULD feed that
// answers a subscribe with one band (10.5 up, 9.5 down) and nothing more.

import { WebSocketServer } from 'ws';

// A text of `size` characters that starts with `head` and says where it is cut.
function bigText(head, size) {
  let text = head;
  while (text.length < size) text += ` ${text.length}`;
  return text.slice(0, size);
}

export async function startFloodRelay({ textBytes = 1 << 20, companyEvery = 4, port = 0 } = {}) {
  const server = new WebSocketServer({ host: '127.0.0.1', port });
  await new Promise((resolve) => server.once('listening', resolve));
  const relay = { flooding: false, trickling: false, sentBytes: 0, tradesSent: 0, companiesSent: 0 };
  // Built once: the flood costs the relay next to nothing, so the viewer sets its pace.
  const big = bigText('FLOOD', textBytes);
  const frames = {
    trades: [0, 1, 2, 3, 4].map((k) => Buffer.from(JSON.stringify(
      { type: 'trade', time: `09:30:0${k}`, price: 10 + 0.01 * k, size: 100, exchange: big }))),
    company: Buffer.from(JSON.stringify({ type: 'contract_info', long_name: big, industry: 'Tests', category: 'Loopback' })),
  };

  server.on('connection', (socket, request) => {
    const luld = request.url.includes('luld');
    socket.on('error', () => {});
    socket.on('message', (data) => {
      let message;
      try {
        message = JSON.parse(String(data));
      } catch {
        return;
      }
      if (message.action !== 'subscribe') return;
      const send = (m) => {
        const text = JSON.stringify(m);
        relay.sentBytes += text.length;
        socket.send(text);
      };
      if (luld) {
        send({ type: 'Luld', data: { symbol: message.symbol, limit_up: 10.5, limit_down: 9.5, indicator: 'A' } });
        return;
      }
      send({ type: 'contract_info', long_name: 'Flood Corp', industry: 'Tests', category: 'Loopback' });
      const row = (side, p) => ({
        position: p, side, price: side === 'bid' ? 9.9 - p / 100 : 10.1 + p / 100, size: 100 * (p + 1), exchange: 'NSDQ',
      });
      send({ type: 'snapshot', bids: [0, 1, 2].map((p) => row('bid', p)), asks: [0, 1, 2].map((p) => row('ask', p)) });
      send({ type: 'trade', time: '09:30:00', price: 10, size: 100, exchange: 'NSDQ' });
      let n = 0;
      const pump = () => {
        if (socket.readyState !== socket.OPEN) return;
        while (relay.flooding && socket.bufferedAmount < 4 * textBytes) {
          n += 1;
          const company = n % companyEvery === 0;
          const frame = company ? frames.company : frames.trades[n % 5];
          relay.sentBytes += frame.length;
          socket.send(frame, { binary: false });
          if (company) relay.companiesSent += 1;
          else relay.tradesSent += 1;
          if (n % 16 === 0) {
            send({ type: 'depth', position: 0, operation: 1, side: 'bid', price: 9.9, size: 100 + (n % 50), exchange: 'NSDQ' });
          }
        }
        if (relay.trickling && !relay.flooding) {
          n += 1;
          send({ type: 'trade', time: String(n), price: 10 + 0.01 * (n % 5), size: 100, exchange: 'NSDQ' });
        }
        setTimeout(pump, 2);
      };
      pump();
    });
  });

  relay.port = server.address().port;
  relay.url = `ws://127.0.0.1:${relay.port}/api/ws/l2`;
  relay.luldUrl = `ws://127.0.0.1:${relay.port}/api/ws/luld`;
  // The relay vanishes: every connection cut without a close frame, and nothing listens any more.
  relay.close = async () => {
    relay.flooding = false;
    for (const client of server.clients) client.terminate();
    await new Promise((resolve) => server.close(resolve));
  };
  return relay;
}
