// A stand-in for the recognition service. It cannot recognise audio, so each test programs
// its answers per clip length: the fixtures are shorter than the clip the page asks for,
// so the clip is the whole file and its length (the signature's "samplems") tells the files
// apart, whatever order concurrent identifications reach the service in.
import http from 'node:http';

export const match = (title, artist, album, coverart = '') => ({ title, artist, album, coverart });
export const NO_MATCH = { noMatch: true };
export const RATE_LIMIT = { rateLimited: true };

function matchRecord({ title, artist, album, coverart }) {
  const metadata = album === undefined ? [] : [{ title: 'Album', text: album }];
  return {
    matches: [{ id: '1', offset: 1.5, timeskew: 0, frequencyskew: 0 }],
    track: {
      key: '1',
      title,
      subtitle: artist,
      images: { coverart },
      sections: [{ type: 'SONG', metadata }],
    },
  };
}

export async function startFakeRecognition() {
  const programs = new Map(); // clip seconds -> answers still to give (the last one repeats)
  const requests = []; // { seconds, answer }

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url.startsWith('/discovery/v5/')) {
        res.writeHead(404, { 'Content-Type': 'text/html' }).end('<html><body>not here</body></html>');
        return;
      }
      let seconds = null;
      try {
        seconds = Math.round(JSON.parse(body).signature.samplems / 1000);
      } catch {
        res.writeHead(400, { 'Content-Type': 'text/html' }).end('<html>bad request</html>');
        return;
      }
      const queue = programs.get(seconds) ?? [NO_MATCH];
      const answer = queue.length > 1 ? queue.shift() : queue[0];
      requests.push({ seconds, answer });
      if (answer.rateLimited) {
        res.writeHead(429, { 'Content-Type': 'text/html', 'Retry-After': '0' });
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
    // Answers for clips of `seconds` length, in order; the last one is given from then on.
    program(seconds, ...answers) {
      programs.set(seconds, answers);
    },
    reset() {
      programs.clear();
      requests.length = 0;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
