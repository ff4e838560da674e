// Lists the models of a provider with its official client library and
// prints their ids as one JSON array; run by provider_models_test.mjs in a
// child process whose NODE_EXTRA_CA_CERTS trusts the fake's test root.
//   node list_models.mjs openai|anthropic BASE_URL KEY
import { requireSdk } from './support.mjs';

const [kind, baseURL, apiKey] = process.argv.slice(2);
const ids = [];
if (kind === 'openai') {
  const OpenAI = requireSdk('openai').default;
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
  for await (const model of client.models.list()) ids.push(model.id);
} else {
  const Anthropic = requireSdk('@anthropic-ai/sdk').default;
  const client = new Anthropic({ baseURL, apiKey, maxRetries: 0 });
  for await (const model of client.models.list({ limit: 1 })) ids.push(model.id);
}
process.stdout.write(JSON.stringify(ids));
