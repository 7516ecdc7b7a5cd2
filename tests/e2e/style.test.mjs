// The page's style sheet in the real app: the `hidden` attribute beats every
// region's own display rule, the stacking order and the main dimensions hold,
// and the narrow layouts apply at the widths a page zoom gives.
//
// The narrow breakpoints cannot be reached by a smaller window (its minimum
// is 1040 x 680), only by page zoom, which WebDriver cannot set; CSS `zoom`
// does not change what media queries see, and the page's policy allows no
// frames. So the tests switch a breakpoint's own rules on in place: its
// media rules in the page's sheet are set to apply to every width.
//
// Screenshots: set VANTREL_E2E_SHOTS to a folder to get pictures of every
// main state (start, collapsed sidebar, local tab, SSH tab, file panel with transfers, the
// profile editor, settings, the generic dialog, the lock and the AI drawer)
// in English and Chinese at 1360 x 860 and 1040 x 680.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startEnv, launchApp, waitInPage, screenshot, sleep } from './harness.mjs';
import { openLocalTab, decodePNG } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const shotsDir = process.env.VANTREL_E2E_SHOTS || '';
const whyNoServer = liveServerMissing();

let env;
let app;
let d;
let sshd;
before(async () => {
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/sh' } });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  if (shotsDir && !whyNoServer) {
    sshd = new Sshd();
    await sshd.start();
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
});

// Every region that sets its own display: [name, selector, class list or
// open attribute that puts the region into the state where its own rule
// shows it ('' for none).
const regions = [
  ['tab band', '#sessionTabsBar', ''],
  ['session header', '#sessionHeader', ''],
  ['panel buttons', '#panelTabs', ''],
  ['Reconnect', '#reconnectTerminal', ''],
  ['splash', '#splash', ''],
  ['terminal area', '#terminalHosts', ''],
  ['file panel', '#sftpPanel', ''],
  ['transfer queue', '#transferQueue', ''],
  ['editor', '#sftpEditorPanel', ''],
  ['context menu', '#contextMenu', ''],
  ['AI drawer', '#aiDrawer', ''],
  ['lock overlay', '#lockOverlay', 'open'],
  ['generic dialog overlay', '#appDialogOverlay', ''],
  ['toast', '#toast', 'toast error'],
  ['test status', '#profileTestStatus', 'profile-test-status ok'],
  ['lock error', '#lockError', ''],
  ['generic dialog field', '#appDialogInput', ''],
  ['profile-editor row', '#profileForm [data-auth-field="key"]', ''],
];

// For each region in `doc`: its display without and with `hidden`, the
// element left as it was.
const displays = `const doc = document;
  return arguments[0].map(([name, selector, prep]) => {
    const el = doc.querySelector(selector);
    if (!el) return [name, 'missing', 'missing'];
    const was = { hidden: el.hidden, className: el.className, open: el.hasAttribute('open') };
    el.hidden = false;
    if (prep === 'open') el.setAttribute('open', '');
    else if (prep) el.className = prep;
    const popover = el.hasAttribute('popover') && !el.matches(':popover-open');
    if (popover) el.showPopover();
    const shown = getComputedStyle(el).display;
    el.hidden = true;
    const hidden = getComputedStyle(el).display;
    if (popover) el.hidePopover();
    el.hidden = was.hidden;
    el.className = was.className;
    if (!was.open) el.removeAttribute('open');
    return [name, shown, hidden];
  });`;

// Makes the page's media rules for `max-width: <px>` (and every wider
// breakpoint down to it) apply regardless of the window; 0 puts them back.
async function forceBreakpoint(px) {
  await d.executeScript(`const px = arguments[0];
    for (const sheet of document.styleSheets) {
      let rules;
      try { rules = sheet.cssRules; } catch { continue; }
      for (const rule of rules) {
        if (!(rule instanceof CSSMediaRule)) continue;
        if (!rule.__original) rule.__original = rule.media.mediaText;
        const m = /max-width:\\s*(\\d+)px/.exec(rule.__original);
        rule.media.mediaText = m && px && Number(m[1]) >= px ? 'all' : rule.__original;
      }
    }`, px);
  await sleep(300); // the sidebar column's change animates
}

