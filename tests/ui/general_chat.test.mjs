// The general chat's rules: the remembered conversation per agent and its
// idle limit, topic requests, the frame and how the history hides it, the
// model of a new chat, and binding a voice capture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CAPTURE_MOVED, DIALOG_LINE, FRAME_CLOSE, FRAME_OPEN, GENERAL_CHAT_KEY, IDLE_LIMIT_MS, bindGeneralCapture,
  createGeneralChat, generalPrompt, needsFastGeneralChat, newChatModel, topicRequest, visibleGeneralText,
} from '../../ui/general-chat.mjs';

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return { map, getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)) };
}

const stored = (value) => memoryStorage({ [GENERAL_CHAT_KEY]: JSON.stringify(value) });

test('a stored value that is not an object, or a member out of shape, counts as nothing', () => {
  const none = { thread: null, touched: 0 };
  const cases = [
    ['array', memoryStorage({ [GENERAL_CHAT_KEY]: JSON.stringify([{ thread: 'a', touched: 1 }]) }), 'codex', none],
    ['unreadable', memoryStorage({ [GENERAL_CHAT_KEY]: '{codex' }), 'codex', none],
    ['missing', memoryStorage(), 'codex', none],
    ['touched as text', stored({ codex: { thread: 'a', touched: '5' } }), 'codex', none],
    ['touched infinite', memoryStorage({ [GENERAL_CHAT_KEY]: '{"codex":{"thread":"a","touched":1e999}}' }), 'codex', none],
    ['thread a number', stored({ claude: { thread: 5, touched: 1 } }), 'claude', none],
    ['member an array', stored({ harness: ['a', 1] }), 'harness', none],
    ['sound beside unsound', stored({ codex: { thread: 'a', touched: '5' }, harness: { thread: 'h', touched: 7 } }),
      'harness', { thread: 'h', touched: 7 }],
    ['null chat', stored({ claude: { thread: null, touched: 3 } }), 'claude', { thread: null, touched: 3 }],
  ];
  for (const [name, storage, agent, want] of cases) {
    assert.deepEqual(createGeneralChat(storage, () => 0).get(agent), want, name);
  }
  // Unknown members are not kept on the next save.
  const storage = stored({ other: { thread: 'x', touched: 1 }, codex: { thread: 'c', touched: 1 } });
  createGeneralChat(storage, () => 9).remember('claude', 'k');
  assert.deepEqual(JSON.parse(storage.map.get(GENERAL_CHAT_KEY)),
    { codex: { thread: 'c', touched: 1 }, claude: { thread: 'k', touched: 9 } });
});

test('a chat is used exactly 30 minutes after its last use and expires a millisecond later', () => {
  let now = 1_000_000;
  const storage = memoryStorage();
  const chats = createGeneralChat(storage, () => now);
  chats.remember('codex', 'c1');
  now += IDLE_LIMIT_MS;
  assert.equal(chats.expired('codex'), false);
  now += 1;
  assert.equal(chats.expired('codex'), true);
  // A reload reads the same state.
  assert.equal(createGeneralChat(storage, () => now).expired('codex'), true);
  assert.deepEqual(createGeneralChat(storage, () => now).get('codex'), { thread: 'c1', touched: 1_000_000 });
  // Without a chat nothing expires; an empty id is not remembered.
  chats.reset('codex');
  now += 10 * IDLE_LIMIT_MS;
  assert.equal(chats.expired('codex'), false);
  chats.remember('codex', '');
  assert.deepEqual(chats.get('codex'), { thread: null, touched: 1_000_000 + IDLE_LIMIT_MS + 1 });
});

test('the agents keep their conversations apart', () => {
  const storage = memoryStorage();
  const chats = createGeneralChat(storage, () => 42);
  chats.remember('codex', 'c');
  chats.remember('harness', 'h');
  chats.reset('codex');
  assert.deepEqual(chats.get('codex'), { thread: null, touched: 42 });
  assert.deepEqual(chats.get('harness'), { thread: 'h', touched: 42 });
  assert.deepEqual(JSON.parse(storage.map.get(GENERAL_CHAT_KEY)).harness, { thread: 'h', touched: 42 });
});

