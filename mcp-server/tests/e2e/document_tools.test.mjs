// The document tools through the MCP client library on a real vault: imports kept out of the
// data folder, exports that never replace a file, capped lists and the search's schema and
// permission rules.
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connect, makeVault, resultText, toolCalls } from './helpers.mjs';

const vault = makeVault('all');
const outside = mkdtempSync(path.join(tmpdir(), 'keldrin-mcp-files-'));
let session;
let patientId;

const { call, ok } = toolCalls(() => session, assert);
function file(name, content) {
  const at = path.join(outside, name);
  writeFileSync(at, content);
  return at;
}
async function newPatient(lastName) {
  return JSON.parse(await ok('create_patient',
    { firstName: 'Test', lastName, dateOfBirth: '1980-01-01' })).id;
}
function documentCount() {
  const root = path.join(vault.data, 'patients');
  let count = 0;
  for (const patient of readdirSync(root)) {
    const originals = path.join(root, patient, 'originals');
    if (existsSync(originals)) count += readdirSync(originals).length;
  }
  return count;
}

before(async () => {
  session = await connect(vault);
  patientId = await newPatient('Docs');
});
after(async () => {
  await session.client.close();
  vault.remove();
  rmSync(outside, { recursive: true, force: true });
});

test('import_documents refuses any source inside the data folder and imports nothing', async () => {
  const good = file('good.md', '# fine');
  const inside = path.join(vault.data, 'config', 'planted.md');
  writeFileSync(inside, '# inside');
  const link = path.join(outside, 'link-to-data');
  symlinkSync(vault.data, link);
  const sources = [
    inside,
    path.join(outside, '..', path.relative(path.dirname(outside), vault.data), 'config', 'planted.md'),
    path.join(link, 'config', 'planted.md'),
    vault.data,
  ];
  const before = documentCount();
  for (const bad of sources) {
    const result = await call('import_documents', { patientId, filePaths: [good, bad] });
    assert.deepEqual([result.isError, resultText(result)],
      [true, 'Import sources must be outside the Keldrin data folder.'], bad);
    const single = await call('import_document', { patientId, filePath: bad });
    assert.equal(resultText(single), 'Import sources must be outside the Keldrin data folder.');
  }
  assert.equal(documentCount(), before);
});

test('an upper-case patient id imports under the stored lower-case id', async () => {
  const id = await newPatient('Upper');
  const answer = JSON.parse(await ok('import_documents',
    { patientId: id.toUpperCase(), filePaths: [file('upper.md', '# up')] }));
  assert.equal(answer.imported, 1);
  assert.deepEqual(answer.errors, []);
  assert.equal(readdirSync(path.join(vault.data, 'patients', id, 'originals')).length, 1);
  assert.ok(!existsSync(path.join(vault.data, 'patients', id.toUpperCase())));
  const listed = JSON.parse(await ok('list_documents', { patientId: id }));
  assert.deepEqual(listed.items.map((d) => d.id), answer.documentIds);

  const one = JSON.parse(await ok('import_document',
    { patientId: id.toUpperCase(), filePath: file('single.md', '# one') }));
  assert.deepEqual(Object.keys(one), ['id', 'originalFilename', 'fileType', 'mimeType', 'fileSize',
    'documentDate', 'importDate']);
  assert.equal(one.originalFilename, 'single.md');
  const missing = await call('import_document', { patientId: id, filePath: path.join(outside, 'nope.md') });
  assert.deepEqual([missing.isError, resultText(missing)], [true, 'File not found']);
});

