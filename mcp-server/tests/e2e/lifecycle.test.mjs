// Start, handshake and end of keldrin-mcp as an assistant meets them.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

import { connect, makeVault, RawSession, runServer, serverBin } from './helpers.mjs';
import { spawn } from 'node:child_process';

const vault = makeVault('all');
after(() => vault.remove());

test('connect() gets the server information and close() ends the process with 0', async () => {
  const { client, child, stderr } = await connect(vault);
  assert.deepEqual(client.getServerVersion(), { name: 'keldrin-mcp', version: '0.1.0' });
  assert.equal(client.getInstructions(),
    'Keldrin MCP server for managing patient records and documents');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});

  const started = Date.now();
  await client.close();
  assert.ok(Date.now() - started < 2000, 'the server ended within the transport\'s grace time');
  assert.equal(child.exitCode, 0);
  assert.equal(child.signalCode, null);
  const log = stderr();
  assert.match(log, /keldrin_mcp: MCP server running on stdio/);
  assert.match(log, /keldrin_mcp: MCP server shutting down/);
  assert.ok(log.indexOf('running on stdio') < log.indexOf('shutting down'));
});

test('the server speaks 2024-11-05 whatever version the client asks for', async () => {
  assert.equal(LATEST_PROTOCOL_VERSION, '2025-11-25');
  const session = new RawSession(vault);
  const init = await session.handshake();
  assert.equal(init.id, 0);
  assert.equal(init.result.protocolVersion, '2024-11-05');
  // Answered again after the handshake, unchanged.
  await session.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} });
  await session.send({ jsonrpc: '2.0', id: 2, method: 'prompts/get', params: { name: 'x' } });
  await session.send({ jsonrpc: '2.0', id: 3, method: 'prompts/list' });
  await session.send({ jsonrpc: '2.0', id: 4, method: 'sampling/createMessage', params: {} });
  await session.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: {} });
  await session.send({ jsonrpc: '2.0', id: 5, method: 'ping' });
  const answers = await session.waitForCount(6);
  const byId = Object.fromEntries(answers.map((a) => [a.id, a]));
  assert.deepEqual(byId[1].result, init.result);
  assert.deepEqual(byId[2].error, { code: -32601, message: 'prompts/get' });
  assert.deepEqual(byId[3].result, { prompts: [] });
  assert.deepEqual(byId[4].error, { code: -32601, message: 'sampling/createMessage' });
  assert.deepEqual(byId[5].result, {});
  assert.equal((await session.close()).code, 0);
});

test('a request before initialize ends the process with 1', async () => {
  const run = await runServer(vault, vault.args, {
    input: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n',
  });
  assert.equal(run.code, 1);
  assert.equal(run.stdout, '');
  assert.match(run.stderr, /Error: /);
});

test('a non-empty restore journal refuses the start before any log line', async () => {
  const blocked = makeVault('all');
  try {
    writeFileSync(path.join(blocked.data, 'restore_in_progress.marker'), 'restoring');
    const run = await runServer(blocked, blocked.args);
    assert.equal(run.code, 1);
    assert.equal(run.stdout, '');
    assert.match(run.stderr,
      /^The clinic restore did not reach a safe terminal state\. .*contact support before retrying recovery\.\n$/s);
    // An empty journal is no unfinished restore.
    writeFileSync(path.join(blocked.data, 'restore_in_progress.marker'), '');
    const empty = await runServer(blocked, blocked.args);
    assert.match(empty.stderr, /Starting Keldrin MCP server v0\.1\.0/);
  } finally {
    blocked.remove();
  }
});

test('usage errors end with 2 and help with 0, before the vault is touched', async () => {
  const twice = await runServer(vault, [...vault.args, '--db-path', 'other.db']);
  assert.equal(twice.code, 2);
  assert.match(twice.stderr, /Usage: keldrin-mcp/);
  assert.equal(twice.stdout, '');
  const empty = await runServer(vault, ['--db-path=']);
  assert.equal(empty.code, 2);
  const help = await runServer(vault, ['--help']);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /Keldrin MCP Server - AI assistant integration via Model Context Protocol/);
  assert.match(help.stdout, /--client-id/);
  const version = await runServer(vault, ['-V']);
  assert.equal(version.code, 0);
  assert.equal(version.stdout, 'keldrin-mcp 0.1.0\n');
});

test('without a database the start fails with 1 and creates nothing', async () => {
  const empty = makeVault('all');
  try {
    const bare = path.join(empty.root, 'bare');
    mkdirSync(bare);
    const run = await runServer(empty, [], { cwd: bare });
    assert.equal(run.code, 1);
    assert.match(run.stderr, /Error: NotFound\(.*never creates one/s);
    assert.deepEqual(readdirSync(bare), []);
    assert.equal(existsSync(path.join(bare, 'Keldrin_Data')), false);
  } finally {
    empty.remove();
  }
});

test('a database and a document store of different data folders are refused', async () => {
  const other = path.join(vault.root, 'elsewhere', 'patients');
  const run = await runServer(vault, [vault.args[0], vault.args[1], '--storage-path', other]);
  assert.equal(run.code, 1);
  assert.match(run.stderr, /different data folders/);
});

test('a vault with an audit chain but no audit key is refused', async () => {
  const chained = makeVault('all');
  try {
    const { client } = await connect(chained);
    await client.callTool({ name: 'query_audit_log', arguments: {} });
    await client.close();
    assert.equal(chained.dump().chain.verifiedRows, 1);
    const { rmSync } = await import('node:fs');
    rmSync(path.join(chained.data, 'secure', 'audit-key.bin'));
    const run = await runServer(chained, chained.args);
    assert.equal(run.code, 1);
    assert.match(run.stderr, /audit chain exists but secure\/audit-key\.bin is missing/);
  } finally {
    chained.remove();
  }
});

const HANDSHAKE = [
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}',
  '{"jsonrpc":"2.0","method":"notifications/initialized"}',
  '',
].join('\n');

