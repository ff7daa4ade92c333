// Hostile input after the handshake, written raw to standard input: every broken line is
// answered with its error, memory stays flat, the process survives, and nothing is written
// to the vault.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, test } from 'node:test';

import { makeVault, RawSession } from './helpers.mjs';

const vault = makeVault('all');
after(() => vault.remove());

// Small seeded generator, so a failure can be replayed with the same lines.
function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const SEED = 20261218;
const CORPUS = [
  '{"jsonrpc":"2.0","id":1,"method":"ping"}',
  '{"jsonrpc":"2.0","id":"s","method":"tools/list","params":{"cursor":"x"}}',
  '{"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}',
  '{"jsonrpc":"2.0","id":3,"method":"resources/list","params":{}}',
  '{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}',
];
const SPECIAL_BYTES = [0xff, 0xc3, 0xe2, 0x80, 0x00, 0x22, 0x5c, 0x7b, 0x7d, 0x5b, 0x5d, 0x2c];

function mutate(random, line) {
  let bytes = Buffer.from(line, 'utf8');
  const steps = 1 + Math.floor(random() * 4);
  for (let s = 0; s < steps; s += 1) {
    const at = Math.floor(random() * (bytes.length + 1));
    const op = Math.floor(random() * 5);
    const byte = random() < 0.5 ? SPECIAL_BYTES[Math.floor(random() * SPECIAL_BYTES.length)]
      : Math.floor(random() * 256);
    if (op === 0 && bytes.length > 0) {
      bytes[Math.min(at, bytes.length - 1)] = byte;
    } else if (op === 1) {
      bytes = Buffer.concat([bytes.subarray(0, at), Buffer.from([byte]), bytes.subarray(at)]);
    } else if (op === 2) {
      bytes = Buffer.concat([bytes.subarray(0, at), bytes.subarray(at + 1 + Math.floor(random() * 8))]);
    } else if (op === 3) {
      bytes = bytes.subarray(0, at);
    } else {
      bytes = Buffer.concat([bytes.subarray(0, at), bytes.subarray(Math.floor(random() * at)), bytes.subarray(at)]);
    }
  }
  // A line break would split the line in two; it stays one line.
  return Buffer.from(bytes.map((b) => (b === 0x0a ? 0x20 : b)));
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const KNOWN_CODES = new Set([-32700, -32600, -32601, -32602]);

test('broken input is answered, memory stays flat and the next ping is answered', async () => {
  const rowsBefore = vault.dump();
  const session = new RawSession(vault);
  await session.handshake();
  let expected = 1;

  // Each special line and its one answer.
  const specials = [
    ['{"jsonrpc":"2.0","id":5,"method":"ping"', -32700, null],
    [Buffer.from('{"jsonrpc":"2.0","id":6,"method":"p\xffng"}', 'latin1'), -32700, null],
    ['['.repeat(10000) + ']'.repeat(10000), -32700, null],
    ['[{"jsonrpc":"2.0","id":7,"method":"ping"}]', -32600, null],
    ['[]', -32600, null],
    ['{"jsonrpc":"2.0","id":8,"id":9,"method":"ping"}', -32600, null],
    ['{"jsonrpc":"2.0","id":1.5,"method":"ping"}', -32600, null],
    ['{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', -32600, null],
    ['{"jsonrpc":"2.0","id":[1],"method":"ping"}', -32600, null],
    ['{"jsonrpc":"2.0","id":true,"method":"ping"}', -32600, null],
    ['{"jsonrpc":"2.0","id":10,"method":"no/such"}', -32601, 10],
    ['{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"arguments":{}}}', -32602, 11],
    ['{"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"get_patient","arguments":[1]}}', -32602, 12],
    ['{"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":5}}', -32602, 13],
  ];
  for (const [line, code, id] of specials) {
    await session.write(Buffer.concat([Buffer.isBuffer(line) ? line : Buffer.from(line), Buffer.from('\n')]));
    const answer = (await session.waitForCount(expected + 1))[expected];
    expected += 1;
    assert.equal(answer.jsonrpc, '2.0');
    assert.equal(answer.error.code, code, String(line).slice(0, 60));
    assert.equal(answer.id, id, String(line).slice(0, 60));
  }

  // A 64 MiB line is discarded unread: one parse error, no growth of the process.
  const before = rssKiB(session.child.pid);
  const huge = Buffer.alloc(64 * 1024 * 1024 + 1, 0x61);
  Buffer.from('{"jsonrpc":"2.0","id":14,"method":"ping","params":{"x":"').copy(huge);
  huge[huge.length - 1] = 0x0a;
  await session.write(huge);
  const hugeAnswer = (await session.waitForCount(expected + 1, 60000))[expected];
  expected += 1;
  assert.deepEqual([hugeAnswer.id, hugeAnswer.error.code], [null, -32700]);
  const grown = rssKiB(session.child.pid) - before;
  assert.ok(grown < 16 * 1024, `resident memory grew by ${grown} KiB`);

  // Seeded mutations of well-formed lines: every answer is a well-formed JSON-RPC answer.
  const random = mulberry32(SEED);
  for (let i = 0; i < 400; i += 1) {
    await session.write(Buffer.concat([mutate(random, CORPUS[i % CORPUS.length]), Buffer.from('\n')]));
  }
  await session.send({ jsonrpc: '2.0', id: 'final', method: 'ping' });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the final ping was not answered')), 30000);
    const waiter = {
      check: () => {
        if (!session.answers.some((a) => a.id === 'final')) return false;
        clearTimeout(timer);
        resolve();
        return true;
      },
    };
    if (!waiter.check()) session.waiters.push(waiter);
  });
  for (const answer of session.answers.slice(expected)) {
    assert.equal(answer.jsonrpc, '2.0');
    assert.ok('result' in answer || KNOWN_CODES.has(answer.error.code), JSON.stringify(answer));
  }
  assert.deepEqual(session.answers.find((a) => a.id === 'final').result, {});
  assert.ok(rssKiB(session.child.pid) - before < 16 * 1024);

  const end = await session.close();
  assert.deepEqual(end, { code: 0, signal: null });
  const rowsAfter = vault.dump();
  assert.equal(rowsAfter.mcpRows.length, rowsBefore.mcpRows.length);
  assert.equal(rowsAfter.integrityNotices.length, rowsBefore.integrityNotices.length);
  assert.equal(rowsAfter.patients, rowsBefore.patients);
});