test('topic requests', () => {
  const cases = [
    ['Neues Thema: Was koche ich heute?', true, 'Was koche ich heute?'],
    ['Anderes Thema.', true, ''],
    ['Mach das kürzer', false, 'Mach das kürzer'],
    ['Erkläre mir das Wort Themenwechsel', false, 'Erkläre mir das Wort Themenwechsel'],
    ['  THEMENWECHSEL! – Urlaub\nin Rom ', true, 'Urlaub\nin Rom'],
    ['neues thema,,, -- Garten', true, 'Garten'],
    ['Themenwechsler bitte', false, 'Themenwechsler bitte'],
    ['Neues Themaheft kaufen', false, 'Neues Themaheft kaufen'],
    ['Neues Thema', true, ''],
  ];
  for (const [text, fresh, rest] of cases) assert.deepEqual(topicRequest(text), { fresh, text: rest }, text);
});

test('the frame: dialog line, fixed lines, and the history without it', () => {
  const dialog = generalPrompt('Wie geht es weiter?', true);
  const plain = generalPrompt('Wie geht es weiter?', false);
  assert.ok(dialog.startsWith(`Wie geht es weiter?\n\n${FRAME_OPEN}\n${DIALOG_LINE}\nDies ist ein allgemeines`));
  assert.ok(plain.startsWith(`Wie geht es weiter?\n\n${FRAME_OPEN}\n\nDies ist ein allgemeines`));
  assert.ok(!plain.includes('Dialogmodus'));
  assert.equal(plain.split('\n').length, 2 + 8);
  assert.ok(plain.endsWith(`\nAntworte ohne Emojis. Artifacts über ihre Werkzeuge öffnen, nicht inline duplizieren.\n${FRAME_CLOSE}`));
  for (const framed of [dialog, plain, generalPrompt(plain, false), `${plain}  \n`]) {
    assert.equal(visibleGeneralText(framed), 'Wie geht es weiter?');
  }
  // Texts that do not end with the frame stay as they are.
  for (const other of ['Hallo', `${plain}\nNoch etwas`, `Nur ${FRAME_CLOSE}`]) assert.equal(visibleGeneralText(other), other);
});

test('the model of a new chat and when the general chat needs the fast model', () => {
  assert.equal(newChatModel('orx', 'chat'), 'chat-noreasoning');
  assert.equal(newChatModel('other', 'custom'), 'custom');
  const cases = [
    ['harness', 'orx', 'chat', true],
    ['harness', 'orx', 'chat-noreasoning', false],
    ['claude', 'orx', 'chat', false],
    ['harness', 'other', 'chat', false],
  ];
  for (const [agent, provider, model, want] of cases) {
    assert.equal(needsFastGeneralChat(agent, provider, model), want, `${agent} ${provider} ${model}`);
  }
});

test('binding a capture: the view must still be the capture\'s once the chat is open', async () => {
  let view = { project: '/allgemein', agent: 'codex', thread: 'g1', draft: 'Entwurf' };
  const bound = { project: '/allgemein', agent: 'codex' };
  assert.equal(await bindGeneralCapture(bound, async () => {}, () => view), true);
  assert.deepEqual(bound, { project: '/allgemein', agent: 'codex', thread: 'g1', draft: 'Entwurf' });

  const moved = { project: '/allgemein', agent: 'codex' };
  const prepare = async () => { view = { project: '/projekt', agent: 'codex', thread: 'p1', draft: '' }; };
  assert.equal(await bindGeneralCapture(moved, prepare, () => view), false);
  assert.equal(moved.error, CAPTURE_MOVED);
  assert.equal('thread' in moved, false);

  const refused = { project: '/allgemein', agent: 'codex' };
  assert.equal(await bindGeneralCapture(refused, async () => { throw 'Nicht jetzt.'; }, () => view), false);
  assert.equal(refused.error, 'Nicht jetzt.');
});