test('export_documents numbers taken names, never replaces a file, and reports per id', async () => {
  const original = Buffer.from('%PDF-1.4 not really a pdf but bytes that must survive\n\x00\xff');
  const imported = JSON.parse(await ok('import_documents',
    { patientId, filePaths: [file('report.pdf', original)] }));
  const [docId] = imported.documentIds;

  const twice = mkdtempSync(path.join(tmpdir(), 'keldrin-export-'));
  const answer = await call('export_documents', { ids: [docId, docId], destinationDir: twice });
  assert.equal(answer.isError, false);
  assert.equal(resultText(answer), '{"errors":[],"exported":2}');
  assert.deepEqual(readdirSync(twice).sort(), ['report (2).pdf', 'report.pdf']);
  for (const name of readdirSync(twice)) assert.deepEqual(readFileSync(path.join(twice, name)), original);

  const holding = mkdtempSync(path.join(tmpdir(), 'keldrin-export-'));
  writeFileSync(path.join(holding, 'report.pdf'), 'mine');
  assert.equal(await ok('export_documents', { ids: [docId], destinationDir: holding }),
    '{"errors":[],"exported":1}');
  assert.equal(readFileSync(path.join(holding, 'report.pdf'), 'utf8'), 'mine');
  assert.deepEqual(readFileSync(path.join(holding, 'report (2).pdf')), original);

  // The single export takes the same care.
  const single = await ok('export_document',
    { id: docId, destinationPath: path.join(holding, 'report.pdf') });
  assert.equal(single, `Exported 'report.pdf' to ${path.join(holding, 'report (3).pdf')}`);
  assert.equal(readFileSync(path.join(holding, 'report.pdf'), 'utf8'), 'mine');
  assert.deepEqual(readFileSync(path.join(holding, 'report (3).pdf')), original);

  const rowsBefore = vault.dump().mcpRows.length;
  const bad = await call('export_documents', { ids: ['x'], destinationDir: holding });
  assert.deepEqual([bad.isError, resultText(bad)], [true, '{"errors":["x: invalid UUID"],"exported":0}']);
  const rows = vault.dump().mcpRows.slice(rowsBefore);
  assert.deepEqual(rows.map((r) => [r.toolName, r.result]), [['export_documents', 'error']]);

  const cases = [
    [{ ids: [docId], destinationDir: path.join(outside, 'no', 'such') }, 'Destination directory does not exist'],
    [{ ids: [], destinationDir: holding }, "Field 'ids' must not be empty"],
    [{ ids: [docId], destinationDir: vault.data },
      'Choose a location OUTSIDE the Keldrin data folder \u2014 saving there could corrupt the encrypted patient store.'],
    [{ ids: [docId] }, 'Missing required field: destinationDir'],
  ];
  for (const [args, text] of cases) {
    const result = await call('export_documents', args);
    assert.deepEqual([result.isError, resultText(result)], [true, text], JSON.stringify(args));
  }
  const noFolder = await call('export_document',
    { id: docId, destinationPath: path.join(outside, 'missing', 'r.pdf') });
  assert.equal(resultText(noFolder), 'Destination directory does not exist');
});

test('a document in the chunked envelope is refused and nothing is decrypted', async () => {
  const imported = JSON.parse(await ok('import_documents',
    { patientId, filePaths: [file('clip.mp4', Buffer.alloc(4096, 7))] }));
  assert.equal(imported.imported, 1, JSON.stringify(imported));
  const [docId] = imported.documentIds;
  const target = mkdtempSync(path.join(tmpdir(), 'keldrin-export-'));
  const result = await call('export_documents', { ids: [docId], destinationDir: target });
  assert.deepEqual([result.isError, JSON.parse(resultText(result))], [true, {
    errors: ['clip.mp4: this document is stored in the chunked (streaming) envelope and cannot be read into memory'],
    exported: 0,
  }]);
  const single = await call('export_document', { id: docId, destinationPath: path.join(target, 'c.mp4') });
  assert.match(resultText(single), /^this document is stored in the chunked \(streaming\) envelope/);
  assert.deepEqual(readdirSync(target), []);
});

test('list_documents and search_documents cut at 200 and say so', async () => {
  const id = await newPatient('Many');
  const names = [];
  for (let i = 0; i < 200; i += 1) names.push(file(`many-${String(i).padStart(3, '0')}.md`, `# ${i}`));
  const imported = JSON.parse(await ok('import_documents', { patientId: id, filePaths: names }));
  assert.equal(imported.imported, 200);
  const query = { patientName: 'Many' };

  let listed = JSON.parse(await ok('list_documents', { patientId: id }));
  assert.deepEqual([listed.items.length, listed.truncated], [200, false]);
  let found = JSON.parse(await ok('search_documents', query));
  assert.deepEqual([found.documents.length, found.truncated, found.totalDocuments], [200, false, 200]);

  await ok('import_documents', { patientId: id, filePaths: [file('many-last.md', '# last')] });
  listed = JSON.parse(await ok('list_documents', { patientId: id }));
  assert.deepEqual([listed.items.length, listed.truncated], [200, true]);
  found = JSON.parse(await ok('search_documents', query));
  assert.deepEqual([found.documents.length, found.truncated, found.totalDocuments], [200, true, 201]);
  const page = JSON.parse(await ok('search_documents', { ...query, limit: 50 }));
  assert.deepEqual([page.documents.length, page.truncated, 'nextCursor' in page], [50, false, false]);
  for (const hit of found.documents) {
    assert.deepEqual(Object.keys(hit), ['documentId', 'patientId', 'patientLastName',
      'patientFirstName', 'originalFilename', 'fileType', 'documentDate', 'importDate',
      'documentTags', 'taxonomyNodeIds']);
  }
});

