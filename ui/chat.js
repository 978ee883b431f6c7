// The chat workspace of the main window: which project, agent and chat the
// dock shows, how chat lists are loaded and chats opened, the message list,
// and the controls' state. Other modules reach it through window.VelkaChat;
// the project wizard's hooks are window.VelkaProjectWizard.
import { BUSY_TEXT, agentToLook, providerProjectForSwitch } from './look-program-core.mjs';
import { profileStorage } from './profile-storage.mjs';
import { errorText, inApp, invoke, shellApi, toast } from './velka-shell.mjs';
import {
  AGENTS, agentName, chatListFrom, chatName, chatTitle, createChatFolders, listStatus, parseSettings,
  projectPathPreview, readyFromSetup, startAgent, storeChatName, viewKey,
} from './chat-names.mjs';
import { agentMessageText, withoutEmoji } from './message-display.mjs';
import { splitAttachmentDisplay, withAttachmentNote } from './chat-attach-core.mjs';
import { composerEnterAction, composerMultiline, insertLineBreak, lineHeightOf } from './composer-keys.mjs';
import { installSlashMenu } from './slash-commands.mjs';
import { createWakePauses } from './wake-pauses-core.mjs';
import { installVoice } from './chat-voice.mjs';
import { installSpeech } from './chat-speech.mjs';
import { installTurns } from './chat-turns.mjs';
import { installPanels } from './chat-panels.mjs';
import {
  GENERAL_TITLE, createGeneralChat, needsFastGeneralChat, newChatModel, visibleGeneralText,
} from './general-chat.mjs';
import { CHECKING, UNAVAILABLE, autoRunBadge, autoRunLabel, isCurrentSelection } from './auto-run-state.mjs';
import { visibleArtifactTaskText } from './artifact-voice.mjs';
import { withoutCommentBlock } from './artifact-comments-core.mjs';
import { initLearning, learningEventText } from './learning.mjs';
import { initDream } from './dream.mjs';
import { savedText as mcpSavedText } from './mcp-chat-core.mjs';
import { installProjectWizard } from './project-wizard.mjs';
import './chat-images.mjs';

