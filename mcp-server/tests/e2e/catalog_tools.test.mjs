// The tag, taxonomy, scenario, backup and image tools through the MCP client library on a real
// vault: capped lists, argument sentences, version checks and the folder backups' names.
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, utimesSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { deflateSync } from 'node:zlib';

import { connect, makeVault, resultText, toolCalls } from './helpers.mjs';

const vault = makeVault('all');
const outside = mkdtempSync(path.join(tmpdir(), 'keldrin-mcp-files-'));
let session;
let patientId;

const { call, ok } = toolCalls(() => session, assert);
async function refusals(cases) {
  for (const [name, args, text] of cases) {
    const result = await call(name, args);
    assert.deepEqual([result.isError, resultText(result)], [true, text],
      `${name} ${JSON.stringify(args)}`);
  }
}

// A real 2x1 PNG, so the transform has a picture to turn.
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
function png() {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(2, 0);
  header.writeUInt32BE(1, 4);
  header[8] = 8;
  header[9] = 2;
  const pixels = Buffer.from([0, 255, 0, 0, 0, 0, 255]);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(pixels)), chunk('IEND', Buffer.alloc(0))]);
}

before(async () => {
  session = await connect(vault);
  patientId = JSON.parse(await ok('create_patient',
    { firstName: 'Tag', lastName: 'Holder', dateOfBirth: '1970-07-07' })).id;
});
after(async () => {
  await session.client.close();
  vault.remove();
  rmSync(outside, { recursive: true, force: true });
});

test('list_tags answers 200 of 201 tags with truncated, and null tagIds clear', async () => {
  const ids = [];
  for (let i = 0; i < 200; i += 1) {
    const tag = JSON.parse(await ok('create_tag',
      { name: `t${String(i).padStart(3, '0')}`, tagType: 'patient' }));
    assert.deepEqual(Object.keys(tag), ['id', 'name', 'tagType', 'createdAt']);
    ids.push(tag.id);
  }
  let listed = JSON.parse(await ok('list_tags', { tagType: 'patient' }));
  assert.deepEqual([listed.items.length, listed.truncated], [200, false]);
  await ok('create_tag', { name: 'u-last', tagType: 'patient' });
  listed = JSON.parse(await ok('list_tags', { tagType: 'patient' }));
  assert.deepEqual([listed.items.length, listed.truncated], [200, true]);
  assert.ok(!listed.items.some((t) => t.name === 'u-last'), 'the first 200 by name are kept');

  assert.equal(await ok('assign_patient_tags', { patientId, tagIds: [ids[0], ids[1], ids[1]] }),
    'Assigned 3 tag(s) to patient');
  assert.deepEqual(JSON.parse(await ok('list_patient_tags', { patientId })).map((t) => t.id).sort(),
    [ids[0], ids[1]].sort());
  assert.equal(await ok('assign_patient_tags', { patientId, tagIds: null }),
    'Assigned 0 tag(s) to patient');
  assert.deepEqual(JSON.parse(await ok('list_patient_tags', { patientId })), []);

  const empty = JSON.parse(await ok('list_tags', { tagType: 'document_type' }));
  assert.equal(empty.truncated, false);

  await refusals([
    ['assign_document_tags', { documentId: 'd', tagIds: 'x' }, "Field 'tagIds' must be an array of strings"],
    ['assign_document_tags', { documentId: 'd' }, 'Missing required field: tagIds'],
    ['create_tag', { name: 'only-name' }, 'Missing required field: tagType'],
    ['get_document_tags', { documentId: '' }, "Field 'documentId' must not be empty"],
    ['create_tag', { name: 'T000', tagType: 'patient' }, 'Tag already exists'],
    ['list_tags', undefined, 'Missing arguments'],
  ]);
});

