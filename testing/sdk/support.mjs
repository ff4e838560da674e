// Shared helpers of the client-library tests: where things are, running
// chat-adapter, and reading the golden tables of llm/testdata.
import { spawn } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the tests through ctest`);
  return value;
}

export const binDir = required('BRACKWEN_TEST_BIN_DIR');
export const sdkDir = required('BRACKWEN_SDK_DIR');
export const testdataDir = required('BRACKWEN_LLM_TESTDATA');

// The client libraries, from the install that scripts/test made with the
// committed lock file. A missing install fails the test; nothing is skipped.
export function requireSdk(name) {
  if (!existsSync(path.join(sdkDir, 'node_modules'))) {
    throw new Error(`no client libraries in ${sdkDir}; the test tree's build installs them (target sdk-node)`);
  }
  return createRequire(path.join(sdkDir, 'package.json'))(name);
}

// Runs chat-adapter with `args` and `input` (a string or bytes) on standard
// input; resolves to its exit status and its output as bytes.
export function runAdapter(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(binDir, 'chat-adapter'), args);
    const out = [];
    child.stdout.on('data', (data) => out.push(data));
    child.stderr.resume();
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout: Buffer.concat(out) }));
    child.stdin.on('error', () => {});  // a refusal may come before the input is read
    child.stdin.end(Buffer.from(input));
  });
}

// Maps `items` through the asynchronous `each`, a few at a time: every run
// of the sanitizer build takes a noticeable fraction of a second.
export async function mapConcurrently(items, each) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await each(items[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(os.availableParallelism(), 8) }, worker));
  return results;
}

// The cases of a golden table: { name, input, output } with output an array
// of lines, or null for a refusal. Same format as testing/llm_golden_cases.h.
export function readGolden(file) {
  const lines = readFileSync(path.join(testdataDir, file), 'utf8').split('\n');
  if (lines.at(-1) === '') lines.pop();
  const cases = [];
  let inInput = false;
  let firstInputLine = false;
  for (const line of lines) {
    if (line.startsWith('== ')) {
      cases.push({ name: line.slice(3), input: '', output: null });
      inInput = true;
      firstInputLine = true;
      continue;
    }
    const last = cases.at(-1);
    if (!last) continue;
    if (line.startsWith('=>')) {
      inInput = false;
      const out = line.length > 3 ? line.slice(3) : '';
      if (out === 'refused') continue;
      (last.output ??= []).push(out);
    } else if (inInput) {
      if (!firstInputLine) last.input += '\n';
      firstInputLine = false;
      last.input += line;
    }
  }
  return cases;
}
