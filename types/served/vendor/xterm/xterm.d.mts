// The page's import of "./vendor/xterm/xterm.mjs" (the served copy of the
// package's ES module) has the package's own typings. tsconfig.json lists
// types/served as a second root beside frontend/, so a relative import from
// the page finds this file where it looks for the served one.
export * from '@xterm/xterm';
