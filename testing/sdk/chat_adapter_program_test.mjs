// chat-adapter as a program: the reply table byte for byte through standard
// input and output, the stream check on what it writes, and its exit
// statuses. (The request table goes through it in anthropic_types_test.)
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mapConcurrently, readGolden, runAdapter } from './support.mjs';

const stream = ([first, second]) => `data: ${first}\n\ndata: ${second}\n\ndata: [DONE]\n\n`;

test('reply reproduces the golden table and check judges its output', async () => {
  await mapConcurrently(readGolden('anthropic_reply.golden'), async (c) => {
    const { status, stdout } = await runAdapter(['reply', 'm'], c.input);
    if (c.output === null) {
      assert.deepEqual([status, stdout.length], [1, 0], c.name);
      return;
    }
    assert.equal(status, 0, c.name);
    assert.equal(stdout.toString('latin1'), Buffer.from(stream(c.output)).toString('latin1'),
                 c.name);
    const finish = JSON.parse(c.output[1]).choices[0].finish_reason;
    const text = JSON.parse(c.output[0]).choices[0].delta.content ?? '';
    const verdict = await runAdapter(['check'], stdout);
    assert.deepEqual([verdict.status, verdict.stdout.length],
                     [finish === 'stop' && text.trim() !== '' ? 0 : 1, 0], c.name);
  });
});

test('reply writes the caller model unchanged', async () => {
  const reply = '{"type":"message","role":"assistant","model":"other",' +
                '"content":[{"type":"text","text":"OK"}],"stop_reason":"end_turn"}';
  const { status, stdout } = await runAdapter(['reply', 'vendor/model-\u00e9:1'], reply);
  assert.equal(status, 0);
  const chunks = stdout.toString().split('\n\n').filter((part) => part.startsWith('data: {'));
  assert.deepEqual(chunks.map((part) => JSON.parse(part.slice(6)).model),
                   ['vendor/model-\u00e9:1', 'vendor/model-\u00e9:1']);
});

test('bad arguments exit 2 without output', async () => {
  const table = [[], ['reply'], ['request', 'x'], ['check', 'x'], ['reply', 'm', 'x'],
                 ['translate'], ['--help']];
  await mapConcurrently(table, async (args) => {
    const { status, stdout } = await runAdapter(args, '{}');
    assert.deepEqual([status, stdout.length], [2, 0], args.join(' '));
  });
});
