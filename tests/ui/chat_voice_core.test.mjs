// The chat's voice rules: speech parts, PCM blocks, dialog ends, drafts,
// memory scopes, the parent of a spoken new project and the harness question
// a spoken text answers, and what failures of the microphone and the
// recording say.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  draftWithRequest, endsDialog, memoryScope, memoryStatus, microphoneFailure, namesThisProject, pcmSamples,
  recordingFailure, speechParts, spokenProjectParent, spokenQuestionAnswer, wakeSwitchLabel,
} from '../../ui/chat-voice-core.mjs';

test('long answers are cut for speech', () => {
  const lengths = (text) => speechParts(text).map((p) => p.length);
  const blankAt = (at, length) => 'a'.repeat(at) + ' ' + 'b'.repeat(length - at - 1);
  const cases = [
    ['9000 characters without blanks', 'x'.repeat(9000), [3900, 3900, 1200]],
    ['the only blank at 1000 is too early', blankAt(1000, 5000), [3900, 1100]],
    ['a blank at 3000 ends the part', blankAt(3000, 5000), [3000, 1999]],
    ['at most 3900 stays whole', 'x'.repeat(3900), [3900]],
    ['blank only', '   ', []],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(lengths(text), want, name);
  const sentences = `${'Satz eins. '.repeat(300)}Ende! Noch mehr`.trim();
  const parts = speechParts(sentences);
  assert.equal(parts.join(' '), sentences);
});

test('PCM blocks', () => {
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  assert.deepEqual(Array.from(pcmSamples(b64([0x00, 0x40, 0x00, 0x80, 0xff, 0x7f]))), [0.5, -1, 32767 / 32768]);
  for (const bad of [b64([1, 2, 3]), '', '%%%', null]) {
    assert.throws(() => pcmSamples(bad), { message: 'Ungültiger PCM-Audioblock.' }, String(bad));
  }
});

test('dialog ends, drafts and memory rules', () => {
  for (const [text, want] of [['AUFLEGEN!', true], ['Gespräch beenden.', true], ['dialog beenden', true],
    ['bitte auflegen', false], ['Auflegen und weiter', false]]) assert.equal(endsDialog(text), want, text);
  assert.equal(draftWithRequest('  Entwurf \n', 'Neu'), 'Entwurf\nNeu');
  assert.equal(draftWithRequest('   ', 'Neu'), 'Neu');
  assert.equal(namesThisProject('Merke dir bitte für dieses Projekt: x'), true);
  assert.equal(namesThisProject('Merke dir: x'), false);
  const cases = [
    [{ agent: 'codex', general: true, scope: 'project', wake: false }, 'personal'],
    [{ agent: 'claude', general: true, scope: 'project', wake: false }, 'personal'],
    [{ agent: 'harness', general: true, scope: 'project', wake: false }, 'project'],
    [{ agent: 'harness', general: true, scope: 'project', wake: true }, 'personal'],
    [{ agent: 'codex', general: false, scope: 'project', wake: false }, 'project'],
    [{ agent: 'codex', general: false, scope: 'personal', wake: true }, 'personal'],
  ];
  for (const [input, want] of cases) assert.equal(memoryScope(input), want, JSON.stringify(input));
  assert.equal(memoryStatus('project'), 'Erinnerung für dieses Projekt gespeichert.');
  assert.equal(memoryStatus('personal'), 'Erinnerung für alle Projekte gespeichert.');
  assert.equal(wakeSwitchLabel(true), 'Hey Velka ausschalten');
  assert.equal(wakeSwitchLabel(false), 'Hey Velka einschalten');
});

test('the parent of a spoken new project', () => {
  const chats = '/h/Chats';
  const cases = [
    [{ field: ' /eigen ', project: '/h/p/App', chatsPath: chats, folders: [] }, '/eigen'],
    [{ field: '', project: '/h/p/App', chatsPath: chats, folders: [] }, '/h/p'],
    [{ field: '', project: 'C:\\Users\\a\\App', chatsPath: chats, folders: [] }, 'C:\\Users\\a'],
    [{ field: '', project: chats, chatsPath: chats, folders: [chats, '/h/data/Allgemein'] }, '/h/data'],
    [{ field: '', project: chats, chatsPath: chats, folders: [chats] }, '/h'],
    [{ field: '', project: '', chatsPath: chats, folders: [chats] }, ''],
  ];
  for (const [input, want] of cases) assert.equal(spokenProjectParent(input), want, JSON.stringify(input));
});

test('a spoken text answers only a single waiting harness question', () => {
  const mode = { id: 'mode', question: 'Welche Art?', options: [{ label: 'Web' }, { label: 'CLI' }] };
  const one = { id: 'q1', kind: 'question', runId: 'r1', questions: [mode] };
  const two = { id: 'q2', kind: 'question', runId: 'r1', questions: [mode, { id: 'name' }] };
  const approval = { id: 'a1', kind: 'approval', runId: 'r1' };
  const other = { id: 'q3', kind: 'question', runId: 'r0', questions: [{ id: 'x' }] };
  const cases = [
    ['an option label is selected', [one], 'r1', ' Web ', { answers: [{ id: 'mode', selected: ['Web'] }] }],
    ['other text is the free answer', [one, approval, other], 'r1', 'Beides',
      { answers: [{ id: 'mode', selected: [], custom: 'Beides' }] }],
    ['two questions in one panel', [two], 'r1', 'Web', null],
    ['two waiting panels', [one, { ...one, id: 'q4' }], 'r1', 'Web', null],
    ['only an approval waits', [approval], 'r1', 'Web', null],
    ['the question of another run', [other], 'r1', 'Web', null],
    ['no harness run', [one], null, 'Web', null],
    ['nothing recognised', [one], 'r1', '  ', null],
  ];
  for (const [name, interactions, runId, text, want] of cases) {
    const found = spokenQuestionAnswer(interactions, runId, text);
    assert.deepEqual(found && found.answer, want, name);
    if (want) assert.equal(found.interaction.runId, runId, name);
  }
});

test('a microphone that cannot be opened is named in German, never in the browser\'s words', () => {
  const dom = (name, message) => Object.assign(new Error(message), { name });
  const cases = [
    [dom('NotFoundError', 'Requested device not found'), 'Kein Mikrofon gefunden.'],
    [dom('DevicesNotFoundError', 'Requested device not found'), 'Kein Mikrofon gefunden.'],
    [dom('NotAllowedError', 'Permission denied'), 'Der Zugriff auf das Mikrofon wurde verweigert.'],
    [dom('PermissionDeniedError', 'Permission denied'), 'Der Zugriff auf das Mikrofon wurde verweigert.'],
    [dom('SecurityError', 'The request is not allowed'), 'Der Zugriff auf das Mikrofon wurde verweigert.'],
    [dom('NotReadableError', 'Could not start audio source'), 'Das Mikrofon wird gerade von einem anderen Programm benutzt.'],
    [dom('TrackStartError', 'Could not start audio source'), 'Das Mikrofon wird gerade von einem anderen Programm benutzt.'],
    // Kinds without a text of their own are named; the page's own failures keep theirs.
    [dom('AbortError', 'The operation was aborted.'), 'AbortError'],
    [dom('OverconstrainedError', 'Constraints could be not satisfied.'), 'Kein Mikrofon gefunden.'],
    [dom('NotSupportedError', 'Not supported'), 'NotSupportedError'],
    [dom('constructor', 'x'), 'constructor'],
    [new Error('Die Aufnahme ist leer.'), 'Die Aufnahme ist leer.'],
    ['Kein Befehlskanal.', 'Kein Befehlskanal.'],
  ];
  for (const [error, text] of cases) assert.equal(microphoneFailure(error), `Mikrofon nicht verfügbar: ${text}`, error.name);
});

test('a failed recording names the browser\'s kind of failure after a German lead', () => {
  assert.equal(recordingFailure(Object.assign(new Error('Unable to decode audio data'), { name: 'EncodingError' })),
    'Die Aufnahme ist fehlgeschlagen: EncodingError');
  assert.equal(recordingFailure(new Error('egal')), 'Die Aufnahme ist fehlgeschlagen.');
  assert.equal(recordingFailure(undefined), 'Die Aufnahme ist fehlgeschlagen.');
});
