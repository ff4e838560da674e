// The official client libraries list models from the fake providers over
// HTTPS, the Anthropic one paging through has_more, last_id and after_id:
// the fakes speak the providers' real shapes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { binDir } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const KEY = 'sdk-fake-provider-key';
const MODELS = [{ id: 'model-a', display_name: 'Model A' }, { id: 'model-b' }, { id: 'model-c' }];

let dir;
let fake;
let port;
let controlPort;

// A throw-away CA and a certificate for 127.0.0.1, made with openssl.
function makeCertificates() {
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const openssl = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  writeFileSync(path.join(dir, 'leaf.ext'),
                'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl(['req', '-x509', ...key, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj',
           '/CN=Brackwen-Test-CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext',
           'keyUsage=critical,keyCertSign']);
  openssl(['req', ...key, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=leaf']);
  openssl(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
           '-CAcreateserial', '-days', '2', '-out', 'leaf.pem', '-extfile', 'leaf.ext']);
}

async function control(method, route, body) {
  const answer = await fetch(`http://127.0.0.1:${controlPort}/__fake/${route}`, {
    method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body),
  });
  assert.equal(answer.status, 200);
  return answer.json();
}

function listModels(kind, baseURL) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(here, 'list_models.mjs'), kind, baseURL, KEY], {
      env: { ...process.env, NODE_EXTRA_CA_CERTS: path.join(dir, 'ca.pem') },
    });
    const out = [];
    const err = [];
    child.stdout.on('data', (data) => out.push(data));
    child.stderr.on('data', (data) => err.push(data));
    child.on('error', reject);
    child.on('close', (status) => {
      if (status !== 0) reject(new Error(`list_models exited ${status}: ${Buffer.concat(err)}`));
      else resolve(JSON.parse(Buffer.concat(out).toString()));
    });
  });
}

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'brackwen-sdk-provider-'));
  makeCertificates();
  fake = spawn(path.join(binDir, 'fake-provider'),
               [path.join(dir, 'leaf.pem'), path.join(dir, 'leaf.key')],
               { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    fake.stdout.on('data', (data) => {
      text += data;
      if (text.includes('\n')) resolve(text.split('\n')[0]);
    });
    fake.on('error', reject);
    fake.on('close', () => reject(new Error('fake-provider ended early')));
  });
  [, port, controlPort] = line.split(' ').map(Number);
  await control('POST', 'config', { key: KEY, models: MODELS });
});

after(() => {
  fake?.stdin.end();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('openai lists the models of the OpenAI-style fake', async () => {
  const ids = await listModels('openai', `https://127.0.0.1:${port}/v1`);
  assert.deepEqual(ids, ['model-a', 'model-b', 'model-c']);
});

test('anthropic pages through the Anthropic fake', async () => {
  await control('POST', 'reset', {});
  await control('POST', 'config', { key: KEY, models: MODELS });
  const ids = await listModels('anthropic', `https://127.0.0.1:${port}`);
  assert.deepEqual(ids, ['model-a', 'model-b', 'model-c']);
  const log = await control('GET', 'log');
  const targets = log.items.map((item) => item.target);
  assert.equal(targets.length, 3);
  assert.match(targets[1], /after_id=model-a/);
  assert.match(targets[2], /after_id=model-b/);
});
