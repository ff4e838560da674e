// The openai client library reads the event streams that chat-adapter makes
// from Messages replies, served as text/event-stream on loopback: chunk by
// chunk and through the stream helper's final completion.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startServer } from './loopback_server.mjs';
import { requireSdk, runAdapter } from './support.mjs';

const OpenAI = requireSdk('openai').default;
const MODEL = 'provider/model-1';

const toolUse = (id, name, input) => ({ type: 'tool_use', id, name, input });
const scenarios = [
  {
    name: 'stop',
    content: [{ type: 'text', text: 'Hello, w\u00f6rld \u2192 "quoted" \\ \u0001\n' },
              { type: 'text', text: '\ud83d\ude00 done.' }],
    stop_reason: 'end_turn',
    text: 'Hello, w\u00f6rld \u2192 "quoted" \\ \u0001\n\ud83d\ude00 done.',
    finish: 'stop',
  },
  {
    name: 'length',
    content: [{ type: 'text', text: 'partial answer' }],
    stop_reason: 'max_tokens',
    text: 'partial answer',
    finish: 'length',
  },
  {
    name: 'tool_calls after text',
    content: [
      { type: 'text', text: 'Looking.' },
      toolUse('toolu_a', 'read_file', { path: 'src/\u00e9.txt', range: { to: 9, from: 1 } }),
      toolUse('toolu_b', 'list', {}),
      toolUse('toolu_c', 'search', { z: [1, -2.5, null, true], a: { deep: [[{ k: 'v' }]] } }),
    ],
    stop_reason: 'tool_use',
    text: 'Looking.',
    finish: 'tool_calls',
  },
  {
    name: 'tool_calls alone',
    content: [toolUse('toolu_x', 'run', { command: 'ls -la\n' })],
    stop_reason: 'tool_use',
    text: null,
    finish: 'tool_calls',
  },
];

const expectedToolCalls = (scenario) => scenario.content
  .filter((block) => block.type === 'tool_use')
  .map((block) => ({ id: block.id, name: block.name, input: block.input }));

let server;
let client;
before(async () => {
  server = await startServer();
  client = new OpenAI({ apiKey: 'loopback-test', baseURL: server.baseURL, maxRetries: 0,
                        timeout: 20000 });
});
after(() => server.close());

async function serve(scenario) {
  const reply = JSON.stringify({ id: 'msg_1', type: 'message', role: 'assistant',
                                 model: 'upstream', content: scenario.content,
                                 stop_reason: scenario.stop_reason,
                                 usage: { input_tokens: 1, output_tokens: 1 } });
  const { status, stdout } = await runAdapter(['reply', MODEL], reply);
  assert.equal(status, 0);
  server.answerWith('text/event-stream', stdout);
}

const messages = [{ role: 'user', content: 'hi' }];

for (const scenario of scenarios) {
  test(`create({stream: true}) chunk by chunk: ${scenario.name}`, async () => {
    await serve(scenario);
    const stream = await client.chat.completions.create({ model: MODEL, messages, stream: true });
    let text = null;
    let finish = null;
    const calls = [];
    for await (const chunk of stream) {
      assert.equal(chunk.model, MODEL);
      assert.equal(chunk.object, 'chat.completion.chunk');
      const [choice] = chunk.choices;
      if (choice.delta.content != null) text = (text ?? '') + choice.delta.content;
      for (const call of choice.delta.tool_calls ?? []) {
        calls[call.index] ??= { id: '', name: '', arguments: '' };
        calls[call.index].id += call.id ?? '';
        calls[call.index].name += call.function?.name ?? '';
        calls[call.index].arguments += call.function?.arguments ?? '';
      }
      finish = choice.finish_reason ?? finish;
    }
    assert.equal(text, scenario.text);
    assert.equal(finish, scenario.finish);
    assert.deepEqual(
      calls.map((call) => ({ id: call.id, name: call.name, input: JSON.parse(call.arguments) })),
      expectedToolCalls(scenario));
  });

  test(`stream(...).finalChatCompletion(): ${scenario.name}`, async () => {
    await serve(scenario);
    const completion = await client.chat.completions.stream({ model: MODEL, messages })
      .finalChatCompletion();
    const [choice] = completion.choices;
    assert.equal(completion.model, MODEL);
    assert.equal(choice.finish_reason, scenario.finish);
    assert.equal(choice.message.role, 'assistant');
    assert.equal(choice.message.content, scenario.text);
    assert.deepEqual(
      (choice.message.tool_calls ?? []).map((call) => {
        assert.equal(call.type, 'function');
        return { id: call.id, name: call.function.name, input: JSON.parse(call.function.arguments) };
      }),
      expectedToolCalls(scenario));
  });
}
