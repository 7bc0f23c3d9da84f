// Scripts the app sends (trusted: they come from the app's own Python code).

// Compiled scripts by their names and text: a table runs its row-class
// script once for every row it draws.
const compiled = new Map();
const COMPILED_KEPT = 512;

function compile(names, code) {
  const key = names.join(',') + '\u0000' + code;
  let fn = compiled.get(key);
  if (fn) return fn;
  try {
    fn = new Function(...names, 'return (' + code + '\n);');
  } catch (e) {
    fn = new Function(...names, code);
  }
  if (compiled.size >= COMPILED_KEPT) compiled.clear();
  compiled.set(key, fn);
  return fn;
}

// Runs `code` as an expression (or, when it is not one, as a function body)
// with the names of `scope` bound and `self` as this.
export function runScript(code, scope, self) {
  const names = Object.keys(scope);
  return compile(names, String(code)).apply(self, names.map((n) => scope[n]));
}
