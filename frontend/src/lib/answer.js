// Whether an operation's answer says it succeeded: a map whose `success` is true. Anything else (a
// failure, no answer, an answer of another shape) is not a success.
export function succeeded(res) {
  return res != null && typeof res === 'object' && res.success === true;
}
