// Reading agent answers aloud in the chat dock: the read button of a message,
// automatic speech of a completed answer (with the "Hey Velka" switch on or in
// dialog mode), and listening once for the reply to an answer that asks
// something. Speech arrives as streamed PCM blocks scheduled back to back; a
// server that cannot stream is answered with one synthesised file.
import { asksForReply } from './voice-commands.mjs';
import { captureFollowup } from './wake-followup.mjs';
import { withoutEmoji } from './message-display.mjs';
import { READ_LIMIT, pcmSamples, speechParts } from './chat-voice-core.mjs';
import { errorText, invoke, shellApi } from './velka-shell.mjs';

const SPEAKING = 'Antwort wird gesprochen …';
const READ = '▶ Vorlesen';
const PCM_RATE = 22050;

// view: the workspace's functions (see chat.js) and the voice side's state
// (`voice`: dialogActive, miniActive, switchOn, endDialog, showWakeError,
// captureOnce, pauses).
export function installSpeech(view) {
  let current = null;
  let sequence = 0;
  let pendingReply = null;

  const status = () => document.getElementById('voiceStatus');
  const stopButton = () => document.getElementById('ttsStopBtn');
  const wanted = () => view.voice.dialogActive() || (view.voice.switchOn() && !view.voice.miniActive());
  const clearSpeakingStatus = () => {
    const line = status();
    if (line && line.textContent === SPEAKING) line.textContent = '';
  };

  function markSpeaking() {
    document.body.classList.add('tts-speaking');
    const stop = stopButton();
    if (stop) stop.hidden = false;
    clearSpeakingStatus();
    view.setScene('speaking');
  }

  async function stopSpeech() {
    // Only a reading that stops hands the scene back; with nothing read the
    // scene keeps what the core or the chat set.
    const reading = current !== null || document.body.classList.contains('tts-speaking');
    document.body.classList.remove('tts-speaking');
    const stop = stopButton();
    if (stop) stop.hidden = true;
    if (reading) view.setScene(view.working() ? 'thinking' : 'listening');
    const playback = current;
    if (!playback) return;
    current = null;
    playback.button.textContent = READ;
    for (const source of playback.sources) {
      try { source.stop(); } catch (_) { /* already ended */ }
    }
    playback.sources.clear();
    if (playback.audio) playback.audio.pause();
    if (playback.url) URL.revokeObjectURL(playback.url);
    playback.channel?.close();
    await invoke('speech_tts_stop').catch(() => {});
    await Promise.resolve(playback.context?.close()).catch(() => {});
    await view.voice.pauses.set('tts', false).catch(() => {});
    clearSpeakingStatus();
    playback.finish();
    view.updateControls();
  }

  function schedule(playback, samples) {
    const { context } = playback;
    const buffer = context.createBuffer(1, samples.length, PCM_RATE);
    buffer.getChannelData(0).set(samples);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    const at = Math.max(context.currentTime, playback.next);
    playback.next = at + buffer.duration;
    playback.sources.add(source);
    source.onended = () => {
      playback.sources.delete(source);
      if (current === playback && playback.done && playback.sources.size === 0) stopSpeech();
    };
    source.start(at);
    markSpeaking();
  }

  function onChunk(playback, message) {
    if (current !== playback) return;
    if (message && message.done) {
      playback.done = true;
      if (playback.sources.size === 0) stopSpeech();
      return;
    }
    try {
      schedule(playback, pcmSamples(message && message.audio_b64));
    } catch (error) {
      view.showError(error);
      stopSpeech();
    }
  }

  async function playFile(playback, text) {
    const reply = await invoke('speech_tts_synthesize', { text });
    if (current !== playback) return;
    const blob = new Blob([new Uint8Array(reply.bytes)], { type: reply.mime_type });
    playback.url = URL.createObjectURL(blob);
    playback.audio = new Audio(playback.url);
    playback.audio.onended = () => {
      if (current !== playback) return;
      playback.done = true;
      stopSpeech();
    };
    await playback.audio.play();
    if (current !== playback) return;
    markSpeaking();
  }

  // Reads a message body aloud; answers whether it was read to its end.
  // `automatic`: the sequence number of automatic speech.
  async function readMessage(body, button, automatic = null) {
    const stale = () => automatic !== null && (automatic !== sequence || !wanted());
    if (current && current.button === button) {
      await stopSpeech();
      return false;
    }
    const text = withoutEmoji(body.textContent || '').trim();
    if (!text) {
      view.showError('Diese Antwort enthält noch keinen Text.');
      return false;
    }
    if (text.length > READ_LIMIT) {
      view.showError('Diese Antwort ist für die Sprachausgabe zu lang.');
      return false;
    }
    await stopSpeech();
    if (stale()) return false;
    await view.voice.pauses.set('tts', true).catch(() => {});
    let context;
    try {
      context = new AudioContext();
      await context.resume();
    } catch (error) {
      view.showError(error);
      await view.voice.pauses.set('tts', false).catch(() => {});
      return false;
    }
    if (stale() || current) {
      await Promise.resolve(context.close()).catch(() => {});
      await view.voice.pauses.set('tts', false).catch(() => {});
      return false;
    }
    const playback = { button, context, sources: new Set(), next: 0, done: false, automatic: automatic !== null };
    playback.finished = new Promise((resolve) => { playback.finish = resolve; });
    current = playback;
    button.textContent = '■ Stop';
    if (status()) status().textContent = SPEAKING;
    view.updateControls();
    const shell = shellApi();
    playback.channel = new shell.Channel((message) => onChunk(playback, message));
    try {
      await invoke('speech_tts_stream', { text, onChunk: playback.channel });
    } catch (error) {
      if (current === playback) {
        if (errorText(error).includes('Streaming benötigt')) {
          try {
            await playFile(playback, text);
          } catch (fallback) {
            if (current === playback) {
              view.showError(fallback);
              stopSpeech();
            }
          }
        } else {
          view.showError(error);
          stopSpeech();
        }
      }
    }
    await playback.finished;
    return playback.done;
  }

  function cancelAutoSpeech() {
    sequence += 1;
  }

  // Reads a text part by part as automatic speech; true when every part was
  // read and speech is still wanted.
  async function speakAutomatically(text) {
    if (view.voice.miniActive() && !view.voice.dialogActive()) return false;
    sequence += 1;
    const mine = sequence;
    const still = () => wanted() && mine === sequence;
    for (const part of speechParts(text)) {
      if (!still()) return false;
      const body = document.createElement('div');
      body.textContent = part;
      if (!(await readMessage(body, document.createElement('button'), mine))) return false;
    }
    return still();
  }

  // After a successful run with answer text (once velka:answer-completed is
  // sent).
  async function presentAnswer() {
    const dialog = view.voice.dialogActive();
    if (!dialog && !(view.voice.switchOn() && !view.voice.miniActive())) return;
    const bodies = document.querySelectorAll('#chatMessages .chat-message--agent .chat-message__body');
    const last = bodies[bodies.length - 1];
    if (!last) return;
    const answer = last.dataset.text || last.textContent || '';
    const at = view.selection();
    const expects = (dialog || asksForReply(answer)) && view.input.value.trim() === '';
    const reply = expects ? { agent: at.agent, cwd: at.cwd, threadId: at.threadId } : null;
    if (reply) pendingReply = reply;
    const spoken = await speakAutomatically(answer);
    if (!spoken && dialog) {
      view.voice.endDialog();
      return;
    }
    const same = () => {
      const now = view.selection();
      return pendingReply === reply && now.agent === reply.agent && now.cwd === reply.cwd &&
        now.threadId === reply.threadId;
    };
    if (!reply || !spoken || !same()) return;
    try {
      await captureFollowup({
        ready: () => same() && (dialog ? view.voice.dialogActive() : !view.voice.miniActive()),
        wait: () => view.voice.pauses.settled(),
        capture: () => view.voice.captureOnce(),
      });
    } catch (error) {
      if (view.voice.dialogActive()) view.voice.endDialog();
      view.voice.showWakeError(error);
      pendingReply = null;
    }
  }

  document.getElementById('ttsStopBtn')?.addEventListener('click', () => {
    if (view.voice.dialogActive()) {
      view.voice.endDialog();
      return;
    }
    cancelAutoSpeech();
    stopSpeech();
  });

  return {
    readMessage,
    stopSpeech,
    cancelAutoSpeech,
    speakAutomatically,
    presentAnswer,
    speaking: () => current !== null,
    forgetReply: () => { pendingReply = null; },
  };
}
