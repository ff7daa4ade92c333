// The tool list and the permission gate as an assistant sees them.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import Ajv from 'ajv';

import { connect, goldenDir, makeVault } from './helpers.mjs';

const golden = readFileSync(path.join(goldenDir, 'tools_list.jsonl'), 'utf8')
  .trim().split('\n').map((line) => JSON.parse(line));

const vault = makeVault('all');
let session;
before(async () => {
  session = await connect(vault);
});
after(async () => {
  await session.client.close();
  vault.remove();
});

test('all gates open: 43 tools in order, equal to the golden list, strict-valid schemas', async () => {
  const { tools } = await session.client.listTools();
  assert.equal(tools.length, 43);
  assert.deepEqual(tools.map((t) => t.name), golden.map((t) => t.name));
  assert.deepEqual(tools, golden);
  const ajv = new Ajv({ strict: true, allowUnionTypes: true });
  for (const tool of tools) {
    assert.doesNotThrow(() => ajv.compile(tool.inputSchema), tool.name);
    assert.equal(tool.inputSchema.type, 'object', tool.name);
  }
  // The schemas describe, they do not enforce: an empty call matches search_documents.
  const search = tools.find((t) => t.name === 'search_documents');
  assert.equal(ajv.validate(search.inputSchema, {}), true);
});

test('the list follows the signed gates and a tampered file shuts every tool', async () => {
  const { client } = session;
  vault.sign('tags:read');
  assert.deepEqual((await client.listTools()).tools.map((t) => t.name),
    ['list_tags', 'get_document_tags', 'list_patient_tags']);

  vault.sign('all');
  const signed = readFileSync(vault.permissionsFile);
  const edited = signed.toString('utf8').replace('"patients:read": true', '"patients:read": false');
  assert.notEqual(edited, signed.toString('utf8'));
  writeFileSync(vault.permissionsFile, edited);
  const digest = createHash('sha256').update(Buffer.from(edited, 'utf8')).digest('hex');

  for (let i = 0; i < 50; i += 1) {
    assert.deepEqual((await client.listTools()).tools, []);
  }
  let notices = vault.dump().integrityNotices;
  assert.equal(notices.length, 1);
  assert.equal(notices[0].entityId, digest);
  assert.equal(notices[0].details, 'MCP permission file failed integrity verification');
  // A call is refused like an unknown tool while the file is tampered.
  await assert.rejects(client.callTool({ name: 'list_tags', arguments: { tagType: 'x' } }),
    (error) => error.code === -32600 && /Tool not available/.test(error.message));

  // A second distinct content gets a notice of its own.
  writeFileSync(vault.permissionsFile, edited.replace('"tags:read": true', '"tags:read": false'));
  await client.listTools();
  notices = vault.dump().integrityNotices;
  assert.equal(notices.length, 2);

  // A missing file shuts every tool too, without a notice.
  rmSync(vault.permissionsFile);
  assert.deepEqual((await client.listTools()).tools, []);
  assert.equal(vault.dump().integrityNotices.length, 2);

  writeFileSync(vault.permissionsFile, signed);
  assert.equal((await client.listTools()).tools.length, 43);
});

test('an unknown name and a gated-off tool get the same protocol error and audit rows', async () => {
  const { client } = session;
  vault.sign('tags:read');
  const before = vault.dump().mcpRows.length;
  for (const name of ['Search_patients', 'search_patients']) {
    await assert.rejects(client.callTool({ name, arguments: { query: 'x' } }), (error) => {
      assert.equal(error.code, -32600);
      assert.match(error.message, /Tool not available$/);
      assert.equal(error.data, undefined);
      return true;
    });
  }
  const rows = vault.dump().mcpRows.slice(before);
  assert.equal(rows.length, 2);
  assert.deepEqual(
    [rows[0].toolName, rows[0].permissionGate, rows[0].result, rows[0].errorMessage],
    ['unknown', 'unknown', 'error', 'Tool not available']);
  assert.deepEqual(
    [rows[1].toolName, rows[1].permissionGate, rows[1].result, rows[1].errorMessage],
    ['search_patients', 'patients:read', 'permission_denied', '-32600: Tool not available']);
  assert.equal(rows[0].parameters, '{"fieldCount":1}');
  assert.equal(rows[0].timestamp, rows[0].createdAt);
  vault.sign('all');
});