test('the hidden attribute wins over every region\'s own display rule', async () => {
  const check = (rows, where) => {
    for (const [name, shown, hidden] of rows) {
      // A region that is not displayed even when shown would make the check empty.
      assert.notEqual(shown, 'none', `${name} shows without hidden (${where})`);
      assert.equal(hidden, 'none', `${name} is not displayed with hidden (${where})`);
    }
  };
  check(await d.executeScript(displays, regions, ''), 'wide window');
  // The narrow layout gives the AI drawer and the panes rules of their own.
  await forceBreakpoint(760);
  try {
    check(await d.executeScript(displays, regions), 'narrow');
  } finally {
    await forceBreakpoint(0);
  }
  // A terminal host shows only while it is the active one.
  const host = await d.executeScript(`const h = document.createElement('div');
    h.className = 'terminal-host';
    document.getElementById('terminalHosts').appendChild(h);
    const r = [getComputedStyle(h).display];
    h.classList.add('active'); r.push(getComputedStyle(h).display);
    h.hidden = true; r.push(getComputedStyle(h).display);
    h.remove();
    return r;`);
  assert.deepEqual(host, ['none', 'block', 'none']);
  // At start only the frame and the splash are visible.
  const shownAtStart = await d.executeScript(`return ['lockOverlay', 'appDialogOverlay', 'toast', 'aiDrawer',
    'contextMenu', 'sftpPanel', 'terminalHosts', 'sessionHeader', 'sessionTabsBar', 'splash']
    .filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none');`);
  assert.deepEqual(shownAtStart, ['splash']);
});

test('stacking order, palette and main dimensions', async () => {
  const z = await d.executeScript(`const zOf = (sel) => getComputedStyle(document.querySelector(sel)).zIndex;
    const label = document.createElement('div'); label.className = 'profile-row-label'; document.body.appendChild(label);
    const r = {
      toolbar: zOf('.toolbar'), splash: zOf('#splash'), editor: zOf('#sftpEditorPanel'),
      rowLabel: zOf('.profile-row-label'), menu: zOf('#contextMenu'), dialog: zOf('#appDialogOverlay'),
      lock: zOf('#lockOverlay'), toast: zOf('#toast'),
    };
    label.remove();
    return r;`);
  assert.deepEqual(z, { toolbar: '2', splash: '3', editor: '5', rowLabel: '20', menu: '50', dialog: '100', lock: '200', toast: '220' });

  // The toast shows above the lock overlay and above a modal dialog: both
  // sit in the top layer, where z-index alone does not reach. Hit testing
  // skips what a modal blocks, so the picture itself is read: a point inside
  // the toast's padding has the error toast's fill.
  const toastFill = async () => {
    const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const b = document.getElementById('toast').getBoundingClientRect();
        done({ x: Math.round(b.left + 4), y: Math.round(b.top + 4), ratio: devicePixelRatio });
      }));`);
    return (await decodePNG(Buffer.from(await d.takeScreenshot(), 'base64'))).at(r.x * r.ratio, r.y * r.ratio);
  };
  await d.executeScript(`lockApp(); showToast('locked', 'error');`);
  const overLock = await toastFill();
  await d.executeScript(`state.locked = false; setPageInert(false);
    const lock = document.getElementById('lockOverlay'); lock.close(); lock.hidden = true;
    document.getElementById('profileDialog').showModal(); showToast('saved', 'error');`);
  const overDialog = await toastFill();
  await d.executeScript(`document.getElementById('profileDialog').close();
    const t = document.getElementById('toast'); t.hidden = true; t.hidePopover?.();`);
  assert.deepEqual([overLock, overDialog], [[255, 241, 242], [255, 241, 242]]);

  const look = await d.executeScript(`const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const root = getComputedStyle(document.documentElement);
    return {
      scheme: root.colorScheme,
      blue: root.getPropertyValue('--color-action-blue').trim(),
      body: [cs('body').fontSize, parseFloat(cs('body').lineHeight).toFixed(1), cs('body').color],
      button: [cs('#localTerminal').borderRadius, cs('#localTerminal').borderTopColor, cs('#localTerminal').paddingTop,
        cs('#localTerminal').paddingLeft],
      primary: [cs('#newProfile').backgroundColor, cs('#newProfile').color],
      toolbarButton: [cs('#settingsButton').backgroundColor, cs('#settingsButton').minWidth, cs('#settingsButton').minHeight],
      toolbar: [cs('.toolbar').minHeight, cs('.toolbar').paddingTop, cs('.toolbar').paddingLeft],
      splashLink: [cs('#splashLink').color, cs('#splashLink').fontWeight, cs('#splashLink').textDecorationLine],
      toast: [cs('#toast').top, cs('#toast').right],
      lockBackground: cs('#lockOverlay').backgroundColor,
    };`);
  assert.deepEqual(look, {
    scheme: 'light',
    blue: '#006BFF',
    body: ['14px', '21.7', 'rgb(10, 10, 10)'],
    button: ['8px', 'rgb(212, 224, 237)', '8px', '12px'],
    primary: ['rgb(0, 107, 255)', 'rgb(255, 255, 255)'],
    toolbarButton: ['rgb(0, 107, 255)', '68px', '38px'],
    toolbar: ['62px', '10px', '20px'],
    splashLink: ['rgb(0, 107, 255)', '700', 'none'],
    toast: ['18px', '18px'],
    lockBackground: 'rgb(245, 247, 249)',
  });

  // The sidebar column at both window sizes, expanded and collapsed.
  for (const [w, h] of [[1360, 860], [1040, 680]]) {
    await d.manage().window().setRect({ width: w, height: h });
    await waitInPage(d, 'return innerWidth === arguments[0];', 5000, 'window width', w);
    const widths = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const side = () => document.getElementById('sidebar').getBoundingClientRect().width;
      const r = [side()];
      toggleSidebar();
      setTimeout(() => { r.push(side()); toggleSidebar(); setTimeout(() => done(r), 250); }, 250);`);
    assert.deepEqual(widths, [320, 64], `sidebar at ${w}x${h}`);
  }
  await d.manage().window().setRect({ width: 1360, height: 860 });
});

