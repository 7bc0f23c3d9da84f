// Scripts the app sends (trusted: they come from the app's own Python code).

// Runs `code` as an expression (or, when it is not one, as a function body)
// with the names of `scope` bound and `self` as this.
export function runScript(code, scope, self) {
  const names = Object.keys(scope);
  const values = names.map((n) => scope[n]);
  let fn;
  try {
    fn = new Function(...names, 'return (' + code + '\n);');
  } catch (e) {
    fn = new Function(...names, code);
  }
  return fn.apply(self, values);
}
