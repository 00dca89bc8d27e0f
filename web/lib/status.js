// The header's status pill: views say how they are doing with
// setStatus(text, kind), kind "ok" or "bad" (anything else is neutral).
import { useEffect, useState } from 'preact/hooks';

let current = { text: '', kind: '' };
const listeners = new Set();

export function setStatus(text, kind = '') {
  current = { text: text || '', kind: kind || '' };
  for (const fn of listeners) fn(current);
}

export function useStatus() {
  const [s, set] = useState(current);
  useEffect(() => {
    listeners.add(set);
    set(current);
    return () => listeners.delete(set);
  }, []);
  return s;
}
