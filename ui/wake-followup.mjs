// Listens again after the page has spoken, but only while it still makes
// sense: ready is asked before and again after the pending pause changes of
// the wake word, which may take a while.
export async function captureFollowup({ ready, wait, capture }) {
  if (!ready()) return false;
  await wait();
  if (!ready()) return false;
  await capture();
  return true;
}