test('search_documents keeps to its schema and to the caller\'s patient rights', async () => {
  const schema = 'Invalid search parameters: they do not match the search_documents schema';
  const cases = [
    [{ patientNames: 'x' }, schema],
    [{ patientName: 7 }, schema],
    [{ phone: null }, 'Internal error'],
    [{ patientTagIds: [] }, 'Internal error'],
    [{ sort: 'cf:abc' }, 'Internal error'],
  ];
  for (const [args, text] of cases) {
    const result = await call('search_documents', args);
    assert.deepEqual([result.isError, resultText(result)], [true, text], JSON.stringify(args));
  }
  vault.sign('documents:read');
  try {
    for (const args of [{ dobFrom: '1900-01-01' }, { sort: 'dob' }]) {
      const refused = await call('search_documents', args);
      assert.deepEqual([refused.isError, resultText(refused)], [true, 'Internal error']);
    }
    const blank = await call('search_documents', { dob: '   ', patientName: 'Docs' });
    assert.equal(blank.isError, false, resultText(blank));
  } finally {
    vault.sign('all');
  }
  const allowed = await call('search_documents', { dobFrom: '1900-01-01', patientName: 'Docs' });
  assert.equal(allowed.isError, false, resultText(allowed));
  assert.ok(JSON.parse(resultText(allowed)).totalDocuments > 0);
});

test('delete_document without documents:read answers the acknowledgement', async () => {
  const imported = JSON.parse(await ok('import_documents',
    { patientId, filePaths: [file('gone.md', '# gone')] }));
  const [docId] = imported.documentIds;
  vault.sign('documents:delete');
  try {
    assert.equal(await ok('delete_document', { id: docId }), JSON.stringify({ id: docId, updated: true }));
  } finally {
    vault.sign('all');
  }
  const result = await call('get_document', { id: docId });
  assert.deepEqual([result.isError, resultText(result)], [true, 'Document not found']);
});

test('update_document_metadata answers the list item and null clears the notes', async () => {
  const imported = JSON.parse(await ok('import_documents',
    { patientId, filePaths: [file('notes.md', '# notes')] }));
  const [docId] = imported.documentIds;
  const updated = JSON.parse(await ok('update_document_metadata', { id: docId, notes: 'kept' }));
  assert.deepEqual(Object.keys(updated), ['id', 'originalFilename', 'fileType', 'mimeType',
    'fileSize', 'documentDate', 'importDate']);
  assert.equal(JSON.parse(await ok('get_document', { id: docId })).notes, 'kept');
  await ok('update_document_metadata', { id: docId });
  assert.equal(JSON.parse(await ok('get_document', { id: docId })).notes, 'kept');
  await ok('update_document_metadata', { id: docId, notes: null });
  assert.equal(JSON.parse(await ok('get_document', { id: docId })).notes, null);
  const dated = JSON.parse(await ok('update_document_metadata',
    { id: docId, documentDate: '2024-03-05T14:07:09.042Z' }));
  assert.equal(dated.documentDate, '2024-03-05T14:07:09.042Z');
  const before = await ok('get_document', { id: docId });
  const badDate = await call('update_document_metadata', { id: docId, documentDate: 'soon', notes: 'x' });
  assert.deepEqual([badDate.isError, resultText(badDate)],
    [true, 'Invalid document date: expected a UTC time stamp such as 2024-03-05T14:07:09.042Z']);
  assert.equal(await ok('get_document', { id: docId }), before);
  vault.sign('documents:update');
  try {
    assert.equal(await ok('update_document_metadata', { id: docId, notes: 'quiet' }),
      JSON.stringify({ id: docId, updated: true }));
  } finally {
    vault.sign('all');
  }
});

test('open_document never hands an executable to the desktop', async () => {
  const imported = JSON.parse(await ok('import_documents',
    { patientId, filePaths: [file('tool.md', '# pretend')] }));
  const [docId] = imported.documentIds;
  vault.sql(`UPDATE documents SET original_filename = 'tool.exe' WHERE id = '${docId}'`);
  const result = await call('open_document', { id: docId });
  assert.deepEqual([result.isError, resultText(result)],
    [true, 'This file type cannot be opened for safety reasons']);
  assert.ok(!existsSync(path.join(vault.data, '.open-tmp')) ||
    readdirSync(path.join(vault.data, '.open-tmp')).length === 0);
});