test('the log level takes target directives and colour follows NO_COLOR', async () => {
  const quiet = await runServer(vault, [...vault.args, '--log-level', 'warn'], { input: HANDSHAKE });
  assert.equal(quiet.code, 0);
  assert.equal(quiet.stderr, '', 'a run without warnings writes no log line');

  const mcpOnly = await runServer(vault, [...vault.args, '--log-level', 'keldrin_mcp=info'],
    { input: HANDSHAKE });
  assert.match(mcpOnly.stderr, /keldrin_mcp: MCP server running on stdio/);
  assert.doesNotMatch(mcpOnly.stderr, /keldrin_core/);

  // Text that is not directive text logs as info.
  const fallback = await runServer(vault, [...vault.args, '--log-level', 'debug,keldrin_mcp=loud'],
    { input: HANDSHAKE });
  assert.match(fallback.stderr, /info keldrin_core::storage/);
  assert.doesNotMatch(fallback.stderr, /debug /);

  const coloured = await runServer(vault, vault.args, { input: HANDSHAKE, env: { NO_COLOR: '' } });
  assert.match(coloured.stderr, /\x1b\[/);
  const plain = await runServer(vault, vault.args, { input: HANDSHAKE });
  assert.doesNotMatch(plain.stderr, /\x1b\[/);
});

test('a closed standard output is logged and serving goes on to a normal end', async () => {
  const child = spawn(serverBin, vault.args, {
    env: { PATH: process.env.PATH, ...vault.env },
    cwd: vault.root,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const err = [];
  child.stderr.on('data', (c) => err.push(c.toString('utf8')));
  const first = await new Promise((resolve) => {
    child.stdout.once('data', (c) => resolve(c.toString('utf8')));
    child.stdin.write(HANDSHAKE);
  });
  assert.match(first, /"protocolVersion":"2024-11-05"/);
  child.stdout.destroy();
  child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"ping"}\n');
  await new Promise((resolve) => setTimeout(resolve, 300));
  child.stdin.end('{"jsonrpc":"2.0","id":3,"method":"ping"}\n');
  const [code, signal] = await new Promise((resolve) =>
    child.on('close', (c, s) => resolve([c, s])));
  assert.equal(signal, null);
  assert.equal(code, 0);
  const log = err.join('');
  assert.match(log, /standard output closed; answers are dropped error=EPIPE/);
  assert.match(log, /MCP server shutting down/);
});

test('a pending restore refuses the start with its own text', async () => {
  const pending = makeVault('all');
  try {
    const staged = path.join(pending.data, 'backups', '__kdbk_pending_restore__');
    mkdirSync(staged, { recursive: true });
    writeFileSync(path.join(staged, 'keldrin.db'), 'staged');
    writeFileSync(path.join(pending.data, 'pending_restore.marker'), 'restore me');
    const waiting = await runServer(pending, pending.args);
    assert.equal(waiting.code, 1);
    assert.match(waiting.stderr, /^A restore is waiting to be applied\. Start Keldrin: /);

    // A marker that cannot be read as a file.
    const { rmSync } = await import('node:fs');
    rmSync(path.join(pending.data, 'pending_restore.marker'));
    mkdirSync(path.join(pending.data, 'pending_restore.marker'));
    const unreadable = await runServer(pending, pending.args);
    assert.equal(unreadable.code, 1);
    assert.match(unreadable.stderr,
      /^A restore is waiting to be applied, but Keldrin could not read its restore marker/);

    // Once applied, the start goes on.
    writeFileSync(path.join(staged, '.kd-restore-applied'), '');
    const applied = await runServer(pending, pending.args, { input: HANDSHAKE });
    assert.equal(applied.code, 0);
  } finally {
    pending.remove();
  }
});

test('stale decrypted copies are removed at start, recent ones kept', async () => {
  const openTmp = path.join(vault.data, '.open-tmp');
  mkdirSync(path.join(openTmp, 'old-folder'), { recursive: true });
  writeFileSync(path.join(openTmp, 'recent.jpg'), 'x');
  writeFileSync(path.join(openTmp, 'old.jpg'), 'x');
  const now = Date.now() / 1000;
  utimesSync(path.join(openTmp, 'recent.jpg'), now - 600, now - 600);
  utimesSync(path.join(openTmp, 'old.jpg'), now - 7200, now - 7200);
  utimesSync(path.join(openTmp, 'old-folder'), now - 7200, now - 7200);
  const run = await runServer(vault, vault.args, { input: HANDSHAKE });
  assert.equal(run.code, 0);
  assert.deepEqual(readdirSync(openTmp), ['recent.jpg']);
});
