// A one-route HTTP server on 127.0.0.1 standing in for a chat-completions
// provider: it records each request body and answers with what the test
// hands it.
import http from 'node:http';

export async function startServer() {
  const state = { bodies: [], answer: { type: 'application/json', body: '{}' } };
  const server = http.createServer((request, response) => {
    const parts = [];
    request.on('data', (data) => parts.push(data));
    request.on('end', () => {
      state.bodies.push(Buffer.concat(parts));
      if (request.method !== 'POST' || request.url !== '/v1/chat/completions') {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'content-type': state.answer.type });
      response.end(state.answer.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    baseURL: `http://127.0.0.1:${server.address().port}/v1`,
    answerWith(type, body) { state.answer = { type, body }; },
    takeBodies() { return state.bodies.splice(0); },
    close() { return new Promise((resolve) => server.close(resolve)); },
  };
}
