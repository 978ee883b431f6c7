// When the chat bubbles of the mini window are fully visible: while the user
// is active ("awake") and, for new answers, while they are fresh. Pure timing
// rules without page access; times are milliseconds.

export const FADE_DELAY_MS = 5000;
export const ANSWER_FADE_DELAY_MS = 30000;

export function createFadeClock(wakeDelay = FADE_DELAY_MS, answerDelay = ANSWER_FADE_DELAY_MS) {
  let awakeUntil = 0;
  let hold = false;
  const fresh = new Map(); // bubble id -> fresh until

  return {
    reset() {
      awakeUntil = 0;
      hold = false;
      fresh.clear();
    },
    wake(now) {
      awakeUntil = now + wakeDelay;
    },
    setHold(flag) {
      hold = !!flag;
    },
    // A new answer takes the attention: older fresh bubbles fade with the
    // wake delay, this one stays fresh for the answer delay.
    markFresh(id, now) {
      const older = now + wakeDelay;
      for (const [other, until] of fresh) {
        if (other !== id && until > older) fresh.set(other, older);
      }
      fresh.set(id, now + answerDelay);
    },
    forget(id) {
      fresh.delete(id);
    },
    isAwake(now) {
      return hold || now < awakeUntil;
    },
    isFresh(id, now) {
      return fresh.has(id) && now < fresh.get(id);
    },
    // The earliest time after `now` at which something changes, or null.
    nextChange(now) {
      let next = null;
      for (const t of [awakeUntil, ...fresh.values()]) {
        if (t > now && (next === null || t < next)) next = t;
      }
      return next;
    },
    sweep(now) {
      for (const [id, until] of fresh) {
        if (until <= now) fresh.delete(id);
      }
    },
  };
}
