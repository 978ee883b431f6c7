// Scripts of the fake Codex app server that several page tests share.

// One thread in `project` whose turn starts and at once asks to run
// `npm test`: the approval panel shows and waits.
export function approvalTurnScript(project) {
  const note = (method, params) => ({ send: { method, params } });
  const thread = { id: 't1', cwd: project, name: null, preview: '', createdAt: 1, updatedAt: 1 };
  return {
    rules: [
      { method: 'thread/list', actions: [{ reply: { data: [], nextCursor: null } }] },
      { method: 'thread/start', actions: [{ reply: { thread } }] },
      { method: 'thread/read', actions: [{ reply: { thread: { ...thread, turns: [] } } }] },
      { method: 'thread/resume', actions: [{ reply: { thread } }] },
      { method: 'turn/start', actions: [{ reply: { turn: { id: 'turn-1' } } },
        note('turn/started', { threadId: 't1', turn: { id: 'turn-1', status: 'inProgress', items: [] } }),
        { send: { id: 900, method: 'item/commandExecution/requestApproval',
          params: { threadId: 't1', turnId: 'turn-1', itemId: 'c1', command: 'npm test' } } }] },
    ],
    unmatched: 'null',
  };
}
