// The knowledge view and the dream loop's switch in the desktop window
// (GTK and WebKitGTK under the virtual display): an entry saved through the
// real knowledge bridge is listed, markup stays text, and the page's SHA-256
// that the dream loop's fingerprints use works in WebKit too; a knowledge
// conflict set up in the profile's harness.sqlite is settled from the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { haveDisplay } from './support/display.mjs';
import { dataDir, SQLITE_WAIT, startVelka } from './support/velka.mjs';

const skip = haveDisplay() ? false : 'needs the virtual display of scripts/test';
const XSS = '<img src=x onerror=alert(1)>';

let desktop;
let project;
let home;

before(async () => {
  if (skip) return;
  home = mkdtempSync(join(tmpdir(), 'velka-gtk-knowledge-'));
  project = join(realpathSync(home), 'Projekt');
  mkdirSync(project);
  desktop = await startVelka({ shell: 'gtk', home });
  // A loaded machine may take minutes to bring up WebKit's processes.
  await desktop.until('return !!window.VelkaChat && !!window.__VELKA_SHELL__', 'main', 180000);
  await desktop.eval(`await window.__VELKA_SHELL__.invoke('project_add', { path: ${JSON.stringify(project)} });
    localStorage.setItem('velka-project', ${JSON.stringify(project)});
    localStorage.setItem('velka-settings-section', 'lernen');
    setTimeout(() => location.reload(), 0); return true`, 'main', 60000);
});

after(async () => {
  await desktop?.stop();
});

test('an entry is saved and listed in WebKitGTK; the dream switch and its fingerprint', { skip }, async () => {
  await desktop.until(`return !!window.VelkaChat && window.VelkaChat.current().cwd === ${JSON.stringify(project)} &&
    document.getElementById('learningStatus').textContent === 'Automatisches Lernen ist aktiv.'`, 'main', 180000);
  assert.equal(await desktop.eval(`return document.getElementById('dreamStatus').textContent`),
    'Startet nach fünf Minuten Ruhe. Höchstens drei Auswertungen pro Stunde.');
  assert.equal(await desktop.eval(`return document.getElementById('learningList').textContent`),
    'Noch keine Einträge für dieses Projekt.');

  await desktop.eval(`document.getElementById('settingsBtn').click();
    document.getElementById('learningBody').value = ${JSON.stringify(`Immer npm ci ${XSS}`)};
    document.getElementById('learningSave').click(); return true`);
  await desktop.until(`return document.getElementById('learningList').textContent.includes('Immer npm ci')`, 'main', 60000);
  const row = await desktop.eval(`const li = document.querySelector('#learningList > li');
    return [li.querySelector('strong').textContent, li.querySelector('small').textContent, li.querySelector('p').textContent,
      Array.from(li.querySelectorAll('button'), (b) => b.textContent), li.querySelectorAll('img').length]`);
  assert.equal(row[0], 'Erinnerung');
  assert.match(row[1], /^Projekt · Quelle: user · Fassung 1 · Lokal · .+ · Aktiv$/);
  assert.equal(row[2], `Immer npm ci ${XSS}`);
  assert.deepEqual(row[3], ['Bearbeiten', 'Deaktivieren', 'Löschen', 'Versionen']);
  assert.equal(row[4], 0);

  // The dream loop's fingerprint is the page's own SHA-256.
  assert.equal(await desktop.eval(`const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
    return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('')`),
  'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  await desktop.eval(`document.getElementById('dreamEnabled').click(); return true`);
  assert.deepEqual(await desktop.eval(`return [document.getElementById('dreamStatus').textContent,
    JSON.parse(localStorage.getItem('velka-dream-v1')).enabled]`), ['Dream ausgeschaltet.', false]);
});

test('keeping this device\'s version of a conflict in WebKitGTK', { skip }, async () => {
  const db = join(dataDir(home), 'harness.sqlite');
  const sql = (text) => {
    const run = spawnSync('sqlite3', [...SQLITE_WAIT, '-batch', '-bail', db, text], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    return run.stdout.trim();
  };
  const q = (text) => `'${text.replaceAll("'", "''")}'`;
  const projectId = sql(`SELECT project_id FROM harness_projects WHERE cwd=${q(project)}`);
  assert.ok(projectId);
  const item = '6b1f2a3c-4d5e-4f60-9a1b-2c3d4e5f6a7b';
  const local = { body: 'Lokale Fassung', enabled: true, kind: 'memory', scope: 'project', sourceAgent: 'user', updatedAt: 2 };
  sql(`INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,server_version,created_at,updated_at)
         VALUES('${item}','memory',${q(projectId)},'project','Serverfassung','codex',2,4,1,1);
       INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload)
         VALUES('gtk-lokal',${q(projectId)},'velka.knowledge.upsert','${item}',3,${q(JSON.stringify(local))});
       INSERT INTO velka_learning_conflicts(entity_id,project_id,remote_version,remote_kind,remote_payload,local_event_id)
         VALUES('${item}',${q(projectId)},4,'velka.knowledge.upsert','{"body":"Serverfassung","kind":"memory"}','gtk-lokal');`);
  // The view polls every 5 s; the conflict shows on a later pass.
  await desktop.until(`return document.getElementById('learningConflictList').children.length === 1`, 'main', 60000);
  await desktop.eval(`Array.from(document.querySelectorAll('#learningConflictList button'))
    .find((b) => b.textContent === 'Diese Version behalten').click(); return true`);
  await desktop.until(`return document.getElementById('learningConflictList').children.length === 0`, 'main', 60000);
  assert.equal(sql(`SELECT body||'|'||deleted||'|'||revision||'|'||server_version FROM velka_knowledge WHERE id='${item}'`),
    'Lokale Fassung|0|3|4');
  assert.equal(sql(`SELECT count(*) FROM sync_outbox WHERE entity_id='${item}' AND uploaded=0 AND base_version=4`), '1');
});
