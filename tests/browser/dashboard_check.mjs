// Drives a real headless chromium through the dashboard over the DevTools protocol (on a pipe,
// so no debugging port is opened): load, refuse a wrong key, sign in, open a session, see its
// events and a coloured diff, no console errors, no request to anything but this machine.
// No dependencies beyond Node itself.
//   node dashboard_check.mjs CHROMIUM URL VIEWER_KEY SCREENSHOT [--hostile]
// Exits 0 when every check passed; prints what failed otherwise.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [chromium, baseUrl, viewerKey, screenshot, ...flags] = process.argv.slice(2);
const hostile = flags.includes('--hostile');
const TIMEOUT_MS = 20000;

const profile = mkdtempSync(join(tmpdir(), 'qt-chromium-'));
const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--disable-extensions', '--disable-domain-reliability',
  '--no-default-browser-check', '--metrics-recording-only', '--hide-scrollbars',
  '--window-size=1280,1700', `--user-data-dir=${profile}`, '--remote-debugging-pipe',
  'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
let browserLog = '';
// Chromium complains about the missing system bus on every start; that is noise here.
browser.stderr.on('data', (d) => {
  const kept = String(d).split('\n').filter((l) => l && !l.includes('dbus')).join('\n');
  if (kept) browserLog = (browserLog + kept + '\n').slice(-4000);
});

// DevTools messages on the pipe are JSON texts ended by a NUL byte.
let nextId = 1;
const waiting = new Map();
const listeners = [];
let buffered = Buffer.alloc(0);
browser.stdio[4].on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
    const msg = JSON.parse(buffered.subarray(0, end).toString('utf8'));
    buffered = buffered.subarray(end + 1);
    if (msg.id && waiting.has(msg.id)) {
      const { resolve, reject } = waiting.get(msg.id);
      waiting.delete(msg.id);
      if (msg.error) reject(new Error(JSON.stringify(msg.error)));
      else resolve(msg.result);
    } else if (msg.method) {
      for (const l of listeners) l(msg);
    }
  }
});

