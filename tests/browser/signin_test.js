// Sign-in to the dashboard in a real browser (Debian's chromium, headless,
// puppeteer-core). A users file made with "tktest-server user add"; then
//   - without a session no page, API call or live feed answers (pages lead
//     to the sign-in page, API calls get 401), also from an address of this
//     machine other than loopback,
//   - a wrong password is refused, and a burst of them holds every sign-in
//     from the address back (429, even with the right password) for a while,
//   - the right one sets a session cookie that is HttpOnly, Secure and
//     SameSite=Strict and leads to the page asked for,
//   - the dashboard refuses to listen beyond loopback without HTTPS and
//     users unless --http-insecure says so.
//
// node signin_test.js --server PATH/tktest-server --out DIR
'use strict';
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const serverPath = argument('--server');
const outDir = argument('--out', path.join(os.tmpdir(), 'tktest-browser'));
const chromiumPath = argument('--chromium', process.env.TKTEST_CHROMIUM || '/usr/bin/chromium');
fs.mkdirSync(outDir, { recursive: true });

let failures = 0;
function check(condition, message) {
  if (condition) return;
  failures += 1;
  console.error(`FAIL: ${message}`);
}

const children = [];
function serve(args) {
  const child = spawn(serverPath, ['serve', ...args], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  children.push(child);
  let output = '', errors = '';
  child.stderr.on('data', (d) => { errors += d.toString(); });
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ child, output, errors, started: false }), 20000);
    child.on('exit', (code) => { clearTimeout(timer); resolve({ child, code, output, errors, started: false }); });
    child.stdout.on('data', (d) => {
      output += d.toString();
      const http = /dashboard on (https?:\/\/[\d.]+:(\d+))\//.exec(output);
      if (http) {
        clearTimeout(timer);
        resolve({ child, base: http[1], port: Number(http[2]), started: true });
      }
    });
  });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tksignin-'));
  const users = path.join(dir, 'users');
  const password = 'correct horse battery';
  const added = spawnSync(serverPath, ['user', 'add', 'alice', '--users', users], { input: `${password}\n`, encoding: 'utf8' });
  check(added.status === 0, `user add: ${added.stderr}`);
  const line = fs.readFileSync(users, 'utf8');
  check(/^alice:\$argon2id\$/.test(line) && !line.includes(password), `users file: ${line}`);
  check((fs.statSync(users).mode & 0o077) === 0, 'the users file is readable by others');

  // Beyond loopback: refused without HTTPS and users, served with --http-insecure.
  const refused = await serve(['--listen', '127.0.0.1:0', '--http', '0.0.0.0:0', '--db', path.join(dir, 'a.db'), '--users', users]);
  check(!refused.started && refused.code === 2 && /--http-insecure/.test(refused.errors),
    `dashboard on 0.0.0.0 without HTTPS: ${refused.code} ${refused.errors}`);
  const server = await serve(['--listen', '127.0.0.1:0', '--http', '0.0.0.0:0', '--http-insecure', '--db',
    path.join(dir, 'b.db'), '--users', users]);
  check(server.started, `dashboard with --http-insecure did not start: ${server.errors}`);
  const base = `http://127.0.0.1:${server.port}`;
  let browser;
  try {
    // Without a session: every page and API call, from loopback and from
    // another address of this machine.
    const others = Object.values(os.networkInterfaces()).flat()
      .filter((a) => a.family === 'IPv4' && !a.internal).map((a) => `http://${a.address}:${server.port}`);
    if (others.length === 0) console.log('no address besides loopback here: checked from loopback only');
    const urls = ['/', '/failures', '/calibration', '/alarms', '/devices/470010002', '/runs/1',
      '/devices/470010002/certificates/1', '/api/runs', '/api/alarms', '/api/calibration', '/api/devices/470010002',
      '/api/events'];
    for (const origin of [base, ...others.slice(0, 1)]) {
      for (const url of urls) {
        const reply = await fetch(origin + url, { redirect: 'manual' });
        const body = await reply.text();
        if (url.startsWith('/api/')) check(reply.status === 401, `${origin}${url} without a session: ${reply.status}`);
        else check(reply.status === 303 && reply.headers.get('location').startsWith('/signin'),
          `${origin}${url} without a session: ${reply.status} ${reply.headers.get('location')}`);
        check(!body.includes('470010002') || url.includes('470010002') === false, `${url} leaked data`);
      }
    }

    browser = await puppeteer.launch({ executablePath: chromiumPath, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions'] });
    const page = await browser.newPage();
    await page.setViewport({ width: 1366, height: 768 });
    await page.goto(`${base}/alarms`, { waitUntil: 'load' });
    check(new URL(page.url()).pathname === '/signin', `a page without a session led to ${page.url()}`);
    async function signIn(name, secret) {
      await page.type('input[name=name]', name);
      await page.type('input[name=password]', secret);
      const [response] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      return response;
    }
    let response = await signIn('alice', 'wrong password');
    check(response.status() === 401 && (await page.$eval('#signin-error', (e) => e.textContent)).includes('Wrong'),
      `wrong password: ${response.status()}`);
    check((await page.cookies()).length === 0, 'a refused sign-in set a cookie');
    response = await signIn('nobody', password);
    check(response.status() === 401, `unknown user: ${response.status()}`);
    await page.screenshot({ path: path.join(outDir, 'signin-refused.png') });

    // A burst of wrong passwords from one address goes no faster than the
    // station logins' throttle (10 at once, then one per 100 ms): refused
    // (401), or held back without a look at the password (429). While held
    // back, even the right password waits.
    const burst = await page.evaluate(async () => {
      const started = performance.now();
      const one = () => fetch('/signin', { method: 'POST', body: 'name=alice&password=guess',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, redirect: 'manual' })
        .then((r) => ({ status: r.status, retry: r.headers.get('retry-after'), at: performance.now() - started }));
      return Promise.all(Array.from({ length: 40 }, one));
    });
    const statuses = burst.map((b) => b.status);
    check(statuses.every((s) => s === 401 || s === 429), `burst of wrong passwords: ${statuses}`);
    const refusedAt = burst.filter((b) => b.status === 401).map((b) => b.at).sort((x, y) => x - y);
    const spread = refusedAt[refusedAt.length - 1] - refusedAt[0];
    check(spread >= (refusedAt.length - 11) * 100 - 50,
      `${refusedAt.length} wrong passwords answered within ${spread.toFixed(0)} ms: faster than 10 a second`);
    check(burst.filter((b) => b.status === 429).every((b) => Number(b.retry) >= 1), 'a held answer without Retry-After');
    console.log(`burst of 40 wrong passwords: ${refusedAt.length} refused over ${spread.toFixed(0)} ms, ` +
      `${statuses.filter((s) => s === 429).length} held back`);
    if (statuses.includes(429)) {
      response = await signIn('alice', password);
      if (response.status() === 429) {
        check((await page.cookies()).length === 0, 'a held sign-in set a cookie');
        await new Promise((resolve) => setTimeout(resolve, Number(response.headers()['retry-after']) * 1000 + 200));
      } else {
        await page.goto(`${base}/signout`, { waitUntil: 'load' }).catch(() => {});
      }
    }
    await page.goto(`${base}/alarms`, { waitUntil: 'load' });

    response = await signIn('alice', password);
    check(new URL(page.url()).pathname === '/alarms' && response.status() === 200,
      `signed in: ${page.url()} ${response.status()}`);
    const cookies = await page.cookies();
    const session = cookies.find((c) => c.name === 'tktest_session');
    check(session && session.httpOnly && session.secure && session.sameSite === 'Strict' && session.path === '/',
      `session cookie: ${JSON.stringify(session)}`);
    check(await page.evaluate(() => document.cookie) === '', 'the session cookie is visible to scripts');
    const api = await page.evaluate(() => fetch('/api/alarms').then((r) => r.status));
    check(api === 200, `API with a session: ${api}`);
    await page.goto(`${base}/`, { waitUntil: 'load' });
    const live = await page.waitForFunction(() => document.getElementById('live-state').textContent === 'live',
      { timeout: 5000 }).then(() => true, () => false);
    check(live, 'the live feed did not connect with a session');
    await page.screenshot({ path: path.join(outDir, 'signin-overview.png') });
    // Signed out: the session is gone on the server too.
    const stale = session ? session.value : '';
    await page.evaluate(() => fetch('/signout', { method: 'POST' }));
    const after = await fetch(`${base}/api/runs`, { headers: { Cookie: `tktest_session=${stale}` } });
    check(after.status === 401, `API with a signed-out session: ${after.status}`);
  } finally {
    if (browser) await browser.close();
    for (const child of children) try { process.kill(-child.pid, 'SIGTERM'); } catch (e) { /* gone */ }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failures) {
    console.error(`${failures} check(s) failed`);
    process.exit(1);
  }
  console.log('all checks passed');
}

main().catch((error) => {
  console.error(error);
  for (const child of children) try { process.kill(-child.pid, 'SIGTERM'); } catch (e) { /* gone */ }
  process.exit(1);
});
