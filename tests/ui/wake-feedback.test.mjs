// The wake feedback panel with fake timers, and follow-up captures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createWakeFeedback, showWakeSpeech } from '../../ui/wake-feedback.mjs';

function fakePage() {
  const elements = {
    wakeFeedback: { hidden: true },
    wakeFeedbackLabel: { textContent: '' },
    wakeFeedbackText: { textContent: '' },
  };
  const timers = new Map();
  let next = 1;
  const view = createWakeFeedback({
    find: (id) => elements[id] ?? null,
    schedule: (fn, ms) => { timers.set(next, { fn, ms }); return next++; },
    cancel: (id) => timers.delete(id),
  });
  const fire = () => {
    const pending = [...timers.entries()];
    timers.clear();
    for (const [, timer] of pending) timer.fn();
  };
  return { elements, timers, view, fire };
}

test('show with a timeout, then hide, cancels the timer; a later timer hides', () => {
  const page = fakePage();
  page.view.show('Spracherkennung fehlgeschlagen', 'Zeitüberschreitung', 10000);
  assert.equal(page.elements.wakeFeedback.hidden, false);
  assert.deepEqual([...page.timers.values()].map((t) => t.ms), [10000]);
  page.view.hide();
  assert.equal(page.timers.size, 0);
  assert.equal(page.elements.wakeFeedback.hidden, true);
  page.view.show('Keine Sprache erkannt. Sage erneut „Hey Velka“.', undefined, 8000);
  assert.equal(page.elements.wakeFeedbackText.textContent, '');
  assert.equal(page.elements.wakeFeedback.hidden, false);
  page.fire();
  assert.equal(page.elements.wakeFeedback.hidden, true);
});

test('a show replaces the earlier one and its timer', () => {
  const page = fakePage();
  page.view.show('A', 'a', 5000);
  page.view.show('B', 'b');
  assert.equal(page.timers.size, 0);
  assert.equal(page.elements.wakeFeedbackLabel.textContent, 'B');
  assert.equal(page.elements.wakeFeedback.hidden, false);
});

test('showWakeSpeech hides the panel, the sky speaks, the status empties', () => {
  const page = fakePage();
  const states = [];
  const scene = { setState: (s) => states.push(s) };
  const status = { textContent: 'alt' };
  page.view.show('Sprache wird erkannt …', 'Teiltext');
  showWakeSpeech(page.view, scene, status);
  assert.equal(page.elements.wakeFeedback.hidden, true);
  assert.deepEqual(states, ['speaking']);
  assert.equal(status.textContent, '');
  showWakeSpeech(page.view, null, null);
  page.view.show('Sprache wird erkannt …', 'mehr');
  page.fire();
  assert.equal(page.elements.wakeFeedback.hidden, false);
});

test('markup is shown as text', () => {
  const page = fakePage();
  page.view.show('<b>x</b>', '<img src=x>');
  assert.equal(page.elements.wakeFeedbackLabel.textContent, '<b>x</b>');
  assert.equal(page.elements.wakeFeedbackText.textContent, '<img src=x>');
  assert.equal(page.elements.wakeFeedbackText.innerHTML, undefined);
});

test('without the panel nothing happens and no timer is left', () => {
  const timers = [];
  const view = createWakeFeedback({ find: () => null, schedule: (fn, ms) => timers.push(ms), cancel: () => {} });
  view.show('A', 'b', 1000);
  view.hide();
  assert.deepEqual(timers, []);
});