function send(method, params = {}, sessionId) {
  const id = nextId++;
  const msg = { id, method, params };
  if (sessionId) msg.sessionId = sessionId;
  browser.stdio[3].write(JSON.stringify(msg) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const { targetInfos } = await send('Target.getTargets');
  const page = targetInfos.find((t) => t.type === 'page');
  const { sessionId } = await send('Target.attachToTarget', { targetId: page.targetId, flatten: true });
  const cmd = (method, params) => send(method, params, sessionId);

  const consoleErrors = [];
  const requests = [];
  listeners.push((m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === 'Runtime.exceptionThrown') consoleErrors.push(m.params.exceptionDetails.text + ' ' + (m.params.exceptionDetails.exception?.description || ''));
    if (m.method === 'Runtime.consoleAPICalled' && ['error', 'warning', 'assert'].includes(m.params.type)) {
      consoleErrors.push('console.' + m.params.type + ': ' + m.params.args.map((a) => a.value ?? a.description).join(' '));
    }
    if (m.method === 'Log.entryAdded' && ['error', 'warning'].includes(m.params.entry.level)) {
      consoleErrors.push('log: ' + m.params.entry.text + ' ' + (m.params.entry.url || ''));
    }
    if (m.method === 'Network.requestWillBeSent') requests.push(m.params.request.url);
  });
  for (const domain of ['Runtime', 'Log', 'Network', 'Page']) await cmd(domain + '.enable');
  await cmd('Emulation.setDeviceMetricsOverride', { width: 1280, height: 1700, deviceScaleFactor: 1, mobile: false });

  const evaluate = async (expression) => {
    const r = await cmd('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error('evaluate failed: ' + expression);
    return r.result.value;
  };
  const waitFor = async (expression, what) => {
    const deadline = Date.now() + TIMEOUT_MS;
    while (Date.now() < deadline) {
      if (await evaluate(expression).catch(() => false)) return true;
      await sleep(100);
    }
    failures.push('timed out waiting for ' + what);
    return false;
  };
  const type = async (selector, text) => {
    await evaluate(`document.querySelector(${JSON.stringify(selector)}).focus()`);
    await cmd('Input.insertText', { text });
  };
  const click = (selector) => evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`);

  await cmd('Page.navigate', { url: baseUrl + '/dashboard/' });
  if (!await waitFor(`!document.getElementById('signin').hidden`, 'the sign-in form')) return;

  // A wrong key (here: not a viewer key) is refused and nothing is shown.
  await type('#key', 'not-the-viewer-key');
  await click('#signin-form button[type=submit]');
  await waitFor(`document.getElementById('signin-error').textContent.includes('does not open')`, 'the refusal of a wrong key');
  check(await evaluate(`document.getElementById('nav').hidden`), 'the navigation shows after a refused key');

  // The refusal itself is the one error the browser may log (the API's 401).
  const refusalLogged = consoleErrors.splice(0).every((e) => e.includes('401'));
  check(refusalLogged, 'only the refused request was logged while signing in with a wrong key');

  await type('#key', viewerKey);
  await click('#signin-form button[type=submit]');
  if (!await waitFor(`document.querySelectorAll('#sessions tr.session-row').length > 0`, 'the sessions list')) return;
  check(await evaluate(`sessionStorage.getItem('quorlin-viewer-key') === ${JSON.stringify(viewerKey)}`), 'the key is kept for the tab');
  check(await evaluate(`document.cookie === ''`), 'no cookie is set');

  // Open the session of the agent's work (the one with file changes).
  await evaluate(`[...document.querySelectorAll('#sessions tr.session-row')]
    .find((r) => Number(r.children[8].textContent) > 0).querySelector('a').click()`);
  if (!await waitFor(`document.querySelectorAll('#timeline .event').length >= 5`, 'the session timeline')) return;
  const seen = await evaluate(`({
    kinds: [...new Set([...document.querySelectorAll('#timeline .event .kind')].map((k) => k.textContent))],
    added: document.querySelectorAll('#timeline .diff .dl.add').length,
    removed: document.querySelectorAll('#timeline .diff .dl.del').length,
    addColour: getComputedStyle(document.querySelector('#timeline .diff .dl.add')).backgroundColor,
    delColour: getComputedStyle(document.querySelector('#timeline .diff .dl.del')).backgroundColor,
    redacted: document.querySelectorAll('#timeline mark.redacted').length,
    exits: [...document.querySelectorAll('#timeline .exit')].map((e) => e.textContent),
    text: document.getElementById('timeline').textContent,
    images: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('script').length,
  })`);
  for (const kind of ['prompt', 'ai_response', 'command', 'file_diff']) {
    check(seen.kinds.includes(kind), 'the timeline shows a ' + kind + ' (saw ' + seen.kinds.join(',') + ')');
  }
  check(seen.added > 0 && seen.removed > 0, 'the diff shows added and removed lines');
  check(seen.addColour !== seen.delColour && seen.addColour !== 'rgba(0, 0, 0, 0)', 'added and removed lines are coloured apart');
  check(seen.redacted > 0, 'a redaction marker is shown as such');
  check(seen.exits.some((e) => e !== 'exit 0'), 'a failed command shows its exit code');
  if (hostile) {
    check(seen.text.includes('<script>window.pwned=1</script>'), 'hostile prompt text is shown as text');
    check(seen.text.includes('"><img src=x onerror=alert(3)>'), 'a hostile path is shown as text');
    check(seen.images === 0, 'no image element came from event data');
    check(seen.scripts === 1, 'no script element came from event data');
    check(await evaluate(`typeof window.pwned === 'undefined'`), 'no script from event data ran');
  }

  await evaluate(`window.scrollTo(0, 0)`);
  await sleep(200);
  const shot = await cmd('Page.captureScreenshot', { format: 'png', captureBeyondViewport: false });
  writeFileSync(screenshot, Buffer.from(shot.data, 'base64'));

  // The other views load without errors too.
  for (const view of ['team', 'chain', 'events']) {
    await evaluate(`location.hash = '#/${view}'`);
    await waitFor(`document.getElementById('view').dataset.ready === '${view}'`, 'the ' + view + ' view');
    if (view === 'team') check(await evaluate(`document.querySelectorAll('svg.chart rect').length > 0`), 'the team charts are drawn');
    if (view === 'chain') check(await evaluate(`document.querySelectorAll('#chain tbody tr').length > 0`), 'chain integrity per device is listed');
  }
  check(consoleErrors.length === 0, 'no console errors: ' + consoleErrors.join(' | '));
  // data: URLs are the browser's own inline images (the date pickers' icons), not requests.
  const fetched = requests.filter((u) => !u.startsWith('data:'));
  const outside = fetched.filter((u) => !u.startsWith(baseUrl + '/') && !u.startsWith('about:'));
  check(outside.length === 0, 'no request leaves the machine: ' + outside.join(' '));
  check(fetched.length > 0 && fetched.every((u) => !u.includes(viewerKey)), 'the key never travels in a URL');
  console.log(JSON.stringify({ requests: requests.length, kinds: seen.kinds }));
}

const timer = setTimeout(() => { failures.push('the check took too long'); finish(); }, 60000);
let finished = false;
async function finish() {
  if (finished) return;
  finished = true;
  clearTimeout(timer);
  // A closed browser ends its helper processes too; a killed one may leave them writing into
  // the profile for a moment.
  const exited = new Promise((r) => (browser.exitCode !== null ? r() : browser.once('exit', r)));
  send('Browser.close').catch(() => {});
  await Promise.race([exited, sleep(5000)]);
  if (browser.exitCode === null) browser.kill('SIGKILL');
  try {
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (e) {
    console.error('could not remove ' + profile + ': ' + e.message);
  }
  if (failures.length) {
    console.error('dashboard check failed:\n  ' + failures.join('\n  '));
    if (browserLog) console.error('chromium said:\n' + browserLog);
  }
  process.exit(failures.length ? 1 : 0);
}
browser.on('error', (e) => { failures.push('cannot start chromium: ' + e.message); finish(); });
main().catch((e) => failures.push(String(e.stack || e))).finally(finish);