test('taxonomy edits read the version just before the write and refuse bad input', async () => {
  const tree = JSON.parse(await ok('get_taxonomy_tree', {}));
  assert.deepEqual(Object.keys(tree), ['tree', 'truncated']);
  const root = tree.tree.find((n) => n.scope === 'document' || n.scope === 'patient');
  assert.ok(root, 'the vault has root categories');
  const child = JSON.parse(await ok('create_taxonomy_node',
    { parentId: root.id, name: 'MCP child', fdiEnabled: false }));
  assert.equal(await ok('rename_taxonomy_node', { id: child.id, newName: 'MCP renamed' }),
    'Renamed taxonomy node');
  const absent = '00000000-0000-4000-8000-000000000000';
  const before = JSON.stringify(JSON.parse(await ok('get_taxonomy_tree', {})));
  await refusals([
    ['rename_taxonomy_node', { id: absent, newName: 'x' }, `node ${absent}`],
    ['set_patient_taxonomy', { patientId, selections: null }, /^Invalid selections: /],
    ['set_patient_taxonomy', { patientId }, 'Missing required field: selections'],
    ['set_taxonomy_node_fdi', { id: child.id, enabled: 'true' }, "Field 'enabled' must be a boolean"],
    ['create_taxonomy_node', { parentId: root.id, name: 'no flag' }, 'Missing required field: fdiEnabled'],
  ].filter(([, , text]) => typeof text === 'string'));
  const nullSelections = await call('set_patient_taxonomy', { patientId, selections: null });
  assert.match(resultText(nullSelections), /^Invalid selections: ./);
  const teeth = await call('set_patient_taxonomy',
    { patientId, selections: [{ nodeId: child.id, teeth: ['11'] }] });
  assert.match(resultText(teeth), /^Invalid selections: ./);
  assert.equal(JSON.stringify(JSON.parse(await ok('get_taxonomy_tree', {}))), before);

  // Assignments: a document-scope node on a document, then cleared by an empty list.
  const docRoot = tree.tree.find((n) => n.scope === 'document');
  const leaf = JSON.parse(await ok('create_taxonomy_node',
    { parentId: docRoot.id, name: 'MCP leaf', fdiEnabled: false }));
  const sibling = JSON.parse(await ok('create_taxonomy_node',
    { parentId: docRoot.id, name: 'MCP sibling', fdiEnabled: false }));
  const file = path.join(outside, 'tagged.md');
  writeFileSync(file, '# tagged');
  const [docId] = JSON.parse(await ok('import_documents', { patientId, filePaths: [file] })).documentIds;
  assert.equal(await ok('set_document_taxonomy', { documentId: docId, nodeIds: [leaf.id] }),
    'Set 1 taxonomy assignment(s) on document');
  assert.deepEqual(JSON.parse(await ok('get_document_taxonomy', { documentId: docId })), [leaf.id]);
  assert.equal(await ok('set_document_taxonomy', { documentId: docId, nodeIds: [] }),
    'Set 0 taxonomy assignment(s) on document');
  assert.deepEqual(JSON.parse(await ok('get_document_taxonomy', { documentId: docId })), []);
  const reordered = await call('reorder_taxonomy_nodes', { parentId: docRoot.id, orderedIds: null });
  assert.equal(reordered.isError, true);
  const children = JSON.parse(await ok('get_taxonomy_tree', {})).tree
    .find((n) => n.id === docRoot.id).children.map((n) => n.id);
  assert.equal(await ok('reorder_taxonomy_nodes',
    { parentId: docRoot.id, orderedIds: [...children].reverse() }), 'Reordered taxonomy nodes');
  assert.deepEqual(JSON.parse(await ok('get_taxonomy_tree', {})).tree
    .find((n) => n.id === docRoot.id).children.map((n) => n.id), [...children].reverse());
  assert.equal(await ok('move_taxonomy_node', { id: sibling.id, newParentId: leaf.id }),
    'Moved taxonomy node');

  // Every edit bumps the node's version; each call reads the current one, so edits made one
  // after another (here, or by the desktop program meanwhile) all go through.
  vault.sql(`UPDATE taxonomy_nodes SET version = version + 5 WHERE id = '${child.id}'`);
  assert.equal(await ok('rename_taxonomy_node', { id: child.id, newName: 'again' }), 'Renamed taxonomy node');
  assert.equal(await ok('set_taxonomy_node_fdi', { id: child.id, enabled: true }), 'Set FDI capture to true');
  assert.equal(await ok('delete_taxonomy_node', { id: child.id }), 'Deleted taxonomy node');
  assert.ok(!JSON.stringify(JSON.parse(await ok('get_taxonomy_tree', {}))).includes(child.id));
});

test('scenarios read their positions strictly', async () => {
  await refusals([
    ['create_scenario', { name: 'S' }, 'Missing required field: positions'],
    ['update_scenario', { id: 'nope', name: 'S', positions: [] }, 'Scenario not found'],
  ]);
  for (const positions of [null, {}, [{ rotation: '90', flipHorizontal: false, flipVertical: false, nodeIds: [] }]]) {
    const result = await call('create_scenario', { name: 'S', positions });
    assert.match(resultText(result), /^Invalid positions: ./, JSON.stringify(positions));
  }
  const made = JSON.parse(await ok('create_scenario', { name: 'Four views', positions: [] }));
  assert.equal(made.name, 'Four views');
  assert.equal(await ok('delete_scenario', { id: made.id }), 'Deleted scenario');
  assert.deepEqual(JSON.parse(await ok('list_scenarios', {})).filter((s) => s.id === made.id), []);

  const file = path.join(outside, 'a.md');
  writeFileSync(file, '# a');
  const base = { patientId, scenarioId: 'x', filePaths: [file] };
  await refusals([
    ['import_with_scenario', { ...base, startPosition: -1 }, "Field 'startPosition' must be >= 0"],
    ['import_with_scenario', { ...base, startPosition: 2.5 }, "Field 'startPosition' must be an integer"],
    ['import_with_scenario', { ...base, startPosition: '3' }, "Field 'startPosition' must be an integer"],
    ['import_with_scenario', { ...base, filePaths: null }, "Field 'filePaths' must not be empty"],
    ['import_with_scenario', { ...base, filePaths: [file, path.join(vault.data, 'db')] },
      'Import sources must be outside the Keldrin data folder.'],
  ]);
  // null is position 0: the call gets as far as the scenario lookup.
  const nullStart = await call('import_with_scenario', { ...base, startPosition: null });
  assert.equal(resultText(nullStart), 'Scenario not found');
  const badId = await call('import_with_scenario', { ...base, patientId: 'P' });
  assert.match(resultText(badId), /^Invalid UUID: /);
});

