// A stand-in for the recognition service. It cannot recognise music, so each test programs
// its answers per tone: every fixture is a sine of its own pitch, and the strongest peak
// frequency in the signature tells the files apart, whatever order concurrent
// identifications reach the service in.
import http from 'node:http';

// Frequency (Hz) that carries the most peak magnitude in a signature data URI: header of 48
// bytes, an 8-byte block, then per band a tag, a length and 5-byte peak records (pass delta,
// u16 magnitude, u16 bin in 1/64 of a 7.8125 Hz bin), an 0xFF byte escaping a u32 pass.
export function dominantFrequency(uri) {
  const message = Buffer.from(uri.slice(uri.indexOf(',') + 1), 'base64');
  const weight = new Map();
  let at = 56;
  while (at + 8 <= message.length) {
    const length = message.readUInt32LE(at + 4);
    const end = Math.min(at + 8 + length, message.length);
    at += 8;
    while (at < end) {
      if (message[at] === 0xff) {
        at += 5;
        continue;
      }
      const magnitude = message.readUInt16LE(at + 1);
      const hz = Math.round((message.readUInt16LE(at + 3) * 125) / 1024);
      weight.set(hz, (weight.get(hz) ?? 0) + magnitude);
      at += 5;
    }
    at = end + ((4 - (length % 4)) % 4);
  }
  let best = null;
  for (const [hz, w] of weight) if (best === null || w > weight.get(best)) best = hz;
  return best;
}

// `further`: { year, genre, label, isrc, lyrics } where the answer carries them; `key` (the
// track's key, '1' unless given) and `timeskew` (0 unless given: a skew over 1e-3 makes the
// match doubtful).
export const match = (title, artist, album, coverart = '', further = {}) => ({ title, artist, album, coverart, further });
export const NO_MATCH = { noMatch: true };
// A 429 asking to come back after `seconds`.
export const rateLimit = (seconds = 0) => ({ rateLimited: true, retryAfter: seconds });
export const RATE_LIMIT = rateLimit(0);

function matchRecord({ title, artist, album, coverart, further = {} }) {
  // An album of null stands for an album entry without a text.
  const metadata = album === undefined ? [] : [album === null ? { title: 'Album' } : { title: 'Album', text: album }];
  if (further.label) metadata.push({ title: 'Label', text: further.label });
  if (further.year) metadata.push({ title: 'Released', text: further.year });
  const sections = [{ type: 'SONG', metadata }];
  if (further.lyrics) sections.push({ type: 'LYRICS', text: further.lyrics.split('\n') });
  const track = { key: further.key ?? '1', title, subtitle: artist, images: { coverart }, sections };
  if (further.genre) track.genres = { primary: further.genre };
  if (further.isrc) track.isrc = further.isrc;
  return { matches: [{ id: '1', offset: 1.5, timeskew: further.timeskew ?? 0, frequencyskew: 0 }], track };
}

export async function startFakeRecognition() {
  const programs = new Map(); // tone in Hz -> answers still to give (the last one repeats)
  const requests = []; // { hz, answer }
  let gate = null; // while set, answers wait for it: the test decides when a request ends
  let openGate = () => {};
  let stormUntil = 0; // every request before this time (ms since the epoch) is refused
  let stormRetryAfter = 0;
  let inFlight = 0;
  const stats = { mostAtOnce: 0, refused: 0, held: 0 }; // held: requests waiting for release()

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', async () => {
      inFlight += 1;
      stats.mostAtOnce = Math.max(stats.mostAtOnce, inFlight);
      res.on('close', () => (inFlight -= 1));
      if (gate) {
        stats.held += 1;
        await gate;
        stats.held -= 1;
      }
      if (req.method !== 'POST' || !req.url.startsWith('/discovery/v5/')) {
        res.writeHead(404, { 'Content-Type': 'text/html' }).end('<html><body>not here</body></html>');
        return;
      }
      let heard = null;
      try {
        heard = dominantFrequency(JSON.parse(body).signature.uri);
      } catch {
        res.writeHead(400, { 'Content-Type': 'text/html' }).end('<html>bad request</html>');
        return;
      }
      // The programmed tone within 2 % of what was heard, if any.
      const hz = [...programs.keys()].find((tone) => heard !== null && Math.abs(tone - heard) <= tone * 0.02);
      const queue = programs.get(hz) ?? [NO_MATCH];
      // A storm refuses without taking the next programmed answer.
      const storming = Date.now() < stormUntil;
      const answer = storming ? rateLimit(stormRetryAfter) : queue.length > 1 ? queue.shift() : queue[0];
      requests.push({ hz: hz ?? heard, answer });
      if (answer.rateLimited) {
        stats.refused += 1;
        res.writeHead(429, { 'Content-Type': 'text/html', 'Retry-After': String(answer.retryAfter ?? 0) });
        res.end('<html><head><title>429 Too Many Requests</title></head><body><h1>Too Many Requests</h1></body></html>');
      } else {
        const record = answer.noMatch ? { matches: [], timestamp: 1, timezone: 'Europe/Paris' } : matchRecord(answer);
        res.writeHead(200, { 'Content-Type': 'application/json;charset=utf-8' }).end(JSON.stringify(record));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    stats,
    // Requests that got an answer other than a 429, per tone.
    answered: (hz) => requests.filter((r) => r.hz === hz && !r.answer.rateLimited).length,
    // Refuses every request for `ms` from now with a 429 asking for `retryAfter` seconds.
    storm(ms, retryAfter = 1) {
      stormUntil = Date.now() + ms;
      stormRetryAfter = retryAfter;
    },
    // Answers for clips of the tone `hz`, in order; the last one is given from then on.
    program(hz, ...answers) {
      programs.set(hz, answers);
    },
    hold() {
      gate = new Promise((resolve) => (openGate = resolve));
    },
    release() {
      gate = null;
      openGate();
    },
    reset() {
      programs.clear();
      requests.length = 0;
      stormUntil = 0;
      Object.assign(stats, { mostAtOnce: 0, refused: 0 });
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