test('narrow layouts of the zoom breakpoints', async () => {
  const read = `const doc = document, win = window;
    const cs = (sel) => win.getComputedStyle(doc.querySelector(sel));
    doc.getElementById('aiDrawer').hidden = false;
    doc.getElementById('sftpPanel').hidden = false;
    const r = {
      sidebar: Math.round(doc.getElementById('sidebar').getBoundingClientRect().width),
      sidebarPadding: cs('.sidebar').paddingTop,
      logo: [cs('.brand-logo').width, cs('.brand-logo').height],
      toolbar: [cs('.toolbar').paddingTop, cs('.toolbar').paddingLeft, cs('.toolbar-actions').columnGap],
      panes: cs('.sftp-panes').gridTemplateColumns.split(' ').length,
      drawer: [cs('#aiDrawer').position, cs('#aiDrawer').zIndex, Math.round(doc.getElementById('aiDrawer').getBoundingClientRect().width),
        Math.round(doc.getElementById('aiDrawer').getBoundingClientRect().height)],
    };
    doc.getElementById('aiDrawer').hidden = true;
    doc.getElementById('sftpPanel').hidden = true;
    return r;`;
  await forceBreakpoint(760);
  try {
    assert.deepEqual(await d.executeScript(read), {
      sidebar: 236,
      sidebarPadding: '12px',
      logo: ['132px', '40px'],
      toolbar: ['8px', '10px', '8px'],
      panes: 1,
      drawer: ['fixed', '80', 420, 860],
    });
    await forceBreakpoint(560);
    assert.equal((await d.executeScript(read)).sidebar, 180);
    // Collapsed, the 560 rule leaves the column at its collapsed width.
    await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      toggleSidebar(); setTimeout(done, 250);`);
    assert.equal((await d.executeScript(read)).sidebar, 64);
    await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      toggleSidebar(); setTimeout(done, 250);`);
  } finally {
    await forceBreakpoint(0);
  }
});

// ---------------------------------------------------------------------------
// Screenshots

const sizes = [[1360, 860], [1040, 680]];

async function shoot(name) {
  for (const [w, h] of sizes) {
    await d.manage().window().setRect({ width: w, height: h });
    await waitInPage(d, 'return innerWidth === arguments[0];', 5000, 'window width', w);
    await sleep(300);
    for (const lang of ['en', 'zh']) {
      await d.executeScript('if (state.locale !== arguments[0]) toggleLanguage();', lang);
      await sleep(150);
      await screenshot(d, path.join(shotsDir, `${name}-${w}x${h}-${lang}.png`));
    }
  }
  await d.executeScript('if (state.locale !== "en") toggleLanguage();');
  await d.manage().window().setRect({ width: 1360, height: 860 });
}