test('transform_images checks every field and reports a partial batch', async () => {
  const imported = JSON.parse(await ok('import_documents',
    { patientId, filePaths: [(() => { const p = path.join(outside, 'pic.png'); writeFileSync(p, png()); return p; })()] }));
  assert.equal(imported.imported, 1, JSON.stringify(imported));
  const [picture] = imported.documentIds;
  const base = { patientId, documentIds: [picture], rotation: 90, flipHorizontal: false, flipVertical: false };
  await refusals([
    ['transform_images', { ...base, rotation: 45 }, 'rotation must be 0, 90, 180, or 270'],
    ['transform_images', { ...base, rotation: '90' }, "Field 'rotation' must be an integer"],
    ['transform_images', { ...base, rotation: 90.5 }, "Field 'rotation' must be an integer"],
    ['transform_images', { ...base, documentIds: null }, "Field 'documentIds' must not be empty"],
    ['transform_images', { patientId, documentIds: [picture], rotation: 90, flipHorizontal: true },
      'Missing required field: flipVertical'],
  ]);
  const b = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
  const c = '16fd2706-8baf-433b-82eb-8c7fada847da';
  const partial = await call('transform_images', { ...base, documentIds: [picture, b, c] });
  assert.equal(partial.isError, true);
  assert.deepEqual(JSON.parse(resultText(partial)), {
    confirmedModified: 1,
    failedOrIndeterminateDocumentIds: [b, c],
    guidance: 'Do not rerun the whole batch. Reload and inspect only the listed documents; retry only those confirmed unchanged.',
    status: 'partial_error',
  });
  assert.equal(await ok('transform_images', { ...base, rotation: 180 }), '{"modified":1}');
});

test('backups: numbered names within one second, aged staging swept, listing newest first', async () => {
  const backups = path.join(vault.data, 'backups');
  assert.equal(await ok('list_backups', {}), '[]');
  mkdirSync(backups, { recursive: true });
  const old = path.join(backups, '__kd_backup_tmp_backup_full_20000101_000000_1');
  const young = path.join(backups, '__kd_backup_tmp_backup_full_20000101_000000_2');
  mkdirSync(old);
  mkdirSync(young);
  const now = Date.now() / 1000;
  utimesSync(old, now - 7 * 3600, now - 7 * 3600);
  utimesSync(young, now - 5 * 3600, now - 5 * 3600);
  writeFileSync(path.join(backups, 'backup_full_19990101_000000'), 'a plain file');
  mkdirSync(path.join(backups, 'my-full-copy'));
  mkdirSync(path.join(backups, 'other'));

  let first;
  let second;
  for (let attempt = 0; attempt < 3; attempt += 1) {
    // Start at the top of a fresh second, so both calls most likely share it.
    await new Promise((resolve) => setTimeout(resolve, 1000 - (Date.now() % 1000) + 20));
    first = JSON.parse(await ok('create_backup', {}));
    second = JSON.parse(await ok('create_backup', {}));
    if (second.filename.slice(0, 27) === first.filename.slice(0, 27)) break;
  }
  assert.deepEqual(Object.keys(first), ['filename', 'sizeBytes', 'durationMs', 'missingSourceDocuments']);
  assert.match(first.filename, /^backup_full_\d{8}_\d{6}$/);
  assert.equal(second.filename, `${first.filename}_2`);
  assert.ok(!existsSync(old), 'a 7 hours old staging folder is removed');
  assert.ok(existsSync(young), 'a 5 hours old staging folder stays');

  const listed = JSON.parse(await ok('list_backups', {}));
  const names = listed.map((b) => b.filename);
  assert.ok(!names.some((n) => n.startsWith('__kd_backup_tmp_')));
  assert.ok(!names.includes('backup_full_19990101_000000'));
  assert.equal(listed.find((b) => b.filename === 'my-full-copy').backupType, 'full');
  assert.equal(listed.find((b) => b.filename === 'other').backupType, 'differential');
  const created = listed.map((b) => b.createdAt);
  assert.deepEqual(created, [...created].sort().reverse());
  assert.ok(listed.find((b) => b.filename === second.filename).sizeBytes > 0);
  assert.ok(readdirSync(backups).length >= 5);
});
