// Spoken commands the page carries out itself (cancel, switch agent, new chat,
// new project and its name) and whether an agent's answer asks the user
// something, so that the page listens for the reply after reading it aloud.

const WAKE_PHRASE = /^hey[\s,.;:!-]+velka[\s,.;:!-]*/i;
const CANCEL = /^(?:abbrechen|vergiss es|doch nicht)$/i;
const SWITCH = /^(?:wechsel|wechsle|schalte|geh)(?:\s+bitte)?\s+(?:zu|auf|nach)\s+(claude|velka|codex|chatgpt|o\s*r\s*x|qwen)(?:\s+wechseln)?$/i;
const NEW_CHAT = /^(?:(?:starte|öffne|erzeuge|erstelle)(?:\s+bitte)?\s+)?(?:einen\s+)?neuen\s+chat(?:\s+starten)?$/i;
const NEW_PROJECT = /^(?:erstelle|erzeuge|lege)(?:\s+bitte)?(?:\s+(?:ein\s+neues|einen\s+neuen|ein|neues))?\s+projekt(?:\s+(?:namens|mit\s+dem\s+namen)\s+(.+))?$/i;
const NAME_FRAME = /^(?:es|das\s+projekt)\s+soll\s+(.+?)\s+(?:heißen|heissen)$/i;
const NAME_LEAD = /^(?:es|das\s+projekt)(?:\s+soll)?\s+(?:heißen|heisst|heißt)(?:\s+|$)/i;
const NAME_WORDS = /^(?:der\s+name\s+ist|nenne\s+es|nenn\s+es)(?:\s+|$)/i;

export const AGENT_NAMES = { codex: 'Velka', claude: 'Claude', harness: 'ORX' };

function agentOf(word) {
  const w = word.toLowerCase();
  if (w === 'claude') return 'claude';
  if (w === 'velka' || w === 'codex' || w === 'chatgpt') return 'codex';
  return 'harness';
}

function projectName(text) {
  const framed = NAME_FRAME.exec(text);
  const name = framed ? framed[1] : text;
  return name.trim().replace(NAME_LEAD, '').trim().replace(NAME_WORDS, '').trim();
}

export function parseVoiceCommand(transcript, { awaitingProjectName = false } = {}) {
  const spoken = String(transcript ?? '').trim().replace(WAKE_PHRASE, '').trim();
  if (!spoken) return null;
  const text = spoken.replace(/[.!?]+$/, '').trim();
  if (CANCEL.test(text)) return awaitingProjectName ? { kind: 'cancel' } : null;
  const switched = SWITCH.exec(text);
  if (switched) return { kind: 'switch', agent: agentOf(switched[1]) };
  if (NEW_CHAT.test(text)) return { kind: 'new-chat' };
  const project = NEW_PROJECT.exec(text);
  if (project) return { kind: 'new-project', name: project[1]?.trim() || null };
  if (awaitingProjectName) return { kind: 'project-name', name: projectName(text) };
  return null;
}

export function asksForReply(answer) {
  const text = String(answer ?? '').replace(/```[\s\S]*?```/g, '').replace(/`[^`]*`/g, '').trim();
  const last = text.lastIndexOf('?');
  return last >= 0 && text.length - last - 1 < 120;
}
