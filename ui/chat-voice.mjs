// Voice in the chat dock: the record button with live recognition, requests
// after the wake phrase (the `velka://wake` events), the "Hey Velka" switch,
// the wake word in mini mode, dialog mode and the spoken commands. chat.js
// installs it with the workspace's functions; reading aloud is chat-speech.mjs.
import { PcmChunker, audioBufferToWav, joinTranscript } from './live-voice.mjs';
import { voiceAction } from './voice.mjs';
import { AGENT_NAMES, parseVoiceCommand } from './voice-commands.mjs';
import { showWakeSpeech, wakeFeedback } from './wake-feedback.mjs';
import { captureFollowup } from './wake-followup.mjs';
import { bindGeneralCapture } from './general-chat.mjs';
import { agentToLook } from './look-program-core.mjs';
import {
  draftWithRequest, endsDialog, memoryScope, memoryStatus, microphoneFailure, namesThisProject, recordingFailure,
  spokenProjectParent, wakeSwitchLabel,
} from './chat-voice-core.mjs';
import { profileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke, shellApi } from './velka-shell.mjs';

const MAX_BYTES = 16 * 1024 * 1024;
const MAX_MS = 60000;
const MAX_PIECES = 15;
const FORMATS = ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4', 'audio/ogg'];
const TOO_LARGE = 'Die Aufnahme ist zu groß (maximal 16 MB).';
const RUN_GOING = 'Velka arbeitet bereits in diesem Chat.';
const NOT_READY = 'Velka Chat ist noch nicht bereit für den Sprachauftrag.';
const CHECK_TEXT = 'Text erkannt. Prüfe ihn und drücke Senden.';
const DIALOG_REFUSED = 'Bitte laufenden Auftrag, Aufnahme oder Entwurf zuerst abschließen.';
const SILENCE = 'keinen erkannten Text';
const AUTO_SEND_KEY = 'velka-voice-auto-send';

