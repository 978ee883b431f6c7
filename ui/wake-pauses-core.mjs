// The reasons the page keeps the wake word paused for ("tts", "manual",
// "ghost"). Every change sends the pause state to the core — paused while any
// reason is set — one after another in the order of the changes, so that a
// late answer never undoes a newer change.
export function createWakePauses(sendPaused) {
  const reasons = new Set();
  let last = Promise.resolve();
  return {
    // Sets or clears one reason; answers the promise of its command.
    set(reason, on) {
      if (on) reasons.add(reason);
      else reasons.delete(reason);
      const paused = reasons.size > 0;
      const change = last.catch(() => {}).then(() => sendPaused(paused));
      last = change;
      return change;
    },
    // Settles once every change so far has been answered, failed or not.
    settled() {
      return last.catch(() => {});
    },
  };
}
