import { useCallback, useState } from 'react';

// The field a form refused, with the text that says why: `errors` maps the field's name to that
// text (at most one field at a time, as a form stops at its first fault). `refuse(name, text)` marks
// a field, `accept(name)` forgets it (its value changed), `reset()` forgets all.
export function useFieldErrors() {
  const [errors, setErrors] = useState({});
  const refuse = useCallback((name, text) => setErrors({ [name]: text }), []);
  const accept = useCallback((name) => setErrors((e) => (name in e ? {} : e)), []);
  const reset = useCallback(() => setErrors((e) => (Object.keys(e).length ? {} : e)), []);
  return { errors, refuse, accept, reset };
}
