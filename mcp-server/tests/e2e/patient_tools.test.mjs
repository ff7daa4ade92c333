// The patient tools and the audit chain they leave, driven by the MCP client library.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connect, makeVault, resultText } from './helpers.mjs';

const CLIENT = '6f9619ff-8b86-d011-b42d-00cf4fc964ff';
const vault = makeVault('all');
let session;
before(async () => {
  session = await connect(vault, ['--client-id', `Dr Who (${CLIENT.toUpperCase()})`]);
});
after(async () => {
  await session.client.close();
  vault.remove();
});

async function call(name, args) {
  return session.client.callTool({ name, arguments: args });
}

test('a write permission alone answers the acknowledgement, never the record', async () => {
  vault.sign('patients:create');
  const result = await call('create_patient',
    { firstName: 'Ann', lastName: 'Lee', dateOfBirth: '1990-01-02', phone: '555-1234' });
  assert.equal(result.isError, false);
  const ack = JSON.parse(resultText(result));
  assert.deepEqual(Object.keys(ack), ['id', 'updated']);
  assert.equal(ack.updated, true);
  assert.match(ack.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.ok(existsSync(path.join(vault.data, 'patients', ack.id)), 'the patient folder exists');

  vault.sign('patients:create,patients:read');
  const full = JSON.parse(resultText(await call('create_patient',
    { firstName: 'Bo', lastName: 'Berg', dateOfBirth: '1985-05-06', notes: 'n' })));
  assert.deepEqual(Object.keys(full), ['id', 'firstName', 'lastName', 'dateOfBirth', 'gender',
    'notes', 'documentCount', 'createdAt', 'updatedAt']);
  assert.equal(full.gender, null);
  assert.equal(full.notes, 'n');

  // The shared patient checks refuse before anything is stored.
  const before = vault.dump().patients;
  const blank = await call('create_patient', { firstName: 'X', lastName: '  ', dateOfBirth: '1990-01-01' });
  assert.deepEqual([blank.isError, resultText(blank)], [true, 'Last name is required']);
  const date = await call('create_patient', { firstName: 'X', lastName: 'Y', dateOfBirth: '1990-02-30' });
  assert.deepEqual([date.isError, resultText(date)],
    [true, 'Date of birth must be a valid date in YYYY-MM-DD format']);
  const missing = await call('create_patient', { firstName: 'X', lastName: 'Y' });
  assert.equal(resultText(missing), 'Missing required field: dateOfBirth');
  assert.equal(vault.dump().patients, before);
  vault.sign('all');
});

test('reads answer their own sentences and hide identifiers', async () => {
  const cases = [
    ['get_patient', { id: 'abc' }, /^Invalid UUID: /],
    ['get_patient', { id: '0f8fad5b-d9cb-469f-a165-70867728950e' }, /^Patient not found$/],
    ['get_patient', {}, /^Missing required parameter: id$/],
    ['get_patient', { id: 7 }, /^Parameter 'id' must be a string$/],
    ['search_patients', { query: 42 }, /^Parameter 'query' must be a string$/],
    ['search_patients', { query: null }, /^Parameter 'query' must be a string$/],
    ['update_patient', { id: '0f8fad5b-d9cb-469f-a165-70867728950e' },
      /^At least one patient field is required$/],
    ['delete_patient', { id: '' }, /^Field 'id' must not be empty$/],
  ];
  for (const [name, args, expected] of cases) {
    const result = await call(name, args);
    assert.equal(result.isError, true, name);
    assert.match(resultText(result), expected, `${name} ${JSON.stringify(args)}`);
  }
});

test('search, update and delete of a patient', async () => {
  const created = JSON.parse(resultText(await call('create_patient',
    { firstName: 'Cleo', lastName: 'Zander', dateOfBirth: '2001-03-04', notes: 'keep' })));
  const found = JSON.parse(resultText(await call('search_patients', { query: 'zand' })));
  assert.deepEqual(found, [{ id: created.id, firstName: 'Cleo', lastName: 'Zander',
    dateOfBirth: '2001-03-04' }]);
  const all = JSON.parse(resultText(await call('search_patients', {})));
  assert.deepEqual(all.map((p) => p.lastName), [...all.map((p) => p.lastName)].sort());

  const updated = JSON.parse(resultText(await call('update_patient',
    { id: created.id.toUpperCase(), notes: null, gender: 'f' })));
  assert.equal(updated.notes, null);
  assert.equal(updated.gender, 'f');
  assert.equal(updated.firstName, 'Cleo');

  const deleted = await call('delete_patient', { id: created.id });
  assert.equal(resultText(deleted), 'Deleted patient Cleo Zander and 0 associated document(s)');
  assert.equal(existsSync(path.join(vault.data, 'patients', created.id)), false);
  assert.equal(resultText(await call('get_patient', { id: created.id })), 'Patient not found');
});

test('20 concurrent calls get their own answers and leave 20 linked rows', async () => {
  const before = vault.dump().mcpRows.length;
  const names = Array.from({ length: 20 }, (_, i) => `Conc${String(i).padStart(2, '0')}`);
  const results = await Promise.all(names.map((lastName) =>
    call('create_patient', { firstName: 'Par', lastName, dateOfBirth: '2000-01-01' })));
  results.forEach((result, i) => {
    assert.equal(JSON.parse(resultText(result)).lastName, names[i]);
  });
  const dump = vault.dump();
  const rows = dump.mcpRows.slice(before);
  assert.equal(rows.length, 20);
  for (let i = 1; i < dump.mcpRows.length; i += 1) {
    assert.equal(dump.mcpRows[i].prevMac, dump.mcpRows[i - 1].mac, `row ${i} links to its predecessor`);
  }
  for (const row of rows) {
    assert.equal(row.clientId, CLIENT);
    assert.equal(row.toolName, 'create_patient');
    assert.equal(row.result, 'success');
    assert.equal(row.parameters, '{"fieldCount":3}');
  }
  assert.equal(dump.chain.intact, true);
  assert.equal(dump.chain.verifiedRows, dump.mcpRows.length);
});

test('query_audit_log reads the chain newest first, at most 100, without the call itself', async () => {
  const rows = JSON.parse(resultText(await call('query_audit_log', { limit: 500 })));
  assert.ok(rows.length <= 100);
  assert.deepEqual(Object.keys(rows[0]),
    ['id', 'timestamp', 'toolName', 'permissionGate', 'result', 'errorMessage']);
  const stamps = rows.map((r) => r.timestamp);
  assert.deepEqual(stamps, [...stamps].sort().reverse());
  const two = JSON.parse(resultText(await call('query_audit_log', { limit: 2, toolName: 'get_patient' })));
  assert.equal(two.length, 2);
  assert.ok(two.every((r) => r.toolName === 'get_patient'));
  const fraction = JSON.parse(resultText(await call('query_audit_log', { limit: 2.5 })));
  assert.equal(fraction.length, Math.min(50, vault.dump().mcpRows.length - 1));
});

test('search_audit_log answers app audit entries with nulls and refuses bad parameters', async () => {
  const page = JSON.parse(resultText(await call('search_audit_log', { limit: 0 })));
  assert.deepEqual(Object.keys(page), ['entries', 'total']);
  assert.ok(page.entries.length <= 1);
  const wrong = await call('search_audit_log', { limit: '10' });
  assert.deepEqual([wrong.isError, resultText(wrong)], [true, 'Invalid audit search parameters']);
  const range = await call('search_audit_log', { dateFrom: '2026-02-01', dateTo: '2026-01-31' });
  assert.equal(resultText(range),
    'Invalid date range: dateFrom (2026-02-01) is after dateTo (2026-01-31)');
});
