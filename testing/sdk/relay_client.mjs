// The openai client library as an independent client of the loopback model
// relay, started by the relay's test as the process that owns the relay:
//   node relay_client.mjs BASE_URL MODEL PROMPT_REFERENCE
// It lists the models, then streams one completion whose user message is the
// reference, and prints {"models", "text", "finish"} as one JSON line. The
// library always sends an authorization header, which the relay refuses, so
// its fetch drops that header.
import { createRequire } from 'node:module';
import path from 'node:path';

const sdkDir = process.env.BRACKWEN_SDK_DIR;
if (!sdkDir) throw new Error('BRACKWEN_SDK_DIR is not set');
const OpenAI = createRequire(path.join(sdkDir, 'package.json'))('openai').default;

const [baseURL, model, reference] = process.argv.slice(2);
const withoutAuthorization = (url, init = {}) => {
  const headers = new Headers(init.headers);
  headers.delete('authorization');
  return fetch(url, { ...init, headers });
};
const client = new OpenAI({ apiKey: 'not-sent', baseURL, maxRetries: 0, timeout: 20000,
                            fetch: withoutAuthorization });

const models = [];
for await (const entry of client.models.list()) models.push(entry.id);
const stream = await client.chat.completions.create({
  model, stream: true, messages: [{ role: 'user', content: reference }],
});
let text = '';
let finish = null;
for await (const chunk of stream) {
  const choice = chunk.choices[0];
  if (!choice) continue;
  text += choice.delta?.content ?? '';
  finish = choice.finish_reason ?? finish;
}
process.stdout.write(JSON.stringify({ models, text, finish }) + '\n');
