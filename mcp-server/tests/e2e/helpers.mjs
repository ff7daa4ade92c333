// Shared pieces of the end-to-end tests: a real vault made by the fixture program, the real
// keldrin-mcp started by the MCP client library over stdio, and raw access to its pipes.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through ctest`);
  return value;
}

export const serverBin = required('KELDRIN_MCP_BIN');
export const fixtureBin = required('KELDRIN_MCP_FIXTURE');
export const goldenDir = required('KELDRIN_MCP_GOLDEN_DIR');

// A vault in a fresh temporary folder. `gates`: "all", "none" or comma-separated keys.
export function makeVault(gates = 'all', { auditKey = true } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'keldrin-mcp-e2e-'));
  const vault = {
    root,
    data: path.join(root, 'data'),
    seal: path.join(root, 'seal'),
    get env() {
      return { KELDRIN_SEAL_DIR: this.seal, NO_COLOR: '1' };
    },
    get args() {
      return [
        '--db-path', path.join(this.data, 'db', 'keldrin.db'),
        '--storage-path', path.join(this.data, 'patients'),
        '--config', path.join(this.data, 'config', 'mcp-permissions.json'),
      ];
    },
    get permissionsFile() {
      return path.join(this.data, 'config', 'mcp-permissions.json');
    },
    fixture(...args) {
      return execFileSync(fixtureBin, args, {
        env: { ...process.env, ...this.env },
        encoding: 'utf8',
      });
    },
    sign(newGates) {
      this.fixture('sign', this.data, newGates);
    },
    sql(statement) {
      this.fixture('sql', this.data, statement);
    },
    dump() {
      return JSON.parse(this.fixture('dump', this.data));
    },
    remove() {
      rmSync(root, { recursive: true, force: true });
    },
  };
  const extra = auditKey ? [] : ['--no-audit-key'];
  vault.fixture('make-vault', vault.data, gates, ...extra);
  return vault;
}

// The MCP client connected to a new keldrin-mcp over stdio; stderr is collected.
export async function connect(vault, extraArgs = []) {
  const transport = new StdioClientTransport({
    command: serverBin,
    args: [...vault.args, ...extraArgs],
    // The transport forwards only a handful of variables; the sealing folder must be passed.
    env: vault.env,
    cwd: vault.root,
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr.on('data', (chunk) => stderr.push(chunk.toString('utf8')));
  const client = new Client({ name: 'keldrin-e2e', version: '1.0.0' });
  await client.connect(transport);
  const child = transport._process;
  return { client, transport, child, stderr: () => stderr.join('') };
}

// The text of a tool result, parsed when it is JSON.
export function resultText(result) {
  if (!result.content || result.content.length !== 1 || result.content[0].type !== 'text') {
    throw new Error(`unexpected tool result ${JSON.stringify(result)}`);
  }
  return result.content[0].text;
}

// `call` answers the tool result; `ok` asserts it succeeded and answers its text. The session
// is looked up on every call, so the pair can be made before the session is connected.
export function toolCalls(getSession, assert) {
  const call = (name, args) => getSession().client.callTool({ name, arguments: args });
  const ok = async (name, args) => {
    const result = await call(name, args);
    assert.equal(result.isError, false, `${name}: ${resultText(result)}`);
    return resultText(result);
  };
  return { call, ok };
}

// Runs keldrin-mcp to its end with the given arguments and input; answers status and output.
export function runServer(vault, args, { input = '', cwd, env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, args, {
      env: { PATH: process.env.PATH, ...vault.env, ...env },
      cwd: cwd ?? vault.root,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.on('error', reject);
    child.on('close', (code, signal) =>
      resolve({
        code,
        signal,
        stdout: Buffer.concat(out).toString('utf8'),
        stderr: Buffer.concat(err).toString('utf8'),
      }));
    child.stdin.end(input);
  });
}

// A raw line-level session: write lines, read answers by id.
export class RawSession {
  constructor(vault, extraArgs = []) {
    this.child = spawn(serverBin, [...vault.args, ...extraArgs], {
      env: { PATH: process.env.PATH, ...vault.env },
      cwd: vault.root,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.buffer = '';
    this.answers = [];
    this.waiters = [];
    this.stderr = [];
    this.child.stderr.on('data', (c) => this.stderr.push(c.toString('utf8')));
    this.child.stdout.on('data', (chunk) => {
      this.buffer += chunk.toString('utf8');
      let newline;
      while ((newline = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, newline);
        this.buffer = this.buffer.slice(newline + 1);
        this.answers.push(JSON.parse(line));
        this.wake();
      }
    });
    this.exited = new Promise((resolve) =>
      this.child.on('close', (code, signal) => resolve({ code, signal })));
  }

  wake() {
    for (const waiter of [...this.waiters]) {
      if (waiter.check()) this.waiters.splice(this.waiters.indexOf(waiter), 1);
    }
  }

  write(data) {
    return new Promise((resolve, reject) =>
      this.child.stdin.write(data, (error) => (error ? reject(error) : resolve())));
  }

  send(message) {
    return this.write(JSON.stringify(message) + '\n');
  }

  // Waits until `count` answers have arrived in total.
  waitForCount(count, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`only ${this.answers.length} of ${count} answers arrived`)),
        timeoutMs);
      const waiter = {
        check: () => {
          if (this.answers.length < count) return false;
          clearTimeout(timer);
          resolve(this.answers.slice(0, count));
          return true;
        },
      };
      if (!waiter.check()) this.waiters.push(waiter);
    });
  }

  async handshake() {
    await this.send({
      jsonrpc: '2.0',
      id: 0,
      method: 'initialize',
      params: {
        protocolVersion: '2025-11-25',
        capabilities: {},
        clientInfo: { name: 'raw', version: '1' },
      },
    });
    const [init] = await this.waitForCount(1);
    await this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return init;
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}
