// The wake-word test ("Hey Velka einrichten") on the settings page "Sprache":
// draws the test's status into the box below the wake switch and ends a
// running test when an agent starts working or the dialog or its page is
// left. The controller lives in wake-calibration-core.mjs.
import { inApp, invoke } from './velka-shell.mjs';
import {
  SPEECH_BUSY_PHASES, agentsBusy, calibrationView, createCalibrationController, startDisabled,
} from './wake-calibration-core.mjs';

const $ = (id) => document.getElementById(id);
const startButton = $('wakeCalibrationStart');
const box = $('wakeCalibration');

if (startButton && box) {
  const parts = {
    message: $('wakeCalibrationMessage'),
    device: $('wakeCalibrationDevice'),
    level: $('wakeCalibrationLevel'),
    count: $('wakeCalibrationCount'),
    save: $('wakeCalibrationSave'),
    stop: $('wakeCalibrationStop'),
    retry: $('wakeCalibrationRetry'),
  };
  let agentBusy = false;
  let speechBusy = false;
  let shownActive = false;

  const updateStart = () => {
    startButton.disabled = startDisabled({ active: shownActive, agentBusy, speechBusy, canInvoke: inApp() });
  };

  function render(status) {
    const view = calibrationView(status);
    if (status && status.phase === 'error') {
      document.dispatchEvent(new CustomEvent('velka:wake-failed', { detail: view.message }));
    }
    box.hidden = false;
    parts.message.textContent = view.message;
    parts.device.textContent = view.device;
    parts.level.value = view.level;
    parts.count.textContent = view.count;
    parts.save.hidden = !view.save;
    parts.stop.hidden = !view.stop;
    parts.retry.hidden = !view.retry;
    shownActive = view.stop;
    updateStart();
  }

  const controller = createCalibrationController({ invoke, render });
  const endRunning = () => {
    if (controller.isActive()) controller.finish(false);
  };

  startButton.addEventListener('click', () => controller.start());
  parts.save.addEventListener('click', () => controller.finish(true));
  parts.stop.addEventListener('click', () => controller.finish(false));
  parts.retry.addEventListener('click', async () => {
    await controller.finish(false);
    if (!controller.isActive()) controller.start();
  });

  document.addEventListener('velka:provider-activity', (event) => {
    agentBusy = agentsBusy(event.detail);
    if (agentBusy) endRunning();
    updateStart();
  });
  document.addEventListener('velka:wake-state', (event) => {
    const phase = event.detail && event.detail.phase;
    speechBusy = SPEECH_BUSY_PHASES.includes(phase);
    updateStart();
  });

  // Closing the dialog or showing another of its pages ends a running test.
  const panel = $('speechPanel');
  const page = box.closest('[data-page]');
  if (panel) {
    new MutationObserver(() => {
      if (!panel.classList.contains('is-open') || (page && page.classList.contains('is-other-page'))) endRunning();
    }).observe(panel, { attributes: true, attributeFilter: ['class'], subtree: true });
  }
  updateStart();
}
