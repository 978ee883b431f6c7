// The wake word's feedback panel (#wakeFeedback with its label and text) and
// the "speaking" look while a capture listens. Texts are set as text, never as
// markup; each show replaces the one before and its hide timer.

export function createWakeFeedback({ find, schedule = (fn, ms) => setTimeout(fn, ms),
  cancel = (timer) => clearTimeout(timer) } = {}) {
  let timer = null;
  const panel = () => find('wakeFeedback');
  const stopTimer = () => {
    if (timer !== null) cancel(timer);
    timer = null;
  };
  return {
    hide() {
      stopTimer();
      const element = panel();
      if (element) element.hidden = true;
    },
    show(label, text = '', timeout = 0) {
      stopTimer();
      const element = panel();
      if (!element) return;
      const labelElement = find('wakeFeedbackLabel');
      const textElement = find('wakeFeedbackText');
      if (labelElement) labelElement.textContent = label;
      if (textElement) textElement.textContent = text;
      element.hidden = false;
      if (timeout !== 0) {
        timer = schedule(() => {
          timer = null;
          element.hidden = true;
        }, timeout);
      }
    },
  };
}

export const wakeFeedback = createWakeFeedback({
  find: (id) => (typeof document === 'undefined' ? null : document.getElementById(id)),
});

// While a capture listens: no panel, the sky speaks, the status line is quiet.
export function showWakeSpeech(feedback, scene, status) {
  feedback.hide();
  scene?.setState?.('speaking');
  if (status) status.textContent = '';
}