test('screenshots of every main state', { skip: shotsDir ? false : 'set VANTREL_E2E_SHOTS' }, async () => {
  // A few profiles so the sidebar is not empty.
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => {
      for (const [name, host, priority] of [['Build server', 'build.example.net', 3], ['Database primary', 'db-01.internal', 8],
        ['Staging web', '10.20.30.40', 1]]) {
        await callBridge('CreateProfile', { name, host, port: 22, username: 'deploy', authType: 'password', priority });
      }
      await loadProfiles();
    })().then(() => done(), () => done());`);
  await shoot('start');
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1]; toggleSidebar(); setTimeout(done, 250);`);
  await shoot('collapsed-sidebar');
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1]; toggleSidebar(); setTimeout(done, 250);`);

  const local = await openLocalTab(d);
  await shoot('local-tab');

  if (!whyNoServer) {
    const created = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (async () => {
        const profile = await callBridge('CreateProfile', { name: 'Local test server', host: '127.0.0.1', port: arguments[0],
          username: arguments[1], authType: 'password', priority: 5 });
        await callBridge('StoreSecret', String(profile.id), '', { password: arguments[2] });
        await loadProfiles();
        selectProfile(state.profiles.find((p) => p.id === profile.id));
        await openTerminal('ssh');
        return { id: activeSession().id, profileID: String(profile.id) };
      })().then((r) => done(r), (e) => done({ error: errorText(e) }));`, sshd.port, TEST_USER, testUserPassword());
    assert.equal(created.error, undefined);
    await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return s && s.status === "running";', 20000,
      'SSH tab running', created.id);
    await sleep(500);
    await shoot('ssh-tab');

    await d.executeScript('document.querySelector(\'#panelTabs [data-panel="sftp"]\').click();');
    await waitInPage(d, `const s = activeSession().sftpState;
      return !s.local.loading && !s.remote.loading && s.local.currentPath !== '';`, 20000, 'both panes listed');
    // Three transfers of the tab's profile: running, done and failed.
    const feed = `const p = arguments[0];
      handleTransferProgress({ transferID: 'up-1', profileID: p, operation: 'upload', path: '/srv/releases/app-2.4.1.tar.gz',
        currentPath: '/srv/releases/app-2.4.1.tar.gz', status: 'running', done: 41943040, total: 104857600 });
      handleTransferProgress({ transferID: 'down-1', profileID: p, operation: 'download', path: '/var/log/nginx/access.log',
        currentPath: '/var/log/nginx/access.log', status: 'done', done: 5242880, total: 5242880 });
      handleTransferProgress({ transferID: 'up-2', profileID: p, operation: 'upload', path: '/etc/nginx/sites-enabled/default',
        currentPath: '/etc/nginx/sites-enabled/default', status: 'failed', done: 1024, total: 4096, error: 'permission denied' });`;
    await d.executeScript(feed, created.profileID);
    await sleep(300);
    await shoot('file-panel');
    await d.executeScript('document.querySelector(\'#panelTabs [data-panel="ssh"]\').click();');
  }
  await d.executeScript('setActiveSession(arguments[0]);', local);

  await d.executeScript('openProfileDialog(state.profiles[0]);');
  await sleep(300);
  await shoot('profile-editor');
  await d.executeScript('document.getElementById("profileDialog").close();');

  await d.executeScript('openSettingsDialog();');
  await sleep(400);
  await shoot('settings');
  await d.executeScript('document.getElementById("settingsDialog").close();');

  await d.executeScript('window.__answer = promptDialog(t("folderName"), "new-folder", { title: t("newFolder") });');
  await sleep(200);
  await shoot('generic-dialog');
  await d.executeScript('document.getElementById("appDialogCancel").click();');

  await d.executeScript('toggleAIDrawer(true);');
  await sleep(300);
  await shoot('ai-drawer');
  await d.executeScript('toggleAIDrawer(false);');

  await d.executeScript(`lockApp(); const e = document.getElementById('lockError');
    e.textContent = t('unlockFailed'); e.hidden = false; showToast(t('unlockFailed'), 'error');`);
  await sleep(200);
  await shoot('lock');
});