// view: the workspace's functions (chat.js); speech: chat-speech.mjs's
// operations, given once both exist; pauses: the wake pause reasons.
export function installVoice(view, pauses) {
  const $ = (id) => document.getElementById(id);
  const input = view.input;
  let speech = null;
  const rec = { phase: 'idle', recorder: null, stream: null, chunks: [], bytes: 0, timer: 0, error: '', binding: null,
    live: null };
  let capture = null;
  let pendingProject = null;
  let switchOn = false;
  let switching = false;
  let switchingOff = false;
  let calibrating = false;
  let dialog = { on: false, starting: false, wasOn: false };
  const mini = { active: false, wasOn: false, chain: Promise.resolve() };
  let lastWakeError = { text: '', at: 0 };

  const status = (text) => {
    const line = $('voiceStatus');
    if (line) line.textContent = text;
  };
  const agentLabel = (agent) => AGENT_NAMES[agent] || agent;

  // The listening mark: a page class, the event, and the speaking look.
  function showListening(active) {
    document.body.classList.toggle('wake-listening', active);
    window.dispatchEvent(new CustomEvent('velka:wake-listening', { detail: active }));
    if (active) showWakeSpeech(wakeFeedback, window.Velka, $('voiceStatus'));
  }

  function showWakeError(error) {
    const text = errorText(error);
    const now = Date.now();
    if (text === lastWakeError.text && now - lastWakeError.at < 10000) return;
    lastWakeError = { text, at: now };
    view.showError(text);
  }

  function wakeStop() {
    return invoke('wake_stop').catch(() => {});
  }

  // Recording.

  const voiceBusy = () => calibrating || rec.phase !== 'idle' || (!!capture && capture.bound === true);

  function showRecordButton(stop) {
    const button = $('voiceRecordBtn');
    if (!button) return;
    const label = stop ? 'Sprachaufnahme stoppen' : 'Sprachaufnahme starten';
    button.setAttribute('aria-label', label);
    button.setAttribute('aria-pressed', stop ? 'true' : 'false');
    button.title = label;
  }

  function setPhase(phase, text) {
    rec.phase = phase;
    if (text !== undefined) status(text);
    if (phase === 'recording') view.setScene('listening');
    else if (phase === 'processing' || phase === 'transcribing') view.setScene('thinking');
    showRecordButton(phase === 'recording');
    view.updateControls();
  }

  async function startLive(stream) {
    const shell = shellApi();
    if (!shell || typeof shell.Channel !== 'function' || typeof window.AudioWorkletNode !== 'function' ||
        typeof window.AudioContext !== 'function') return null;
    const context = new AudioContext();
    try {
      await context.audioWorklet.addModule('pcm-worklet.js');
      const source = context.createMediaStreamSource(stream);
      const node = new AudioWorkletNode(context, 'velka-pcm-capture');
      const silent = context.createGain();
      silent.gain.value = 0;
      source.connect(node);
      node.connect(silent);
      silent.connect(context.destination);
      const live = { context, node, chunker: new PcmChunker(context.sampleRate), committed: '', queue: Promise.resolve(),
        waiting: 0, error: '', aborted: false, flushed: null, closed: false };
      node.port.onmessage = (event) => {
        const message = event.data || {};
        if (message.type === 'samples') for (const wav of live.chunker.push(message.samples)) enqueue(live, wav);
        else if (message.type === 'flushed' && live.flushed) live.flushed();
      };
      return live;
    } catch (error) {
      await Promise.resolve(context.close()).catch(() => {});
      return null;
    }
  }

  function enqueue(live, wav) {
    if (live.error || live.aborted) return;
    if (live.waiting >= MAX_PIECES) {
      live.error = 'Live-Erkennung kommt nicht mit der Aufnahme mit.';
      return;
    }
    live.waiting += 1;
    live.queue = live.queue.then(() => recognisePiece(live, wav)).finally(() => { live.waiting -= 1; });
  }

  async function recognisePiece(live, wav) {
    if (live.error || live.aborted) return;
    let piece = '';
    let open = true;
    const channel = new (shellApi().Channel)((text) => {
      if (!open || live.aborted) return;
      piece += String(text ?? '');
      input.value = joinTranscript(live.committed, piece);
    });
    try {
      const text = await invoke('speech_transcribe_stream', { audio: Array.from(wav), mime: 'audio/wav', onDelta: channel });
      open = false;
      if (!live.aborted) {
        live.committed = joinTranscript(live.committed, String(text ?? ''));
        input.value = live.committed;
      }
    } catch (error) {
      open = false;
      const text = errorText(error);
      if (!text.includes(SILENCE)) live.error = text;
    } finally {
      channel.close();
    }
  }

  function closeLive(live) {
    if (live.closed) return;
    live.closed = true;
    live.node.port.onmessage = null;
    Promise.resolve(live.context.close()).catch(() => {});
  }

  async function finishLive(live) {
    if (live.aborted) throw new Error('Live-Erkennung wurde abgebrochen.');
    let timer = 0;
    const flushed = new Promise((resolve, reject) => {
      live.flushed = resolve;
      timer = setTimeout(() => reject(new Error('Das Mikrofon konnte nicht abgeschlossen werden.')), 2000);
    });
    live.node.port.postMessage({ type: 'flush' });
    try {
      await flushed;
    } finally {
      clearTimeout(timer);
      closeLive(live);
    }
    const last = live.chunker.flush();
    if (last) enqueue(live, last);
    await live.queue;
    if (live.error) throw new Error(live.error);
    return live.committed;
  }

  function abortLive() {
    if (!rec.live) return;
    rec.live.aborted = true;
    closeLive(rec.live);
  }

  function release() {
    clearTimeout(rec.timer);
    if (rec.stream) for (const track of rec.stream.getTracks()) track.stop();
    if (rec.live) closeLive(rec.live);
    rec.recorder = null;
    rec.stream = null;
    rec.live = null;
    rec.chunks = [];
    rec.bytes = 0;
  }

  function recordingRefused() {
    const at = view.selection();
    const question = view.questionWaiting();
    return view.agentRunGoing('claude') || (view.agentRunGoing('harness') && !question) ||
      (at.agent === 'codex' && view.chatRunning('codex', at.threadId));
  }

  async function startRecording() {
    const at = view.selection();
    if (!at.cwd || voiceBusy()) return;
    if (recordingRefused()) {
      view.showError(RUN_GOING);
      return;
    }
    rec.binding = { project: at.cwd, thread: at.threadId };
    rec.error = '';
    setPhase('starting', 'Mikrofon wird geöffnet …');
    pauses.set('manual', true).catch(() => {});
    try {
      rec.stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const mimeType = FORMATS.find((f) => MediaRecorder.isTypeSupported(f));
      const recorder = new MediaRecorder(rec.stream, mimeType ? { mimeType } : undefined);
      rec.recorder = recorder;
      recorder.ondataavailable = (event) => {
        if (!event.data || event.data.size === 0) return;
        rec.chunks.push(event.data);
        rec.bytes += event.data.size;
        if (rec.bytes > MAX_BYTES && !rec.error) {
          rec.error = TOO_LARGE;
          stopRecording();
        }
      };
      recorder.onerror = (event) => {
        if (!rec.error) rec.error = recordingFailure(event.error);
        stopRecording();
      };
      const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
      rec.live = await startLive(rec.stream);
      if (rec.live) input.value = '';
      recorder.start(1000);
      setPhase('recording', rec.live ? 'Live-Erkennung läuft. Drücke Stop für den letzten Abschnitt.'
        : 'Aufnahme läuft. Drücke Stop zum Transkribieren.');
      rec.timer = setTimeout(stopRecording, MAX_MS);
      await stopped;
      await afterRecording();
    } catch (error) {
      failRecording(microphoneFailure(error));
    }
  }

  function stopRecording() {
    if (rec.phase !== 'recording' && rec.phase !== 'starting') return;
    clearTimeout(rec.timer);
    setPhase('processing', 'Aufnahme wird abgeschlossen …');
    if (rec.recorder && rec.recorder.state !== 'inactive') rec.recorder.stop();
  }

  function finishRecording() {
    release();
    setPhase('idle');
    view.setScene(view.working() ? 'thinking' : 'listening');
    pauses.set('manual', false).catch(() => {});
  }

  // A failure ends the recording, and its message takes the place of the
  // phase's text in the status line.
  function failRecording(error) {
    view.showError(error);
    finishRecording();
    status(errorText(error));
  }

  async function wholeRecording(liveFailed) {
    const blob = new Blob(rec.chunks, { type: rec.recorder?.mimeType || 'audio/webm' });
    if (blob.size === 0) throw new Error('Die Aufnahme ist leer.');
    if (blob.size > MAX_BYTES) throw new Error(TOO_LARGE);
    if (typeof window.AudioContext !== 'function') throw new Error('Audio-Dekodierung ist auf diesem PC nicht verfügbar.');
    const context = new AudioContext();
    let wav;
    try {
      const bytes = await blob.arrayBuffer();
      wav = audioBufferToWav(await context.decodeAudioData(bytes).catch((error) => {
        throw new Error(recordingFailure(error));
      }));
    } finally {
      Promise.resolve(context.close()).catch(() => {});
    }
    if (wav.length > MAX_BYTES) throw new Error('Die WAV-Aufnahme ist zu groß (maximal 16 MB).');
    const audio = Array.from(wav);
    if (liveFailed) {
      status('Live-Erkennung nicht verfügbar. Aufnahme wird vollständig erkannt …');
      return invoke('speech_transcribe', { audio, mime: 'audio/wav' });
    }
    input.value = '';
    let open = true;
    const channel = new (shellApi().Channel)((text) => {
      if (open) input.value += String(text ?? '');
    });
    try {
      return await invoke('speech_transcribe_stream', { audio, mime: 'audio/wav', onDelta: channel });
    } catch (_) {
      open = false;
      input.value = '';
      return invoke('speech_transcribe', { audio, mime: 'audio/wav' });
    } finally {
      open = false;
      channel.close();
    }
  }

  async function afterRecording() {
    try {
      if (rec.error) throw new Error(rec.error);
      let transcript = '';
      let liveFailed = !rec.live;
      if (rec.live) {
        setPhase('transcribing', 'Letzte Wörter werden erkannt …');
        try {
          transcript = await finishLive(rec.live);
        } catch (_) {
          liveFailed = true;
        }
      }
      if (rec.stream) for (const track of rec.stream.getTracks()) track.stop();
      setPhase('transcribing', transcript.trim() ? 'Sprache erkannt.' : 'Sprache wird erkannt …');
      if (!transcript.trim()) transcript = String(await wholeRecording(liveFailed) ?? '');
      const action = voiceAction(transcript, rec.binding, bindingNow(), switchOn);
      // Released first: a spoken command may change the agent or the chat.
      finishRecording();
      await carryOut(transcript, action, { wake: false });
    } catch (error) {
      if (rec.phase !== 'idle') failRecording(error);
      else view.showError(error);
    } finally {
      if (rec.phase !== 'idle') finishRecording();
    }
  }

  function bindingNow() {
    const at = view.selection();
    return { project: at.cwd, thread: at.threadId };
  }

  // A recorded transcript, after the request rule: the answer to a waiting
  // harness question, a spoken command, a memory, or a composer text (sent
  // with the switch on).
  async function carryOut(transcript, action, { wake }) {
    if (await view.answerQuestion(transcript)) {
      input.value = '';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return;
    }
    const command = parseVoiceCommand(transcript, { awaitingProjectName: !!pendingProject });
    if (command) {
      await runCommand(command, transcript);
      return;
    }
    if (action.memoryScope) {
      await storeMemory(action, wake);
      status(wake ? 'Erinnerung gespeichert.' : memoryStatus(action.memoryScope));
      return;
    }
    input.value = action.text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    if (action.send) {
      status(`Text wird an ${agentLabel(view.selection().agent)} gesendet …`);
      await view.send();
    } else {
      status(CHECK_TEXT);
      input.focus();
    }
  }

  async function storeMemory(action, wake) {
    const at = view.selection();
    const general = view.isGeneral(at.cwd);
    const scope = memoryScope({ agent: at.agent, general, scope: action.memoryScope, wake });
    if (at.agent === 'harness') {
      await invoke('harness_memory_add', { cwd: at.cwd || null, scope, text: action.text });
    } else {
      await invoke('memory_add', { cwd: at.cwd, scope, text: action.text });
    }
    view.reloadMemory();
  }

  // Spoken commands.

  function say(text) {
    view.addMessage('agent', text);
    if (!switchOn || !speech) return Promise.resolve(false);
    return speech.speakAutomatically(text);
  }

  async function sayAndListen(text) {
    const spoken = await say(text);
    if (!spoken) return;
    try {
      await captureFollowup({
        ready: () => !!pendingProject && !mini.active,
        wait: () => pauses.settled(),
        capture: () => invoke('wake_capture_once'),
      });
    } catch (error) {
      showWakeError(error);
    }
  }

  async function runCommand(command, transcript) {
    speech?.forgetReply();
    view.addMessage('user', transcript.trim());
    if (input.value.trim() === transcript.trim()) input.value = '';
    status('');
    const agent = view.selection().agent;
    switch (command.kind) {
      case 'cancel':
        pendingProject = null;
        await say('Okay, das neue Projekt wurde nicht angelegt.');
        return;
      case 'switch': {
        pendingProject = null;
        const name = agentLabel(command.agent);
        if (!view.agentAvailable(command.agent)) {
          await say(`${name} ist auf diesem PC nicht verfügbar.`);
          return;
        }
        if (agent !== command.agent) await view.selectAgent(command.agent, agentToLook(command.agent));
        await say(`Ich bin jetzt bei ${name}.`);
        return;
      }
      case 'new-chat':
        pendingProject = null;
        if (view.newChatDisabled()) {
          await say(`${agentLabel(agent)} arbeitet noch. Warte auf den Abschluss.`);
          return;
        }
        if (await view.newChat()) await say('Der neue Chat ist bereit.');
        return;
      case 'new-project': {
        const at = view.selection();
        const parent = spokenProjectParent({ field: view.projectParentField(), project: at.cwd,
          chatsPath: view.chatsPath(), folders: view.folders() });
        if (!parent) {
          await say('Wähle zuerst in den Projekteinstellungen einen übergeordneten Ordner.');
          return;
        }
        pendingProject = { parent, agent, project: at.cwd };
        if (command.name === null) {
          await sayAndListen('Wie soll das neue Projekt heißen?');
          return;
        }
        await createSpokenProject(command.name);
        return;
      }
      case 'project-name':
        await createSpokenProject(command.name);
        return;
      default:
    }
  }

  async function createSpokenProject(name) {
    if (!pendingProject) return;
    if (!name.trim()) {
      await sayAndListen('Ich habe keinen Projektnamen verstanden. Wie soll es heißen?');
      return;
    }
    try {
      const project = await view.createProject({ parent: pendingProject.parent, name: name.trim() });
      pendingProject = null;
      await say(`Das Projekt ${(project && project.name) || name.trim()} ist erstellt.`);
    } catch (error) {
      view.showError(error);
      await sayAndListen('Der Projektname konnte nicht verwendet werden. Wie soll das Projekt heißen?');
    }
  }

  // Wake-phrase requests.

  function dropCapture() {
    capture = null;
    view.updateControls();
  }

  async function onWake(payload) {
    const { kind, status: wake, captureId, text } = payload || {};
    if (kind === 'status') {
      const phase = wake && wake.phase;
      if (phase === 'armed' || phase === 'off' || phase === 'error') showListening(false);
      if (phase === 'off' || phase === 'error') {
        dropCapture();
        endDialog();
      }
      if (capture && phase === 'transcribing') showListening(true);
      if (capture && phase === 'armed') {
        endDialog();
        wakeFeedback.show('Keine Sprache erkannt. Sage erneut „Hey Velka“.', '', 8000);
        dropCapture();
        speech?.forgetReply();
        status('Keine Antwort gehört. Sage „Hey Velka“, um es erneut zu versuchen.');
      }
      return;
    }
    if (kind === 'trigger') {
      trigger(captureId);
      return;
    }
    if (!capture || captureId !== capture.id) return;
    if (kind === 'delta') {
      capture.transcript += String(text ?? '');
      showWakeSpeech(wakeFeedback, window.Velka, $('voiceStatus'));
    } else if (kind === 'error') {
      endDialog();
      showListening(false);
      wakeFeedback.show('Spracherkennung fehlgeschlagen', text || 'Bitte erneut versuchen.', 10000);
      showWakeError(text || 'Sprache konnte nicht erkannt werden.');
      dropCapture();
    } else if (kind === 'transcript') {
      showListening(false);
      const taken = capture;
      dropCapture();
      await wakeTranscript(taken, String(text ?? ''));
    }
  }

  function trigger(id) {
    if (!view.generalPath() || rec.phase !== 'idle' || capture) {
      status(NOT_READY);
      wakeStop();
      return;
    }
    const at = view.selection();
    const taken = { id, project: view.generalPath(), agent: at.agent, transcript: '', bound: false };
    capture = taken;
    taken.ready = bindGeneralCapture(taken, () => view.openGeneralChat(), () => {
      const now = view.selection();
      return { project: now.cwd, agent: now.agent, thread: now.threadId, draft: input.value };
    }).then((bound) => {
      taken.bound = true;
      view.updateControls();
      return bound;
    });
    wakeFeedback.hide();
    showListening(true);
    status('');
  }

  async function wakeTranscript(taken, text) {
    try {
      if (!(await taken.ready)) {
        view.showError(taken.error);
        return;
      }
      const now = view.selection();
      if (now.cwd !== taken.project || now.agent !== taken.agent || now.threadId !== taken.thread) {
        status('Der Chat wurde gewechselt. Sprachauftrag wurde nicht gesendet.');
        return;
      }
      if (dialog.on && endsDialog(text)) {
        endDialog();
        return;
      }
      if (await view.answerQuestion(text)) return;
      const command = parseVoiceCommand(text, { awaitingProjectName: !!pendingProject });
      if (command) {
        await runCommand(command, text);
        return;
      }
      const blankDraft = taken.draft.trim() === '';
      const action = voiceAction(text, { project: taken.project, thread: taken.thread }, bindingNow(),
        (dialog.on || switchOn) && blankDraft);
      if (action.memoryScope) {
        if (view.isGeneral(taken.project) && namesThisProject(text)) {
          view.showError('Welches Projekt meinst du? Öffne bitte dessen Chat, um Projektwissen zu speichern.');
          return;
        }
        await storeMemory(action, true);
        status('Erinnerung gespeichert.');
        return;
      }
      if (input.value !== taken.draft) {
        status('Der Entwurf wurde geändert. Sprachauftrag wurde nicht gesendet.');
        return;
      }
      input.value = draftWithRequest(taken.draft, action.text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      if (action.send) {
        wakeFeedback.hide();
        await view.send();
      } else {
        wakeFeedback.show('Text im Eingabefeld – bereit zum Senden', action.text, 12000);
        status(CHECK_TEXT);
        input.focus();
      }
    } catch (error) {
      view.showError(error);
    }
  }

  // The "Hey Velka" switch.

  function showSwitch(on) {
    switchOn = on;
    const button = $('voiceAutoSend');
    if (!button) return;
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    const label = wakeSwitchLabel(on);
    button.title = label;
    button.setAttribute('aria-label', label);
  }

  function announce(wake) {
    document.dispatchEvent(new CustomEvent('velka:wake-state', { detail: { ...wake, fromChat: true } }));
  }

  async function setSwitch(wanted) {
    const button = $('voiceAutoSend');
    if (switching) return;
    switching = true;
    if (button) button.disabled = true;
    const before = switchOn;
    try {
      const wake = await invoke('wake_set_enabled', { enabled: wanted });
      const on = !!(wake && wake.enabled);
      showSwitch(on);
      profileStorage.setItem(AUTO_SEND_KEY, on ? 'on' : 'off');
      if (!on) {
        speech?.forgetReply();
        speech?.cancelAutoSpeech();
        speech?.stopSpeech();
      }
      announce(wake);
    } catch (error) {
      showSwitch(before);
      view.showError(error);
      document.dispatchEvent(new CustomEvent('velka:wake-failed', { detail: errorText(error) }));
    } finally {
      switching = false;
      view.updateControls();
    }
  }

  async function checkWakeEligibility() {
    if (!inApp() || calibrating || switchingOff || !switchOn) return;
    const at = view.selection();
    if (at.cwd && view.agentReady(at.agent)) return;
    switchingOff = true;
    try {
      const wake = await invoke(mini.active ? 'wake_set_temporary' : 'wake_set_enabled', { enabled: false });
      showSwitch(!!(wake && wake.enabled));
      announce(wake);
    } catch (error) {
      view.showError(error);
    } finally {
      switchingOff = false;
      view.updateControls();
    }
  }

  document.addEventListener('velka:wake-state', (event) => {
    const wake = event.detail || {};
    if (wake.fromChat) return;
    calibrating = wake.phase === 'calibrating';
    if (typeof wake.enabled === 'boolean') showSwitch(wake.enabled);
    if (wake.phase === 'error' && wake.error) view.showError(wake.error);
    view.updateControls();
    checkWakeEligibility();
  });

  // Mini mode: the wake word on for the session while it lasts.

  function miniTask(task) {
    mini.chain = mini.chain.then(task).catch(showWakeError);
    return mini.chain;
  }

  window.addEventListener('velka:mini', (event) => {
    const entering = event.detail === true;
    if (entering === mini.active) return;
    mini.active = entering;
    if (entering) {
      speech?.cancelAutoSpeech();
      dropCapture();
      speech?.forgetReply();
      miniTask(() => invoke('wake_stop'));
      speech?.stopSpeech();
      const at = view.selection();
      if (at.cwd && view.agentReady(at.agent)) {
        mini.wasOn = switchOn;
        miniTask(async () => {
          const wake = await invoke('wake_set_temporary', { enabled: true });
          announce(wake);
        });
      } else {
        mini.wasOn = true;
      }
    } else if (!mini.wasOn && !dialog.on) {
      miniTask(async () => {
        const wake = await invoke('wake_set_temporary', { enabled: false });
        announce(wake);
      });
    }
  });

  // Dialog mode.

  function showDialog(on) {
    const button = $('dialogModeBtn');
    if (!button) return;
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.title = on ? 'Dialog beenden' : 'Dialog starten';
  }

  async function startDialog() {
    if (dialog.starting) return;
    if (dialog.on) {
      endDialog();
      return;
    }
    if (view.ghostActive() || view.anyRunGoing() || voiceBusy() || input.value.trim() !== '') {
      view.showError(DIALOG_REFUSED);
      return;
    }
    dialog.starting = true;
    try {
      await view.openGeneralChat();
      const wake = await invoke('wake_status');
      dialog.wasOn = !!(wake && wake.enabled);
      if (!dialog.wasOn) announce(await invoke('wake_set_temporary', { enabled: true }));
      dialog.on = true;
      showDialog(true);
      await captureFollowup({
        ready: () => dialog.on,
        wait: () => pauses.settled(),
        capture: () => invoke('wake_capture_once'),
      });
    } catch (error) {
      endDialog();
      view.showError(error);
    } finally {
      dialog.starting = false;
    }
  }

  function endDialog() {
    if (!dialog.on) return;
    dialog.on = false;
    showDialog(false);
    speech?.cancelAutoSpeech();
    speech?.forgetReply();
    if (capture) {
      dropCapture();
      wakeStop();
    }
    showListening(false);
    speech?.stopSpeech();
    if (!dialog.wasOn && !mini.active) {
      invoke('wake_set_temporary', { enabled: false }).then(announce, () => {});
    }
  }

  $('voiceRecordBtn')?.addEventListener('click', () => {
    if (rec.phase === 'recording') stopRecording();
    else startRecording();
  });
  $('voiceAutoSend')?.addEventListener('click', () => setSwitch(!switchOn));
  $('dialogModeBtn')?.addEventListener('click', () => startDialog());
  window.addEventListener('pagehide', () => {
    abortLive();
    if (rec.recorder && rec.recorder.state !== 'inactive') rec.recorder.stop();
  });

  showSwitch(false);
  showDialog(false);
  showRecordButton(false);
  {
    const shell = shellApi();
    if (inApp() && shell && typeof shell.listen === 'function') {
      Promise.resolve(shell.listen('velka://wake', (event) => onWake(event && event.payload))).catch(() => {});
      invoke('wake_status').then((wake) => {
        showSwitch(!!(wake && wake.enabled));
        view.updateControls();
      }, () => {});
    }
  }

  return {
    connectSpeech(operations) { speech = operations; },
    voiceBusy,
    recording: () => rec.phase === 'recording',
    dialogActive: () => dialog.on || dialog.starting,
    endDialog,
    checkWakeEligibility,
    switchOn: () => switchOn,
    miniActive: () => mini.active,
    showWakeError,
    captureOnce: () => invoke('wake_capture_once'),
  };
}
