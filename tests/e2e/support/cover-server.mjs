// Serves one small JPEG at /cover/<anything>.jpg, the address that identifications hand back.
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export async function startCoverServer(workDir) {
  const file = join(workDir, 'cover.jpg');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x3366cc:s=64x64', '-frames:v', '1', file]);
  const jpeg = readFileSync(file);
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && /^\/cover\/[\w-]+\.jpg$/.test(req.url)) {
      res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Content-Length': jpeg.length }).end(jpeg);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { jpeg, url: (name) => `${base}/cover/${name}.jpg`, close: () => new Promise((resolve) => server.close(resolve)) };
}
