// What a finished transcript means for the chat it was recorded for: a
// request for the agent (sent at once when auto-send is on) or, after
// "Merke dir", a fact to remember for this project or for all projects.

const MEMORY = /^merke dir(?:\s+bitte)?(?:\s+für\s+(alle\s+projekte|dieses\s+projekt))?\s*[:,]?\s*([\s\S]*)$/i;

// binding: { project, thread } at the start of the recording and now.
export function voiceAction(transcript, captured, current, autoSend) {
  if (captured?.project !== current?.project || captured?.thread !== current?.thread) {
    throw new Error('Projekt oder Chat hat sich während der Aufnahme geändert.');
  }
  const text = String(transcript ?? '').trim();
  if (!text) throw new Error('Es wurde kein Text erkannt.');
  const memory = MEMORY.exec(text);
  if (memory) {
    const rest = memory[2].trim();
    if (!rest) throw new Error('Die Erinnerung ist leer. Bitte sprich nach „Merke dir“ den Inhalt.');
    const personal = /^alle\s+projekte$/i.test(memory[1] ?? '');
    return { text: rest, send: false, memoryScope: personal ? 'personal' : 'project' };
  }
  return { text, send: Boolean(autoSend) };
}
