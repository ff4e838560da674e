// Every Messages request that chat-adapter makes, from the golden table and
// from request bodies the openai client library really sends, type-checks
// as the Anthropic client library's non-streaming request; a deliberately
// wrong body does not, so the check bites.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startServer } from './loopback_server.mjs';
import { mapConcurrently, readGolden, requireSdk, runAdapter, sdkDir } from './support.mjs';

const OpenAI = requireSdk('openai').default;
const tsc = path.join(sdkDir, 'node_modules', 'typescript', 'bin', 'tsc');

// A scratch directory inside the install, so that the library's types
// resolve from its node_modules.
let scratch;
before(() => { scratch = mkdtempSync(path.join(sdkDir, 'typecheck-')); });
after(() => rmSync(scratch, { recursive: true, force: true }));

// Runs tsc --strict on one file of `bodies`, each typed as the request.
function typecheck(name, bodies) {
  const source = ["import type Anthropic from '@anthropic-ai/sdk';", '']
    .concat(bodies.map((body, i) =>
      `export const request${i}: Anthropic.MessageCreateParamsNonStreaming = ${body};`))
    .join('\n');
  const file = path.join(scratch, `${name}.ts`);
  writeFileSync(file, source + '\n');
  const result = spawnSync(process.execPath, [
    tsc, '--noEmit', '--strict', '--skipLibCheck', '--target', 'es2022', '--module', 'nodenext',
    '--moduleResolution', 'nodenext', file,
  ], { encoding: 'utf8' });
  if (result.error) throw result.error;
  return { status: result.status, output: result.stdout + result.stderr };
}

async function requestBodies(cases) {
  return mapConcurrently(cases, async (c) => {
    const { status, stdout } = await runAdapter(['request'], c.input);
    return { name: c.name, status, stdout };
  });
}

// Request bodies captured from the openai client library on loopback.
async function capturedBodies() {
  const server = await startServer();
  try {
    server.answerWith('application/json', JSON.stringify({
      id: 'c', object: 'chat.completion', created: 0, model: 'm',
      choices: [{ index: 0, finish_reason: 'stop', logprobs: null,
                  message: { role: 'assistant', content: 'OK', refusal: null } }],
    }));
    const client = new OpenAI({ apiKey: 'loopback-test', baseURL: server.baseURL, maxRetries: 0 });
    const tool = (name, description) => ({
      type: 'function',
      function: { name, description, parameters: { type: 'object',
        properties: { path: { type: 'string' }, depth: { type: 'integer', minimum: 0 } },
        required: ['path'], additionalProperties: false } },
    });
    await client.chat.completions.create({
      model: 'model-a', max_completion_tokens: 512, parallel_tool_calls: false,
      tool_choice: 'required', tools: [tool('read_file', 'Reads a file.'), tool('list_dir')],
      messages: [{ role: 'system', content: 'You are terse.' },
                 { role: 'user', content: 'Read README.md' }],
    });
    await client.chat.completions.create({
      model: 'model-a', max_completion_tokens: 9000,
      tool_choice: { type: 'function', function: { name: 'read_file' } },
      tools: [tool('read_file', 'Reads a file.')],
      messages: [
        { role: 'developer', content: [{ type: 'text', text: 'Prefer tools.' }] },
        { role: 'user', content: [{ type: 'text', text: 'What is in ' },
                                  { type: 'text', text: 'a.txt?' }] },
        { role: 'assistant', content: 'Reading it.', tool_calls: [
          { id: 'call_1', type: 'function',
            function: { name: 'read_file', arguments: '{"path":"a.txt","depth":0}' } },
          { id: 'call_2', type: 'function',
            function: { name: 'read_file', arguments: '{"path":"b.txt"}' } }] },
        { role: 'tool', tool_call_id: 'call_1', content: 'alpha' },
        { role: 'tool', tool_call_id: 'call_2', content: [{ type: 'text', text: 'beta' }] },
        { role: 'assistant', content: 'a.txt says alpha.' },
        { role: 'user', content: 'Thanks \u2014 and \u00e9?' },
      ],
    });
    await client.chat.completions.create({
      model: 'model-a', max_tokens: 64, tool_choice: 'none', parallel_tool_calls: false,
      tools: [tool('list_dir')], messages: [{ role: 'user', content: 'Say OK.' }],
    });
    return server.takeBodies();
  } finally {
    await server.close();
  }
}

test('golden requests and captured client requests type-check as Messages requests', async () => {
  const golden = readGolden('chat_request.golden');
  const outputs = await requestBodies(golden);
  const bodies = [];
  for (const [i, c] of golden.entries()) {
    const { status, stdout } = outputs[i];
    if (c.output === null) {
      assert.deepEqual([status, stdout.length], [1, 0], c.name);
      continue;
    }
    assert.equal(status, 0, c.name);
    assert.equal(stdout.toString('latin1'), Buffer.from(c.output[0]).toString('latin1'), c.name);
    bodies.push(stdout.toString('utf8'));
  }

  const captured = await capturedBodies();
  assert.equal(captured.length, 3);
  const translated = await requestBodies(captured.map((body, i) => ({ name: `${i}`, input: body })));
  for (const { name, status, stdout } of translated) {
    assert.equal(status, 0, `captured request ${name}`);
    bodies.push(stdout.toString('utf8'));
  }
  const [first, second, third] = translated.map(({ stdout }) => JSON.parse(stdout));
  assert.deepEqual(first.tool_choice, { disable_parallel_tool_use: true, type: 'any' });
  assert.equal(first.max_tokens, 512);
  assert.deepEqual(second.tool_choice, { name: 'read_file', type: 'tool' });
  assert.equal(second.max_tokens, 8192);
  assert.deepEqual(second.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user']);
  assert.deepEqual(third.tool_choice, { type: 'none' });

  const { status, output } = typecheck('requests', bodies);
  assert.equal(status, 0, output);
});

test('a wrong Messages request fails the type check', () => {
  const wrong = '{"max_tokens":1,"messages":[{"content":[{"text":"x","type":"txt"}],' +
                '"role":"user"}],"model":"m","stream":false}';
  const { status, output } = typecheck('wrong', [wrong]);
  assert.notEqual(status, 0);
  assert.match(output, /wrong\.ts\(3,\d+\): error TS/);
});
