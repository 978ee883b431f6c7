// Answers, on a page's command channel, for the agent commands whose real
// answer depends on the machine (which agent programs are installed and
// logged in, a key in the keyring) or on outside programs (the Claude and
// harness chat lists): every agent is installed, logged in and has a key, and
// has no chats. Tests of the main page use them so that its chat workspace
// starts the same on every machine, CI's included, where no agent is installed.
export function pendingAgentAnswers() {
  return {
    agent_availability: () => ({ codex: true, claude: true }),
    agent_setup_status: () => ({ codex: { installed: true, logged_in: true }, claude: { installed: true, logged_in: true } }),
    harness_api_key_status: () => true,
    claude_thread_list: () => ({ sessions: [] }),
    claude_thread_read: () => ({ messages: [] }),
    harness_thread_list: () => ({ data: [] }),
    harness_thread_read: () => ({ messages: [], thread: { name: null, provider: null, model: null } }),
  };
}

export const commandOf = (request) => decodeURIComponent(request.headers()['x-velka-cmd'] || '');

// A command's arguments; a body that is no JSON (the raw-body calls) gives
// `fallback`.
export function argsOf(request, fallback = null) {
  try {
    return JSON.parse(request.postData() || '{}');
  } catch (_) {
    return fallback;
  }
}

// Fulfils the request from `answers` (a value, or { error } for a failure)
// and says whether it did.
export async function answerFrom(answers, route, args) {
  const answer = answers[commandOf(route.request())];
  if (!answer) return false;
  const value = answer(args);
  if (value && value.error) {
    await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'error' }, body: value.error });
  } else {
    await route.fulfill({ status: 200, headers: { 'X-Velka-Reply': 'json' }, body: JSON.stringify(value) });
  }
  return true;
}
