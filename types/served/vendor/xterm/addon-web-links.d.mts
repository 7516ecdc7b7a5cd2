// The page's import of "./vendor/xterm/addon-web-links.mjs" (the served copy of the
// package's ES module) has the package's own typings.
export * from '@xterm/addon-web-links';
