// The page's import of "./vendor/xterm/addon-unicode11.mjs" (the served copy of the
// package's ES module) has the package's own typings.
export * from '@xterm/addon-unicode11';