// Starts once the profile's storage is open (page-start.mjs); the answer
// settles when the workspace has loaded its projects and first chat.
export function start() {
  const $ = (id) => document.getElementById(id);
  const projectSelect = $('projectSelect');
  const agentSelect = $('agentSelect');
  const messages = $('chatMessages');
  const approvals = $('chatApprovals');
  const input = $('chatInput');
  const composer = input.closest('.chat-composer');

  const LIST_COMMANDS = Object.freeze({ codex: 'codex_thread_list', claude: 'claude_thread_list', harness: 'harness_thread_list' });
  const READ_COMMANDS = Object.freeze({ codex: 'codex_thread_read', claude: 'claude_thread_read', harness: 'harness_thread_read' });
  const LOADING_TEXT = 'Chats werden geladen …';
  const WORKING_TEXT = 'Velka arbeitet …';
  const LOADING_SHELL_TEXT = 'Velka lädt noch – gleich noch einmal versuchen.';
  const PLACEHOLDER = 'Auftrag an Velka …';
  const GENERAL_LOADING = 'Velka Chat wird noch geladen. Bitte gleich erneut versuchen.';
  const GENERAL_VOICE_BUSY = 'Bitte die laufende Mikrofonaufnahme zuerst beenden.';
  const GENERAL_AGENT_BUSY = 'Dieser Agent arbeitet noch. Der Sprachauftrag wird nicht in das Projekt eingefügt.';
  const GENERAL_MOVED = 'Der Chat wurde während des Öffnens gewechselt.';
  const GENERAL_CHAT_BUSY = 'Velka Chat bearbeitet noch einen Auftrag.';
  const GENERAL_NOT_LOADED = 'Der allgemeine Chat konnte nicht geladen werden. Bitte mit /new einen neuen Abschnitt beginnen.';
  const TOPIC_REFUSED = 'Bitte den laufenden Auftrag zuerst abschließen.';

  // The approvals area is the list's last child, behind every message.
  messages.append(approvals);

  const state = {
    threadId: null,
    threads: [],
    nextCursor: null,
    projectGeneration: 0,
    selectionGeneration: 0,
    statusWrites: 0,
    openAfterSwitch: false,
    projectChange: Promise.resolve(),
    chatsPath: '',
    generalPath: '',
    drafts: new Map(),
    lastProject: new Map(),
    shownAgent: null,
    shownKey: null,
    ready: { codex: false, claude: false, harness: false },
    readinessCheck: 0,
    parked: new Map(),
    ghost: null,
    sceneState: 'listening',
    profile: 'default',
    generalOpening: null,
    badgeGeneration: 0,
    runMode: undefined,
  };
  const folders = createChatFolders();
  const generalChats = createGeneralChat(profileStorage);
  const wakePauses = createWakePauses((paused) => invoke('wake_set_paused', { paused }));

  // The turns and agent streams (chat-turns.mjs), voice (chat-voice.mjs) and
  // reading aloud (chat-speech.mjs), installed once the view's functions below
  // exist.
  let turns = null;
  let voice = null;
  let speech = null;
  let panels = null;

  // Seams of the features that build on this workspace, filled in once they
  // are installed below.
  const later = {
    voiceBusy: () => !!voice && voice.voiceBusy(),
    recording: () => !!voice && voice.recording(),
    speaking: () => !!speech && speech.speaking(),
    cancelAutoSpeech: () => speech && speech.cancelAutoSpeech(),
    stopSpeech: () => (speech ? speech.stopSpeech() : Promise.resolve()),
    readAloud: (body, button) => speech && speech.readMessage(body, button),
    presentAnswer: () => speech && speech.presentAnswer(),
    forgetReply: () => speech && speech.forgetReply(),
    endDialog: () => voice && voice.endDialog(),
    dialogActive: () => !!voice && voice.dialogActive(),
    agentRunGoing: (agent) => !!turns && turns.agentRunGoing(agent),
    chatRunning: (agent, id) => !!turns && turns.chatRunning(agent, id),
    refreshRunMode: () => refreshRunMode(),
    checkWakeEligibility: () => voice && voice.checkWakeEligibility(),
    loadPanels: () => Promise.resolve(),
    panelsSelectionChanged: () => {},
    refreshLearning: () => {},
    // A request shows what the user typed, without the blocks sent with it.
    visibleUserText: (text) => visibleArtifactTaskText(withoutCommentBlock(visibleGeneralText(text))),
    renderApprovals: () => turns && turns.renderApprovals(),
    answerQuestion: (text) => (turns ? turns.answerQuestionByVoice(text) : Promise.resolve(false)),
  };

  const currentAgent = () => agentSelect.value;
  const currentProject = () => projectSelect.value;
  const isGeneral = (cwd) => state.generalPath !== '' && cwd === state.generalPath;
  // Every use of a general-workspace chat refreshes that agent's conversation.
  function rememberFolder(agent, id, cwd) {
    folders.remember(agent, id, cwd);
    if (isGeneral(cwd) && id) generalChats.remember(agent, id);
  }
  const optionValues = () => Array.from(projectSelect.options, (o) => o.value).filter((v) => v !== '');
  // Each status written counts, so that a load that ends late can tell
  // whether a newer status (a run's) came meanwhile.
  const setStatus = (text) => {
    state.statusWrites += 1;
    $('chatStatus').textContent = text;
  };
  const setTitle = (text) => {
    $('chatTitle').textContent = text;
  };

  // Messages.

  function keepApprovalsLast() {
    if (messages.lastElementChild !== approvals) messages.append(approvals);
  }

  function scrollToEnd() {
    messages.scrollTop = messages.scrollHeight;
  }

  function clearMessages() {
    for (const child of Array.from(messages.children)) if (child !== approvals) child.remove();
    if (turns) turns.listCleared();
  }

  function attachmentList(paths) {
    const list = document.createElement('ul');
    list.className = 'chat-message__attachments';
    list.setAttribute('aria-label', 'Anhänge');
    for (const path of paths) {
      const item = document.createElement('li');
      item.title = path;
      item.textContent = `📎 ${path.split(/[\\/]/).pop()}`;
      list.append(item);
    }
    return list;
  }

  // A history is drawn whole and scrolled once at its end; a single message
  // scrolls at once.
  function addMessage(role, text) {
    const body = appendMessage(role, text);
    scrollToEnd();
    return body;
  }

  function appendMessage(role, text) {
    const clean = withoutEmoji(text);
    const message = document.createElement('div');
    message.className = `chat-message chat-message--${role}`;
    if (role === 'error') {
      message.setAttribute('role', 'alert');
      const label = document.createElement('span');
      label.className = 'chat-message__label';
      label.textContent = 'Fehler';
      message.append(label);
    }
    const body = document.createElement('div');
    body.className = 'chat-message__body';
    message.append(body);
    let shown = clean;
    if (role === 'agent') {
      shown = agentMessageText(clean);
      body.textContent = shown;
      const read = document.createElement('button');
      read.type = 'button';
      read.className = 'chat-message__read';
      read.textContent = '▶ Vorlesen';
      read.setAttribute('aria-label', 'Antwort vorlesen');
      read.addEventListener('click', () => {
        later.cancelAutoSpeech();
        later.readAloud(body, read);
      });
      message.append(read);
    } else if (role === 'user') {
      shown = later.visibleUserText(clean);
      const split = splitAttachmentDisplay(shown);
      body.textContent = split.text;
      if (split.paths.length) {
        body.dataset.attachmentText = shown;
        message.append(attachmentList(split.paths));
      }
    } else {
      body.textContent = shown;
    }
    messages.append(message);
    keepApprovalsLast();
    const images = window.VelkaChatImages;
    if (role === 'agent' && shown !== '' && images && typeof images.renderMessage === 'function') {
      images.renderMessage(body, shown, currentProject());
    }
    return body;
  }

  // chatId: the harness chat whose tool looked at the image; its stored history
  // has no tool events, so the row is remembered for when the chat is read back.
  function addViewed(path, chatId) {
    const images = window.VelkaChatImages;
    if (chatId && images && typeof images.rememberViewed === 'function') images.rememberViewed(messages, chatId, path);
    if (images && typeof images.addViewed === 'function') {
      images.addViewed(messages, agentName(currentAgent()), path, currentProject());
      keepApprovalsLast();
    }
  }

  // The stored harness history keeps no tool events: the images its agent
  // looked at during this page's life come back behind their turns.
  function restoreViewed(id, cwd) {
    const images = window.VelkaChatImages;
    if (images && typeof images.restoreViewed === 'function') {
      images.restoreViewed(messages, id, agentName('harness'), cwd);
      keepApprovalsLast();
    }
  }

  function addArtifactItem(item) {
    const artifacts = window.VelkaArtifacts;
    if (artifacts && typeof artifacts.addFromCodexItem === 'function') {
      artifacts.addFromCodexItem(messages, item);
      keepApprovalsLast();
    }
  }

  function addArtifactCard(artifact) {
    const artifacts = window.VelkaArtifacts;
    if (artifacts && typeof artifacts.addCard === 'function') {
      artifacts.addCard(messages, artifact);
      keepApprovalsLast();
    }
  }

  // Cards that arrived live in a harness chat come back behind their turns.
  function restoreArtifactCards(id) {
    const artifacts = window.VelkaArtifacts;
    if (artifacts && typeof artifacts.restore === 'function') {
      artifacts.restore(messages, id);
      keepApprovalsLast();
    }
  }

  function userMessageText(item, cwd) {
    const parts = Array.isArray(item.content) ? item.content : [];
    const text = parts.filter((p) => p && p.type === 'text' && typeof p.text === 'string').map((p) => p.text).join('\n');
    const images = parts.filter((p) => p && p.type === 'localImage' && typeof p.path === 'string' && p.path !== '')
      .map((p) => p.path);
    return images.length ? withAttachmentNote(text, images, cwd) : text;
  }

  function renderTurns(turns) {
    clearMessages();
    const cwd = currentProject();
    for (const turn of Array.isArray(turns) ? turns : []) {
      for (const item of (turn && Array.isArray(turn.items)) ? turn.items : []) {
        if (!item || typeof item !== 'object') continue;
        if (item.type === 'userMessage') {
          const text = userMessageText(item, cwd);
          if (text !== '') appendMessage('user', text);
        } else if (item.type === 'agentMessage' && typeof item.text === 'string') {
          appendMessage('agent', item.text);
        } else if (item.type === 'imageView' && typeof item.path === 'string' && item.path !== '') {
          addViewed(item.path);
        } else if (item.type === 'mcpToolCall') {
          addArtifactItem(item);
        }
      }
    }
    scrollToEnd();
  }

  function renderClaudeMessages(entries) {
    clearMessages();
    for (const entry of Array.isArray(entries) ? entries : []) {
      if (!entry || typeof entry !== 'object') continue;
      if (entry.artifact) addArtifactCard(entry.artifact);
      else if (typeof entry.imagePath === 'string' && entry.imagePath !== '') addViewed(entry.imagePath);
      else if (typeof entry.text === 'string') appendMessage(entry.role === 'user' ? 'user' : 'agent', entry.text);
    }
    scrollToEnd();
  }

  function showError(error) {
    if (!inApp()) return;
    const text = errorText(error);
    setStatus('');
    addMessage('error', text);
    window.dispatchEvent(new CustomEvent('velka:dream-error', { detail: { cwd: currentProject(), text } }));
  }

  // Composer: the slash menu takes its keys first, then Enter sends or breaks
  // the line; the field grows to several rows, laid out once per frame.

  const slashMenu = installSlashMenu(input, $('slashMenu'));

  input.addEventListener('keydown', (event) => {
    const action = composerEnterAction(event);
    if (action === 'none') return;
    event.preventDefault();
    if (action === 'newline') insertLineBreak(input);
    else if (!$('chatSendBtn').disabled) $('chatSendBtn').click();
  });

  let layoutFrame = 0;
  let composerWidth = -1;

  function layoutComposer() {
    layoutFrame = 0;
    // The field measures its text at one row's height; then it takes the
    // height its text needs, within its largest height.
    input.style.height = 'auto';
    const multiline = composerMultiline({
      text: input.value,
      scrollHeight: input.scrollHeight,
      lineHeight: lineHeightOf(getComputedStyle(input).lineHeight),
      multiline: composer.classList.contains('is-multiline'),
    });
    composer.classList.toggle('is-multiline', multiline);
    input.style.height = `${input.scrollHeight}px`;
    composerWidth = composer.clientWidth;
  }

  function scheduleLayout() {
    if (!layoutFrame) layoutFrame = requestAnimationFrame(layoutComposer);
  }

  input.addEventListener('input', scheduleLayout);
  // Only a change of width asks again: the height is the layout's own doing.
  new ResizeObserver(() => {
    if (composer.clientWidth !== composerWidth) scheduleLayout();
  }).observe(composer);

  // Controls.

  const busyNow = () => later.chatRunning(currentAgent(), state.threadId);

  function updateControls() {
    if (turns) turns.renderFollowUps();
    if (state.ghost) {
      window.VelkaGhost?.controls();
      return;
    }
    const agent = currentAgent();
    const cwd = currentProject();
    const shell = inApp();
    const busy = busyNow();
    const voiceBusy = later.voiceBusy();
    const unavailable = !shell || !cwd || !state.ready[agent];
    const notReady = unavailable || voiceBusy;

    const send = $('chatSendBtn');
    const sendLabel = busy ? 'Hinweis nachreichen' : 'Nachricht senden';
    send.disabled = notReady;
    send.setAttribute('aria-label', sendLabel);
    send.title = sendLabel;
    $('chatAttachBtn').disabled = notReady;
    input.disabled = notReady;
    input.classList.toggle('is-unavailable', unavailable || voiceBusy);
    $('chatStopBtn').hidden = !busy;
    $('chatPath').textContent = isGeneral(cwd) ? '' : cwd;
    projectSelect.disabled = voiceBusy;
    agentSelect.disabled = voiceBusy;
    const newChat = $('newChatBtn');
    if (newChat) newChat.disabled = voiceBusy || busy;
    const record = $('voiceRecordBtn');
    if (record) {
      const recording = later.recording();
      const question = !!approvals.querySelector('.chat-approval--question');
      const canRecord = shell && !!cwd && !!state.ready[agent] && (!busy || question) && (!voiceBusy || recording) &&
        !!(navigator.mediaDevices && typeof navigator.mediaDevices.getUserMedia === 'function') &&
        typeof window.MediaRecorder === 'function';
      record.disabled = !canRecord;
    }
    const wakeSwitch = $('voiceAutoSend');
    if (wakeSwitch) wakeSwitch.disabled = unavailable || voiceBusy;
    // The harness chat's provider and model are fixed once it is open.
    for (const id of ['harnessProvider', 'harnessModel']) {
      const field = $(id);
      if (field) field.disabled = voiceBusy || busy || state.threadId !== null;
    }
    if (panels) panels.controls(voiceBusy);

    const mode = turns ? turns.runningMode({ agent, cwd, threadId: state.threadId }) : undefined;
    if (mode !== state.runMode) {
      state.runMode = mode;
      refreshRunMode();
    }

    const activity = {};
    for (const name of AGENTS) activity[name] = later.agentRunGoing(name);
    document.dispatchEvent(new CustomEvent('velka:provider-activity', { detail: activity }));
    // The scene follows speech and work only when they begin or end, so that
    // the core's and the user's own choice of state stays otherwise.
    const scene = later.speaking() ? 'speaking' : busy ? 'thinking' : 'listening';
    if (!voiceBusy && scene !== state.sceneState && window.Velka && typeof window.Velka.setState === 'function') {
      state.sceneState = scene;
      window.Velka.setState(scene);
    }
    scheduleLayout();
  }

  // Agents: which ones are installed and ready.

  function installed(value) {
    return typeof value === 'boolean' ? value : !!(value && value.installed === true);
  }

  function applyAvailability(report) {
    const looks = { codex: $('themeVelka'), claude: $('themeOpus') };
    for (const agent of ['codex', 'claude']) {
      const available = installed(report && report[agent]);
      if (looks[agent]) looks[agent].hidden = !available;
      let option = Array.from(agentSelect.options).find((o) => o.value === agent);
      if (!option && available) {
        option = new Option(agentName(agent), agent);
        agentSelect.add(option, Array.from(agentSelect.options).find((o) => o.value === 'harness') || null);
      }
      if (option) {
        option.hidden = !available;
        option.disabled = !available;
      }
    }
    document.dispatchEvent(new Event('velka:agent-availability'));
  }

  function readinessChanged() {
    updateControls();
    later.checkWakeEligibility();
    later.refreshRunMode();
  }

  async function checkReadiness() {
    if (!inApp()) return;
    const check = ++state.readinessCheck;
    let next;
    try {
      const setup = await invoke('agent_setup_status');
      const key = await invoke('harness_api_key_status');
      next = { ...readyFromSetup(setup), harness: key === true };
    } catch (_) {
      next = { codex: false, claude: false, harness: state.ready.harness };
    }
    if (check !== state.readinessCheck) return;
    state.ready = next;
    readinessChanged();
  }

  // Chat lists and chats.

  function publishThreads() {
    window.dispatchEvent(new CustomEvent('velka:threads', {
      detail: { agent: currentAgent(), cwd: currentProject(), threads: state.threads.slice(), nextCursor: state.nextCursor },
    }));
  }

  async function loadThreads(selectLatest = false) {
    const agent = currentAgent();
    const cwd = currentProject();
    if (!cwd) {
      state.threads = [];
      state.nextCursor = null;
      publishThreads();
      return;
    }
    const generation = state.projectGeneration;
    const reply = await invoke(LIST_COMMANDS[agent], { cwd });
    if (generation !== state.projectGeneration || agent !== currentAgent() || cwd !== currentProject()) return;
    const list = chatListFrom(agent, reply);
    state.threads = list.threads;
    state.nextCursor = list.nextCursor;
    publishThreads();
    if (selectLatest && state.threads.length && state.threads[0] && state.threads[0].id) {
      await openThread(state.threads[0].id);
    }
  }

  function announceOpened() {
    window.dispatchEvent(new CustomEvent('velka:chat-opened', {
      detail: { agent: currentAgent(), cwd: currentProject(), threadId: state.threadId },
    }));
  }

  async function openThread(id, allowVoiceBusy = false) {
    if (later.dialogActive() && id !== state.threadId) later.endDialog();
    leaveGhost();
    if (later.voiceBusy() && !allowVoiceBusy) return;
    const agent = currentAgent();
    const cwd = currentProject();
    const generation = ++state.selectionGeneration;
    const changed = () => generation !== state.selectionGeneration || agent !== currentAgent() || cwd !== currentProject();
    try {
      if (id !== state.threadId) await later.stopSpeech();
      if (changed()) return;
      const reply = await invoke(READ_COMMANDS[agent], { cwd, threadId: id });
      if (changed()) return;
      const thread = (reply && reply.thread) || {};
      state.threadId = id;
      rememberFolder(agent, id, cwd);
      const general = isGeneral(cwd);
      setTitle(chatTitle({
        agent,
        general,
        entry: state.threads.find((t) => t && t.id === id) || null,
        thread,
        storedName: general ? null : chatName(profileStorage, agent, cwd, id, null),
      }));
      if (agent === 'codex') renderTurns(thread.turns);
      else renderClaudeMessages(reply && reply.messages);
      if (agent === 'harness') {
        restoreViewed(id, cwd);
        restoreArtifactCards(id);
        setHarnessFields(thread);
      }
      later.renderApprovals();
      updateControls();
      announceOpened();
      const running = agent === 'codex' ? later.chatRunning(agent, id) : later.agentRunGoing(agent);
      setStatus(running ? WORKING_TEXT : '');
    } catch (error) {
      showError(error);
    }
  }

  // Changing the project or the agent empties the dock and loads the new
  // selection's chats; answers for an older selection are dropped.
  async function changeProject(selectLatest = true) {
    if (later.voiceBusy()) return;
    later.cancelAutoSpeech();
    const agent = currentAgent();
    if (state.shownAgent !== null && state.shownAgent !== agent) {
      state.lastProject.set(state.shownAgent, currentProject());
      const next = providerProjectForSwitch(currentProject(), state.lastProject.get(agent),
        document.body.dataset.view, optionValues());
      if (next !== currentProject()) projectSelect.value = next;
    }
    const cwd = currentProject();
    state.lastProject.set(agent, cwd);

    const key = viewKey(agent, cwd);
    if (state.shownKey !== null) state.drafts.set(state.shownKey, input.value);
    input.value = state.drafts.get(key) || '';
    slashMenu.close();
    scheduleLayout();
    state.shownAgent = agent;
    state.shownKey = key;

    const attach = window.VelkaAttach;
    if (attach && typeof attach.clear === 'function') attach.clear();
    later.stopSpeech();

    state.projectGeneration += 1;
    state.selectionGeneration += 1;
    const generation = state.projectGeneration;
    state.threadId = null;
    state.threads = [];
    state.nextCursor = null;
    clearMessages();
    approvals.replaceChildren();
    setTitle(agentName(agent));
    input.placeholder = PLACEHOLDER;
    later.panelsSelectionChanged();
    updateControls();
    later.refreshRunMode();
    checkReadiness();
    later.checkWakeEligibility();

    if (!cwd) {
      publishThreads();
      setStatus('');
      try {
        await later.loadPanels();
      } catch (error) {
        if (generation === state.projectGeneration) showError(error);
      }
      later.refreshLearning();
      return;
    }
    setStatus(LOADING_TEXT);
    try {
      await loadThreads(selectLatest);
      // The list's status comes after the panels have loaded, unless a run
      // has written its own status meanwhile: that one is newer.
      const writes = state.statusWrites;
      await later.loadPanels();
      if (generation === state.projectGeneration && writes === state.statusWrites) {
        setStatus(listStatus(state.threads.length, cwd === state.chatsPath));
      }
    } catch (error) {
      if (generation === state.projectGeneration) showError(error);
    }
    if (generation === state.projectGeneration) later.refreshLearning();
    const parked = state.parked.get(key);
    if (parked && generation === state.projectGeneration && attach && typeof attach.restore === 'function') {
      attach.restore(parked);
      state.parked.delete(key);
    }
  }

  function setLookFor(agent) {
    const look = agentToLook(agent);
    const velka = window.Velka;
    if (!look || !velka || typeof velka.setTheme !== 'function') return;
    if (typeof velka.getTheme === 'function' && velka.getTheme() === look) return;
    velka.setTheme(look);
  }

  function fillProjects(chats, general, projects) {
    const options = [chats, general, ...(Array.isArray(projects) ? projects : [])]
      .filter((p) => p && typeof p.path === 'string' && p.path !== '');
    projectSelect.replaceChildren(...options.map((p) => new Option(String(p.name ?? p.path), p.path)));
  }

  async function loadProjects(preferred) {
    try {
      const chats = await invoke('chat_workspace');
      const general = await invoke('general_workspace');
      const projects = await invoke('project_list');
      state.chatsPath = (chats && chats.path) || '';
      state.generalPath = (general && general.path) || '';
      fillProjects(chats, general, projects);
      projectSelect.value = preferred && optionValues().includes(preferred) ? preferred : state.chatsPath;
      state.projectChange = changeProject(true);
      await state.projectChange;
      document.dispatchEvent(new Event('velka-projects-loaded'));
    } catch (error) {
      showError(error);
    }
  }

  async function loadWorkspace() {
    if (!inApp()) {
      setStatus('');
      updateControls();
      return;
    }
    const preferred = profileStorage.getItem('velka-project');
    try {
      applyAvailability(await invoke('agent_availability'));
      const profiles = await invoke('velka_profiles');
      const profile = (profiles && typeof profiles.active === 'string' && profiles.active) || 'default';
      state.profile = profile;
      const settings = parseSettings(profileStorage.getItem(`velka-profile-settings-${profile}`));
      const agent = startAgent({
        settings,
        storedAgent: profileStorage.getItem('velka-agent'),
        isDefault: profile === 'default',
        enabled: Array.from(agentSelect.options).filter((o) => !o.disabled).map((o) => o.value),
      });
      agentSelect.value = agent;
      setLookFor(agent);
    } catch (error) {
      showError(error);
      agentSelect.value = 'harness';
      setLookFor('harness');
    }
    await loadProjects(preferred);
  }

  // New chats.

  async function newChat() {
    if (state.ghost) {
      const ghost = window.VelkaGhost;
      if (ghost && typeof ghost.clear === 'function') ghost.clear();
      return true;
    }
    applyHarnessSettings();
    if (isGeneral(currentProject())) return newGeneralTopic();
    const agent = currentAgent();
    const cwd = currentProject();
    if (!cwd) {
      showError('Wähle zuerst ein Projekt.');
      return false;
    }
    await later.stopSpeech();
    if (agent !== 'codex') {
      state.selectionGeneration += 1;
      state.threadId = null;
      clearMessages();
      later.renderApprovals();
      setTitle(`Neuer ${agentName(agent)}-Chat`);
      setStatus('');
      input.focus();
      announceOpened();
      updateControls();
      return true;
    }
    try {
      const reply = await invoke('codex_thread_new', { cwd });
      const id = reply && reply.thread && reply.thread.id;
      if (typeof id !== 'string' || id === '') throw 'Codex hat keinen Chat erstellt.';
      await loadThreads(false);
      await openThread(id);
      input.focus();
      return true;
    } catch (error) {
      showError(error);
      return false;
    }
  }

  // An opened harness chat keeps the provider and model it was made with.
  function setHarnessFields(thread) {
    const provider = $('harnessProvider');
    const model = $('harnessModel');
    if (provider && typeof thread.provider === 'string' && thread.provider) provider.value = thread.provider;
    if (model && typeof thread.model === 'string' && thread.model) model.value = thread.model;
  }

  // The harness fields of a new chat: the profile's provider and model, the
  // model passed through the new-chat rule. Only where the page has the fields.
  function applyHarnessSettings() {
    const provider = $('harnessProvider');
    const model = $('harnessModel');
    if (!provider || !model) return;
    const settings = parseSettings(profileStorage.getItem(`velka-profile-settings-${state.profile}`));
    if (settings && typeof settings.provider === 'string' && settings.provider) provider.value = settings.provider;
    if (settings && typeof settings.model === 'string' && settings.model) model.value = settings.model;
    model.value = newChatModel(provider.value, model.value);
  }

  // The general chat: each agent's own conversation in the general workspace.

  // A new topic forgets the agent's conversation; the next send creates the
  // chat. Refused, with an error shown, while a run goes.
  async function newGeneralTopic() {
    const agent = currentAgent();
    if (!isGeneral(currentProject())) return false;
    if (later.agentRunGoing('claude') || later.agentRunGoing('harness') ||
        (agent === 'codex' && later.chatRunning('codex', state.threadId))) {
      showError(TOPIC_REFUSED);
      return false;
    }
    if (agent === 'harness') {
      const model = $('harnessModel');
      const provider = $('harnessProvider');
      if (model && provider) model.value = newChatModel(provider.value, model.value);
    }
    generalChats.reset(agent);
    state.selectionGeneration += 1;
    state.threadId = null;
    clearMessages();
    later.renderApprovals();
    setTitle(GENERAL_TITLE);
    setStatus('');
    announceOpened();
    updateControls();
    return true;
  }

  function openGeneralChat() {
    if (!state.generalOpening) {
      state.generalOpening = openGeneralNow().finally(() => {
        state.generalOpening = null;
      });
    }
    return state.generalOpening;
  }

  async function openGeneralNow() {
    const folder = state.generalPath;
    if (!folder) throw GENERAL_LOADING;
    if (later.voiceBusy()) throw GENERAL_VOICE_BUSY;
    const agent = currentAgent();
    // A waiting harness question stays answerable in its conversation.
    if (isGeneral(currentProject()) && approvals.querySelector('.chat-approval--question')) return;
    if (agent !== 'codex' && later.agentRunGoing(agent)) throw GENERAL_AGENT_BUSY;
    const remembered = generalChats.get(agent);
    const expired = generalChats.expired(agent);
    if (currentProject() !== folder) {
      const attach = window.VelkaAttach;
      const left = currentProject();
      const parked = attach && typeof attach.take === 'function' ? attach.take() : [];
      if (parked.length) state.parked.set(viewKey(agent, left), parked);
      // A switch that did not happen gives the attachments back at once.
      if (!(await switchFolder(folder)) && currentProject() === left && parked.length) {
        state.parked.delete(viewKey(agent, left));
        attach.restore(parked);
      }
    }
    if (!isGeneral(currentProject()) || currentAgent() !== agent) throw GENERAL_MOVED;
    document.body.dataset.view = 'chat';
    window.dispatchEvent(new CustomEvent('velka:view', { detail: 'chat' }));
    if (remembered.thread && !expired) {
      if (agent === 'codex' && later.chatRunning('codex', remembered.thread)) throw GENERAL_CHAT_BUSY;
      await openThread(remembered.thread);
      if (state.threadId !== remembered.thread) throw GENERAL_NOT_LOADED;
      const provider = $('harnessProvider');
      const model = $('harnessModel');
      if (provider && model && needsFastGeneralChat(agent, provider.value, model.value)) await newGeneralTopic();
    } else {
      await newGeneralTopic();
    }
    setTitle(GENERAL_TITLE);
    updateControls();
  }

  // The run-mode badge: the selection's auto-run switch, or the mode its
  // running turn goes in.
  async function refreshRunMode() {
    const badge = $('autoRunChatStatus');
    if (!badge) return;
    const agent = currentAgent();
    const cwd = currentProject();
    if (!cwd || !inApp()) {
      badge.hidden = true;
      return;
    }
    const generation = ++state.badgeGeneration;
    const key = `${cwd}\u0000${agent}`;
    const show = (label, reason) => {
      const view = autoRunBadge(label, reason);
      badge.textContent = label;
      badge.title = view.title;
      badge.setAttribute('aria-label', view.title);
      badge.dataset.state = view.state;
      badge.hidden = false;
    };
    const current = () => isCurrentSelection(key, generation, `${currentProject()}\u0000${currentAgent()}`, state.badgeGeneration);
    show(CHECKING, null);
    try {
      const flags = await invoke('auto_run_get', { cwd });
      let allowed = true;
      let reason = null;
      if (agent === 'codex' && state.ready.codex) {
        const availability = await invoke('codex_auto_run_availability', { cwd });
        allowed = !!(availability && availability.available === true);
        reason = availability && typeof availability.reason === 'string' ? availability.reason : null;
      }
      if (!current()) return;
      const mode = turns ? turns.runningMode({ agent, cwd, threadId: state.threadId }) : undefined;
      show(autoRunLabel(!!(flags && flags[agent] === true), state.ready[agent] === true, allowed, mode), reason);
    } catch (error) {
      if (current()) show(UNAVAILABLE, errorText(error));
    }
  }

  // Selects another folder through the project selector, as the user would.
  async function switchFolder(folder) {
    if (projectSelect.disabled) {
      toast(BUSY_TEXT);
      return false;
    }
    if (!optionValues().includes(folder)) return false;
    state.openAfterSwitch = true;
    projectSelect.value = folder;
    projectSelect.dispatchEvent(new Event('change', { bubbles: true }));
    await state.projectChange;
    return currentProject() === folder;
  }

  async function startChat(folder) {
    if (!folder) {
      toast(LOADING_SHELL_TEXT);
      return;
    }
    const button = $('newChatBtn');
    if (button && button.disabled) {
      toast(BUSY_TEXT);
      return;
    }
    if (folder !== currentProject() && !(await switchFolder(folder))) return;
    await state.projectChange;
    if (currentProject() !== folder) return;
    await newChat();
  }

  // Ghost mode borrows the dock and gives it back unchanged.
  function leaveGhost() {
    if (state.ghost) state.ghost();
  }

  function ghostView() {
    state.selectionGeneration += 1;
    const saved = {
      threadId: state.threadId,
      threads: state.threads,
      title: $('chatTitle').textContent,
      path: $('chatPath').textContent,
      nodes: Array.from(messages.children).filter((n) => n !== approvals),
    };
    state.threadId = null;
    state.threads = [];
    clearMessages();
    setTitle('Ghost-Modus · ORX');
    $('chatPath').textContent = 'Vorübergehend · ohne Werkzeuge';
    const restore = () => {
      if (state.ghost !== restore) return;
      state.ghost = null;
      state.threadId = saved.threadId;
      state.threads = saved.threads;
      clearMessages();
      messages.prepend(...saved.nodes);
      keepApprovalsLast();
      setTitle(saved.title);
      $('chatPath').textContent = saved.path;
      updateControls();
    };
    state.ghost = restore;
    return restore;
  }

  function profileSwitchBlocked() {
    const attach = window.VelkaAttach;
    const attached = attach && typeof attach.all === 'function' ? attach.all().length > 0 : false;
    return later.dialogActive() || later.voiceBusy() || later.speaking() || busyNow() ||
      (!!turns && (turns.sendInProgress() || turns.scheduledGoing())) ||
      AGENTS.some((agent) => later.agentRunGoing(agent)) || input.value.trim() !== '' || attached;
  }

  function renameChat(agent, cwd, id, name) {
    const stored = storeChatName(profileStorage, agent, cwd, id, name);
    window.dispatchEvent(new Event('velka:chat-renamed'));
    return stored;
  }

  // Events.

  projectSelect.addEventListener('change', () => {
    leaveGhost();
    later.endDialog();
    profileStorage.setItem('velka-project', currentProject());
    const selectLatest = !state.openAfterSwitch;
    state.openAfterSwitch = false;
    state.projectChange = changeProject(selectLatest);
  });

  agentSelect.addEventListener('change', () => {
    leaveGhost();
    later.endDialog();
    profileStorage.setItem('velka-agent', currentAgent());
    const chat = window.VelkaChat;
    const selectLatest = !(chat && chat.pendingOpen);
    if (chat) chat.pendingOpen = false;
    state.projectChange = changeProject(selectLatest);
  });

  window.addEventListener('velka:open-chat', async (event) => {
    const detail = event.detail || {};
    if (!detail.threadId || detail.agent !== currentAgent()) return;
    if (detail.cwd && detail.cwd !== currentProject() && !(await switchFolder(detail.cwd))) return;
    if (detail.threadId === state.threadId) {
      announceOpened();
      return;
    }
    await openThread(detail.threadId);
  });

  document.addEventListener('velka:agent-setup-status', (event) => {
    const detail = event.detail || {};
    applyAvailability(detail);
    state.readinessCheck += 1;
    state.ready = { ...state.ready, ...readyFromSetup(detail) };
    readinessChanged();
  });

  document.addEventListener('velka:initialized', async () => {
    try {
      const projects = await invoke('project_list');
      const known = optionValues();
      for (const project of Array.isArray(projects) ? projects : []) {
        if (project && typeof project.path === 'string' && project.path !== '' && !known.includes(project.path)) {
          projectSelect.add(new Option(String(project.name ?? project.path), project.path));
        }
      }
      checkReadiness();
      await loadThreads(false);
      document.dispatchEvent(new Event('velka-projects-loaded'));
    } catch (error) {
      showError(error);
    }
  });

  $('newChatBtn')?.addEventListener('click', () => newChat());
  window.addEventListener('velka:open-general-chat', () => {
    openGeneralChat().catch(showError);
  });
  for (const name of ['velka:auto-run-changed', 'velka:auto-run-reset']) {
    document.addEventListener(name, (event) => {
      const detail = event.detail || {};
      if (detail.cwd === currentProject()) refreshRunMode();
    });
  }
  {
    const shell = shellApi();
    if (shell && typeof shell.listen === 'function') {
      Promise.resolve(shell.listen('velka://auto-run-reset', (event) => document.dispatchEvent(
        new CustomEvent('velka:auto-run-reset', { detail: event && event.payload })))).catch(() => {});
    }
  }
  $('chatSendBtn').addEventListener('click', () => turns.send());
  $('chatStopBtn').addEventListener('click', () => turns.stop());

  // Project creation hooks for the project wizard and the add form.

  async function createProject({ parent, name, kind = 'empty' }) {
    setStatus('Projekt wird erstellt …');
    try {
      const project = await invoke('project_create', { parent, name, kind });
      profileStorage.setItem('velka-project', project.path);
      await loadProjects(project.path);
      setStatus(`Projekt erstellt. Du kannst jetzt einen ${agentName(currentAgent())}-Chat starten.`);
      return project;
    } catch (error) {
      setStatus('Projekt konnte nicht erstellt werden.');
      throw error;
    }
  }

  async function addProject(path) {
    const project = await invoke('project_add', { path: String(path ?? '').trim() });
    profileStorage.setItem('velka-project', project.path);
    await loadProjects(project.path);
    return project;
  }

  function defaultParent() {
    const cwd = currentProject();
    if (!cwd || cwd === state.chatsPath) return '';
    return cwd.replace(/[\\/]+$/, '').replace(/[\\/][^\\/]*$/, '');
  }

  async function pickFolder(options = { directory: true, multiple: false }) {
    const dialog = shellApi() && shellApi().dialog;
    if (!dialog || typeof dialog.open !== 'function') return null;
    const chosen = await dialog.open(options);
    return typeof chosen === 'string' ? chosen : null;
  }

  const shellDialog = shellApi() && shellApi().dialog;
  const wizard = installProjectWizard({
    document,
    defaultParent,
    create: (parent, name, kind) => createProject({ parent, name, kind }),
    pickFolder: shellDialog && typeof shellDialog.open === 'function' ? pickFolder : undefined,
  });

  // The dialog's existing-folder form; a refusal stays in the dialog with the
  // path kept.
  $('projectSaveBtn').addEventListener('click', async () => {
    const failure = $('projectAddError');
    failure.hidden = true;
    try {
      await addProject($('projectPath').value);
      $('projectAddRow').hidden = true;
    } catch (error) {
      failure.textContent = errorText(error);
      failure.hidden = false;
    }
  });

  window.VelkaProjectWizard = Object.freeze({
    pickFolder,
    defaultParent,
    create: createProject,
    add: addProject,
    pathPreview: projectPathPreview,
    start: wizard.start,
    openExisting: () => {
      $('projectAddError').hidden = true;
      wizard.openExisting();
    },
  });

  // A chat the running turn has made, or named, becomes the one shown. A null
  // title only turns the new chat's title into the agent's chat title.
  function adoptChat(agent, id, cwd, title) {
    rememberFolder(agent, id, cwd);
    if (agent !== currentAgent() || cwd !== currentProject()) return;
    state.threadId = id;
    const fresh = `Neuer ${agentName(agent)}-Chat`;
    if (typeof title === 'string') setTitle(title);
    else if (title === null && $('chatTitle').textContent === fresh) setTitle(`${agentName(agent)}-Chat`);
    announceOpened();
    updateControls();
  }

  function setScene(scene) {
    state.sceneState = scene;
    if (window.Velka && typeof window.Velka.setState === 'function') window.Velka.setState(scene);
  }

  turns = installTurns({
    input,
    approvals,
    slashMenu,
    later,
    selection: () => ({ agent: currentAgent(), cwd: currentProject(), threadId: state.threadId }),
    isGeneral,
    setStatus,
    addMessage,
    addViewed,
    showError,
    updateControls,
    scrollToEnd,
    keepApprovalsLast,
    setScene,
    openThread,
    loadThreads,
    newChat,
    adoptChat,
    rememberFolder,
    newGeneralTopic,
    agentReady: (agent) => state.ready[agent] === true,
  });

  window.VelkaChat = {
    ghostView,
    pauseGhostWake: (on) => wakePauses.set('ghost', on),
    profileSwitchBlocked,
    current: () => ({ agent: currentAgent(), threadId: state.threadId, cwd: currentProject() }),
    cwdFor: (agent, id) => folders.folderFor(agent, id),
    pendingOpen: false,
    chatPath: () => state.chatsPath,
    startChat,
    showError,
    newChat,
    openGeneralChat,
    newGeneralTopic,
    send: () => turns.send(),
    addMessage,
    renderTurns,
    renderClaudeMessages,
    chatName: (agent, cwd, id, fallback) => chatName(profileStorage, agent, cwd, id, fallback),
    renameChat,
  };

  window.VelkaTaskRunner = turns.taskRunner;

  // What the MCP setup form reports: its problems as chat errors, a saved
  // server of this chat's project and agent on the status line.
  window.addEventListener('velka:mcp-error', (event) => { showError(event.detail); });
  window.addEventListener('velka:mcp-saved', (event) => {
    const saved = event.detail;
    if (saved && typeof saved === 'object' && saved.project === currentProject() && saved.agent === currentAgent()) {
      setStatus(mcpSavedText(saved.name, saved.tools));
    }
  });

  // Voice and reading aloud.

  async function selectAgent(agent, look) {
    const velka = window.Velka;
    if (look && velka && typeof velka.setTheme === 'function') velka.setTheme(look);
    if (currentAgent() !== agent) {
      agentSelect.value = agent;
      agentSelect.dispatchEvent(new Event('change', { bubbles: true }));
    }
    await state.projectChange;
  }

  const agentAvailable = (agent) => {
    const option = Array.from(agentSelect.options).find((o) => o.value === agent);
    return !!option && !option.disabled;
  };

  const voiceView = {
    input,
    selection: () => ({ agent: currentAgent(), cwd: currentProject(), threadId: state.threadId }),
    isGeneral,
    generalPath: () => state.generalPath,
    chatsPath: () => state.chatsPath,
    folders: optionValues,
    setScene,
    working: () => busyNow() || later.agentRunGoing('claude') || later.agentRunGoing('harness'),
    updateControls,
    showError,
    addMessage,
    openGeneralChat,
    send: () => turns.send(),
    newChat,
    createProject,
    selectAgent,
    agentAvailable,
    agentReady: (agent) => state.ready[agent] === true,
    newChatDisabled: () => !!$('newChatBtn')?.disabled,
    projectParentField: () => '',
    questionWaiting: () => !!approvals.querySelector('.chat-approval--question'),
    answerQuestion: later.answerQuestion,
    agentRunGoing: later.agentRunGoing,
    chatRunning: later.chatRunning,
    anyRunGoing: () => AGENTS.some((agent) => later.agentRunGoing(agent)),
    ghostActive: () => !!state.ghost,
    reloadMemory: () => panels.reloadMemory(),
  };
  voice = installVoice(voiceView, wakePauses);
  speech = installSpeech({ ...voiceView, voice: { ...voice, pauses: wakePauses } });
  voice.connectSpeech(speech);

  // The memory, key and sync panels.
  panels = installPanels({
    invoke,
    selection: () => ({ agent: currentAgent(), cwd: currentProject() }),
    generation: () => state.projectGeneration,
    showError,
    projectOptions: () => Array.from(projectSelect.options, (o) => ({ value: o.value, label: o.textContent })),
    chatsPath: () => state.chatsPath,
    generalPath: () => state.generalPath,
    composerText: () => input.value,
    setHarnessReady: (ready) => {
      state.ready = { ...state.ready, harness: ready };
      readinessChanged();
    },
    harnessRunGoing: () => later.agentRunGoing('harness'),
    reloadChats: (openNewest) => loadThreads(openNewest),
    reloadOpenChat: () => (state.threadId ? openThread(state.threadId) : Promise.resolve()),
  });
  later.loadPanels = () => panels.load();
  later.panelsSelectionChanged = () => panels.selectionChanged();

  // The knowledge view and the idle dream loop.
  if ($('learningPanel')) {
    const learning = initLearning({ invoke, projectPath: currentProject });
    later.refreshLearning = () => {
      learning.refresh();
    };
    const shell = shellApi();
    if (shell && typeof shell.listen === 'function') {
      Promise.resolve(shell.listen('velka://learning', (event) => {
        $('learningStatus').textContent = learningEventText(event && event.payload);
      })).catch(() => {});
    }
    // Idle means: the core is reachable and nothing is being sent, run,
    // recorded, captured or spoken.
    const dreamCanRun = () => inApp() && !busyNow() && !(turns && (turns.sendInProgress() || turns.scheduledGoing())) &&
      !AGENTS.some((agent) => later.agentRunGoing(agent)) && !later.voiceBusy() && !later.speaking();
    initDream({ invoke, ready: dreamCanRun, projects: optionValues, refresh: () => learning.refresh() });
  }

  state.projectChange = loadWorkspace();
  return state.projectChange;
}
