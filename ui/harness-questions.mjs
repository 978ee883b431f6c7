// Answers to the harness agent's questions: the answer object sent back to
// the waiting bridge, the answer taken from a spoken transcript, and the
// answer as the chat shows it.

const trimmed = (value) => String(value ?? '').trim();

// One entry per question, by index. A value is either an object
// {selected, custom} from the question panel or a text that selects the
// option with that label or else becomes the free answer.
export function answerForQuestions(questions, values) {
  const answers = questions.map((question, index) => {
    const labels = (question.options ?? []).map((option) => option.label);
    const value = values[index];
    if (value !== null && typeof value === 'object') {
      let selected = (Array.isArray(value.selected) ? value.selected : []).filter((label) =>
        labels.includes(label),
      );
      if (!question.multiSelect) selected = selected.slice(0, 1);
      const entry = { id: question.id, selected };
      const custom = trimmed(value.custom);
      if (custom) entry.custom = custom;
      return entry;
    }
    const text = trimmed(value);
    if (labels.includes(text)) return { id: question.id, selected: [text] };
    if (text) return { id: question.id, selected: [], custom: text };
    return { id: question.id, selected: [] };
  });
  return { answers };
}

// A spoken answer applies only to a single waiting question.
export function voiceAnswerForQuestion(questions, transcript) {
  if (questions.length !== 1 || !trimmed(transcript)) return null;
  return answerForQuestions(questions, [transcript]);
}

export function answerText(answer) {
  return (answer?.answers ?? [])
    .map((entry) =>
      [(entry.selected ?? []).join(', '), trimmed(entry.custom)].filter(Boolean).join('; '),
    )
    .filter(Boolean)
    .join('\n');
}
