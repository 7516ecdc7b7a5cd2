// Path helpers of the file panel. Local paths may use "/" or "\" and begin
// with a drive letter; remote paths use "/" and may be relative to the
// server's starting directory ("." or "~").

const DRIVE_PATTERN = /^[A-Za-z]:/;

/** @param {string} text */
export function trimTrailingSlashes(text) {
  return text.replace(/\/+$/, '');
}

/** @param {string} path */
export function parentLocalPath(path) {
  const p = trimTrailingSlashes(String(path === undefined || path === null ? '' : path).replace(/\\/g, '/'));
  if (p === '') return '/';
  const drive = DRIVE_PATTERN.test(p) ? p.slice(0, 2) : '';
  const rest = p.slice(drive.length);
  if (drive && (rest === '' || rest === '/')) return drive + '/';
  const cut = rest.lastIndexOf('/');
  // A bare relative name lies in the current directory; jumping to the root
  // from there would send Up and Rename somewhere the user never was.
  if (cut < 0) return drive ? drive + '/' : '.';
  if (cut === 0) return drive + '/';
  return drive + rest.slice(0, cut);
}

/** @param {string} path */
export function parentRemotePath(path) {
  const p = String(path === undefined || path === null ? '' : path).replace(/\/{2,}/g, '/');
  if (p === '') return '.';
  if (p === '.' || p === '~' || p === '/') return p;
  const trimmed = trimTrailingSlashes(p);
  if (trimmed === '') return '/';
  const cut = trimmed.lastIndexOf('/');
  if (cut < 0) return '.';
  if (cut === 0) return '/';
  return trimmed.slice(0, cut);
}

/**
 * @param {string} dir
 * @param {string} name
 */
export function joinLocal(dir, name) {
  const base = String(dir === undefined || dir === null ? '' : dir).replace(/[\\/]+$/, '');
  const leaf = String(name === undefined || name === null ? '' : name).replace(/^[\\/]+/, '');
  if (base === '') {
    // A directory of slashes only is the root, not "no directory".
    return String(dir || '') !== '' ? '/' + leaf : leaf;
  }
  if (/^[A-Za-z]:$/.test(base)) return base + '\\' + leaf;
  return base + '/' + leaf;
}

/**
 * @param {string} dir
 * @param {string} name
 */
export function joinRemote(dir, name) {
  const base = String(dir === undefined || dir === null ? '' : dir);
  const leaf = String(name === undefined || name === null ? '' : name).replace(/^\/+/, '');
  if (base === '' || base === '.') return leaf;
  if (base === '/') return '/' + leaf;
  if (base === '~') return '~/' + leaf;
  return trimTrailingSlashes(base) + '/' + leaf;
}

/** @param {string} path */
export function basename(path) {
  const p = trimTrailingSlashes(String(path === undefined || path === null ? '' : path).replace(/\\/g, '/'));
  const parts = p.split('/').filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : p;
}

/** @param {string} path */
export function normalizePath(path) {
  const p = trimTrailingSlashes(String(path === undefined || path === null ? '' : path).replace(/\\/g, '/'));
  return p === '' ? '/' : p;
}

/**
 * @param {FileSide} side
 * @param {string} path
 */
export function parentPath(side, path) {
  return side === 'local' ? parentLocalPath(path) : parentRemotePath(path);
}

/**
 * @param {FileSide} side
 * @param {string} dir
 * @param {string} name
 */
export function joinPath(side, dir, name) {
  return side === 'local' ? joinLocal(dir, name) : joinRemote(dir, name);
}

// A new name for an entry: one path component. A slash would place it in
// another directory, NUL cannot be stored, "." and ".." name existing
// directories. Returns the reason as a translation key, or '' when valid.
/**
 * @param {string} name
 * @returns {TextKey | ''}
 */
export function invalidEntryNameKey(name) {
  if (name === '.' || name === '..') return 'nameDotInvalid';
  if (name.includes('/') || name.includes('\0')) return 'nameCharsInvalid';
  return '';
}
