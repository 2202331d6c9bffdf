// The dashboard in a real browser: Debian's chromium, headless, driven by
// puppeteer-core. Starts tktest-server with its pages on a new store, sends a
// small history of known composition over the station protocol, then loads
// every page at 1366x768 and checks that
//   - the numbers shown are the API's,
//   - a run sent while the overview is open appears there without a reload,
//     within 2 s of its "test" line,
//   - every text of every chart lies inside its chart, at 1366x768 and at
//     390 px wide, and the control limits a person reads on a run chart are
//     the API's,
//   - device texts holding markup, quotes and "&" are shown literally and
//     never run,
// saving a screenshot of each page in the output folder.
//
// node dashboard_test.js --server PATH/tktest-server --out DIR
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.error('puppeteer-core is missing: run scripts/setup-deps.sh (npm ci in tests/browser)');
  process.exit(1);
}

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const serverPath = argument('--server');
const outDir = argument('--out', path.join(os.tmpdir(), 'tktest-browser'));
const chromiumPath = argument('--chromium', process.env.TKTEST_CHROMIUM || '/usr/bin/chromium');
if (!serverPath) {
  console.error('usage: node dashboard_test.js --server PATH/tktest-server [--out DIR] [--chromium PATH]');
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });

// Device texts that must stay text.
const HOSTILE = {
  script: '<script>window.__xss = "script"</script>',
  img: '<img src=x onerror="window.__xss = \'img\'">',
  quotes: 'He said "12 V" & \'bye\' <b>bold</b>',
};

// Two stations log in; the second is given to the server on its command line.
const STATIONS = [
  { id: '00001702', password: '3C61E92F' },
  { id: '00001703', password: '0BADCAFE' },
];

const STEPS = ['Open Tavrick', 'Serial Number', 'DAC Test', 'Calibrate', 'Test AIn Accuracy', 'Temperature Sensor',
  'TKtestQ5 Version', 'Report Test Results'];
// Details of passing rows a certificate quotes.
const DETAILS = {
  'Calibrate': 'Cal Passed',
  'Test AIn Accuracy': 'Max error 0.0041 % of range',
  'Temperature Sensor': 'Internal 301.4 K, external 299.9 K',
  'TKtestQ5 Version': 'TKtestQ5 1.20, TKM 1.0100',
};

// A station sends the rows that ran up to the failing one (skipped rows
// have no result line).
function resultLine(serial, failAt, level, details) {
  const texts = [];
  for (let i = 0; i < STEPS.length && (failAt < 0 || i <= failAt); ++i)
    texts.push(i === failAt ? `${STEPS[i]} : ${level} : ${details}` : `${STEPS[i]} : Passed : ${DETAILS[STEPS[i]] || `ok ${i}`}`);
  return `test 0x${serial.toString(16).padStart(16, '0')} {${texts.join(';')}}`;
}

// A station's record of a run that ended at `end` (a Date), holding its
// unacknowledged "test" line: stored as run at that time, however late.
function lateRecord(id, station, line, end) {
  const start = new Date(end.getTime() - 90000);
  return JSON.stringify({ recordFormat: 1, runId: id, stationId: station, start: start.toISOString(), end: end.toISOString(),
    requests: [{ request: 'test', line: `${line}\r\n`, acknowledged: false }] });
}

function calLine(serial, dacOffset, meterName) {
  // HS 10.0V NSlope is negative and small: its limit labels are the longest.
  const points = [`DAC0 Offset:${dacOffset.toFixed(9)}`, `DAC1 Slope:${(13200 + dacOffset).toFixed(9)}`,
    `HS 10.0V NSlope:${(-0.0003158058 + dacOffset * 1e-7).toFixed(9)}`,
    `Meter Name: ${meterName}`, 'Meter Serial: MY41012345'];
  return `cal 0x${serial.toString(16).padStart(16, '0')} {${points.join(';')}}`;
}

// One station's connection: login, then one line at a time, each answered.
class Station {
  constructor(port, station) {
    this.port = port;
    this.station = station;
    this.buffer = '';
    this.waiters = [];
  }
  async open() {
    this.socket = net.connect(this.port, '127.0.0.1');
    this.socket.setEncoding('latin1');
    this.socket.on('data', (chunk) => {
      this.buffer += chunk;
      let end;
      while ((end = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, end).replace(/\r$/, '');
        this.buffer = this.buffer.slice(end + 1);
        const waiter = this.waiters.shift();
        if (waiter) waiter(line);
      }
    });
    await new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
    const reply = await this.send(`ID TKTestQ5 0.65 TKTJ:${this.station.id} PW:${this.station.password}`);
    if (reply !== '200') throw new Error(`login refused: ${reply}`);
  }
  send(line) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no reply to ${line.slice(0, 40)}`)), 10000);
      this.waiters.push((reply) => { clearTimeout(timer); resolve(reply); });
      this.socket.write(Buffer.from(line + '\r\n', 'latin1'));
    });
  }
  // A run record delivered after its run ("record ID LENGTH", then its bytes).
  async deliver(id, record) {
    const bytes = Buffer.from(record, 'latin1');
    const first = await this.send(`record ${id} ${bytes.length}`);
    if (first !== '200') throw new Error(`record ${id} refused: ${first}`);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no reply to record ${id}`)), 10000);
      this.waiters.push((reply) => { clearTimeout(timer); resolve(reply); });
      this.socket.write(bytes);
    });
  }
  async expectOk(line) {
    const reply = await this.send(line);
    if (!reply.startsWith('200')) throw new Error(`server answered ${reply} to ${line.slice(0, 60)}`);
    return reply;
  }
  close() { this.socket.end(); }
}

let failures = 0;
function check(condition, message) {
  if (condition) return;
  failures += 1;
  console.error(`FAIL: ${message}`);
}

function startServer(db) {
  const args = ['serve', '--listen', '127.0.0.1:0', '--http', '127.0.0.1:0', '--db', db,
    '--station', `${STATIONS[0].id}:${STATIONS[0].password}`, '--station', `${STATIONS[1].id}:${STATIONS[1].password}`];
  const child = spawn(serverPath, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  child.stderr.on('data', (d) => process.stderr.write(d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${output}`)), 20000);
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${output}`)));
    child.stdout.on('data', (d) => {
      output += d.toString();
      const protocol = /listening on [\d.]+:(\d+)/.exec(output);
      const http = /dashboard on (http:\/\/[\d.]+:\d+)\//.exec(output);
      if (protocol && http) {
        clearTimeout(timer);
        resolve({ child, port: Number(protocol[1]), base: http[1] });
      }
    });
  });
}

// The number a page shows, parsed back (e.g. "97.5 %" -> 97.5, "-" -> null).
function shownNumber(text) {
  const trimmed = text.replace(/%/g, '').trim();
  if (trimmed === '-' || trimmed === '') return null;
  return Number(trimmed.split(/\s+/)[0]);
}
// The API's value as the page formats it: "%.Ng" of value (x 100 for yields).
function apiNumber(value, digits) {
  if (value === null || value === undefined) return null;
  return Number(Number(value).toPrecision(digits));
}
// Equal within the last digit shown (C rounds halves to even, JavaScript up).
function sameNumber(shown, api, label, digits = 12) {
  const ok = (shown === null && api === null) ||
    (shown !== null && api !== null && Math.abs(shown - api) <= Math.abs(api) * 10 ** (1 - digits));
  check(ok, `${label}: page shows ${shown}, API says ${api}`);
}

// Texts of the page's charts that reach outside their chart's box, as
// "text: side by N px" (the rendered boxes, so a clipped sign shows).
async function textsOutsideCharts(page) {
  return page.evaluate(() => {
    const out = [];
    for (const svg of document.querySelectorAll('svg.chart')) {
      const box = svg.getBoundingClientRect();
      for (const text of svg.querySelectorAll('text')) {
        const r = text.getBoundingClientRect();
        const sides = { left: box.left - r.left, right: r.right - box.right, top: box.top - r.top, bottom: r.bottom - box.bottom };
        for (const [side, by] of Object.entries(sides))
          if (by > 0.5) out.push(`"${text.textContent}": ${side} by ${by.toFixed(1)} px`);
      }
    }
    return out;
  });
}

async function getJson(base, url) {
  const response = await fetch(base + url);
  check(response.status === 200, `${url} answered ${response.status}`);
  return response.json();
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tkbrowser-'));
  const server = await startServer(path.join(dir, 'server.db'));
  let browser;
  const cleanup = () => {
    try { process.kill(-server.child.pid, 'SIGTERM'); } catch (e) { /* already gone */ }
  };
  process.on('exit', cleanup);
  try {
    // The history: 6 devices on two stations.
    //   470010002 passes; 470010003 fails "DAC Test" then passes (retest);
    //   470010004 fails "Calibrate" with markup in its details;
    //   470010005 fails "DAC Test" with an <img onerror>; 470010006 passes;
    //   470010007 fails "Calibrate" with quotes and "&".
    const a = new Station(server.port, STATIONS[0]);
    const b = new Station(server.port, STATIONS[1]);
    await a.open();
    await b.open();
    // The first serial number of the range, and a MAC address handed out with it.
    check(await a.send('serial') === '200 0x1C03C892', 'first serial number 470010002');
    check(await a.send('mac') === '200 0x0A7CE3002001', 'first MAC address');
    await a.expectOk(calLine(470010002, 12.5, 'HP34401A'));
    await a.expectOk(resultLine(470010002, -1));
    await a.expectOk(resultLine(470010003, 2, 'Fatal', 'DAC0 out of window'));
    await b.expectOk(calLine(470010003, -20.25, 'HP34401A'));
    await b.expectOk(resultLine(470010003, -1));
    await b.expectOk(calLine(470010004, 150, HOSTILE.script));
    await b.expectOk(resultLine(470010004, 3, 'Fatal', `Cal Failed: ${HOSTILE.script}`));
    await a.expectOk(resultLine(470010005, 2, 'Fatal', HOSTILE.img));
    await a.expectOk(calLine(470010006, 40, 'HP34401A'));
    await a.expectOk(resultLine(470010006, -1));
    await b.expectOk(resultLine(470010007, 3, 'Error', HOSTILE.quotes));
    // Temp Offset on station B: 19 values alternating around 467.6, then one
    // far off (rule 1 only); on station A the alternating values alone.
    for (let i = 0; i < 20; ++i) {
      const steady = 467.6 + (i % 2 ? 0.3 : -0.3);
      await b.expectOk(`cal 0x${(470010100 + i).toString(16).padStart(16, '0')} {Temp Offset:${(i === 19 ? 472.6 : steady).toFixed(9)}}`);
      await a.expectOk(`cal 0x${(470010200 + i).toString(16).padStart(16, '0')} {Temp Offset:${steady.toFixed(9)}}`);
    }

    browser = await puppeteer.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions'],
    });
    const page = await browser.newPage();
    await page.setViewport({ width: 1366, height: 768 });
    const problems = [];
    page.on('dialog', async (dialog) => { problems.push(`dialog: ${dialog.message()}`); await dialog.dismiss(); });
    page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
    page.on('console', (message) => { if (message.type() === 'error') problems.push(`console: ${message.text()}`); });
    // Nothing may be fetched from another site.
    page.on('request', (request) => {
      if (!request.url().startsWith(server.base) && !request.url().startsWith('data:'))
        problems.push(`request to ${request.url()}`);
    });

    const chartPages = [];
    async function visit(name, url) {
      const response = await page.goto(server.base + url, { waitUntil: 'load' });
      check(response.status() === 200, `${url} answered ${response.status()}`);
      await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: false });
      await page.screenshot({ path: path.join(outDir, `${name}-full.png`), fullPage: true });
      const xss = await page.evaluate(() => window.__xss);
      check(xss === undefined, `${url}: injected script ran (${xss})`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      check(overflow <= 0, `${url}: wider than 1366 px by ${overflow} px`);
      chartPages.push(url);
      for (const outside of await textsOutsideCharts(page)) check(false, `${url} at 1366 px: ${outside}`);
      return page.evaluate(() => document.body.innerText);
    }

    // Overview: today's figures equal the API's yield for today.
    let text = await visit('overview', '/');
    const todaySince = await page.$eval('#today', (e) => e.getAttribute('data-since'));
    const today = await getJson(server.base, `/api/yield?since=${todaySince}`);
    const todayStations = await getJson(server.base, `/api/yield?since=${todaySince}&by=station`);
    const total = today.total;
    // 7 runs of 6 devices; first pass 002 and 006, final also 003.
    check(total.runs === 7 && total.devices === 6 && total.firstPassDevices === 2 && total.finalPassDevices === 3,
      `API today: 7 runs of 6 devices, 2 first pass, 3 final, got ${JSON.stringify(total)}`);
    sameNumber(shownNumber(await page.$eval('#today [data-field=runs]', (e) => e.textContent)), total.runs, 'today runs');
    sameNumber(shownNumber(await page.$eval('#today [data-field=firstPassYield]', (e) => e.textContent)),
      apiNumber(total.firstPassYield * 100, 3), 'today first-pass yield', 3);
    sameNumber(shownNumber(await page.$eval('#today [data-field=finalYield]', (e) => e.textContent)),
      apiNumber(total.finalYield * 100, 3), 'today final yield', 3);
    for (const row of todayStations.groups) {
      const shown = await page.$eval(`#today-stations tr[data-key="${row.key}"] [data-field=runs]`, (e) => e.textContent);
      sameNumber(shownNumber(shown), row.runs, `station ${row.key} runs`);
      const fp = await page.$eval(`#today-stations tr[data-key="${row.key}"] [data-field=firstPassYield]`, (e) => e.textContent);
      sameNumber(shownNumber(fp), apiNumber(row.firstPassYield * 100, 3), `station ${row.key} first-pass yield`, 3);
    }
    const latest = await getJson(server.base, '/api/runs?limit=25');
    const shownRuns = await page.$$eval('#latest-runs tbody tr', (rows) => rows.map((r) => Number(r.getAttribute('data-run'))));
    check(JSON.stringify(shownRuns) === JSON.stringify(latest.runs.map((r) => r.id)),
      `latest runs ${shownRuns} differ from the API's ${latest.runs.map((r) => r.id)}`);
    for (const hostile of Object.values(HOSTILE)) check(text.includes(hostile), `overview does not show ${hostile} literally`);

    // Live: a run sent now appears without a reload within 2 s of its line.
    const liveState = await page.waitForFunction(() => document.getElementById('live-state').textContent === 'live',
      { timeout: 5000 }).then(() => true, () => false);
    check(liveState, 'the overview did not connect its live feed');
    await page.evaluate(() => { window.__marker = 'same page'; });
    const sentAt = Date.now();
    await a.expectOk(resultLine(470010008, 1, 'Fatal', `SN System Failure ${HOSTILE.img}`));
    const appeared = await page.waitForFunction(
      (details) => [...document.querySelectorAll('#latest-runs tbody tr')].some((r) => r.innerText.includes(details)),
      { timeout: 4000, polling: 50 }, 'SN System Failure').then(() => Date.now() - sentAt, () => null);
    check(appeared !== null && appeared <= 2000, `the new run appeared after ${appeared} ms (limit 2000)`);
    console.log(`live run shown ${appeared} ms after its line was acknowledged`);
    check(await page.evaluate(() => window.__marker) === 'same page', 'the overview was reloaded');
    const runsNow = await page.waitForFunction(
      () => document.querySelector('#today [data-field=runs]').textContent.startsWith('8 '),
      { timeout: 4000 }).then(() => true, () => false);
    check(runsNow, "today's run count did not follow the new run");
    check(await page.evaluate(() => window.__xss) === undefined, 'live row ran injected markup');
    await page.screenshot({ path: path.join(outDir, 'overview-live.png') });

    // Failures: the Pareto table equals the API's.
    text = await visit('failures', '/failures');
    const pareto = await getJson(server.base, '/api/pareto');
    const shownPareto = await page.$$eval('#pareto tbody tr[data-step]', (rows) =>
      rows.map((r) => [r.getAttribute('data-step'), Number(r.querySelector('[data-field=failures]').textContent)]));
    check(JSON.stringify(shownPareto) === JSON.stringify(pareto.steps.map((s) => [s.step, s.failures])),
      `Pareto ${JSON.stringify(shownPareto)} differs from the API's`);
    // Ties in name order.
    check(JSON.stringify(pareto.steps.map((s) => [s.step, s.failures])) ===
      JSON.stringify([['Calibrate', 2], ['DAC Test', 2], ['Serial Number', 1]]),
      `Pareto of the history: ${JSON.stringify(pareto.steps)}`);
    // DAC Test's bar leads to its runs and texts.
    await Promise.all([page.waitForNavigation(), page.click('svg.chart a[href*="step=DAC%20Test"]')]);
    text = await page.evaluate(() => document.body.innerText);
    await page.screenshot({ path: path.join(outDir, 'failures-step.png'), fullPage: true });
    const stepRuns = await page.$$eval('#step-runs tbody tr', (rows) => rows.length);
    check(stepRuns === 2, `DAC Test's runs: 2 expected, ${stepRuns} shown`);
    check(text.includes(HOSTILE.img), 'failures page does not show the <img> text literally');
    check(await page.evaluate(() => window.__xss) === undefined, 'failures step page ran injected markup');
    await page.goto(`${server.base}/failures?step=${encodeURIComponent('Calibrate')}`);
    text = await page.evaluate(() => document.body.innerText);
    check(text.includes(HOSTILE.quotes) && text.includes(`Cal Failed: ${HOSTILE.script}`),
      'Calibrate texts with markup and quotes are not shown literally');

    // Calibration: DAC0 Offset's figures equal the API's (and its Cpk is shown).
    await visit('calibration', '/calibration');
    const calibration = await getJson(server.base, '/api/calibration');
    for (const constant of calibration.constants) {
      const selector = `section[data-constant="${constant.name}"]`;
      const fields = await page.$eval(selector, (s) => Object.fromEntries(
        [...s.querySelectorAll('dl [data-field]')].map((e) => [e.getAttribute('data-field'), e.textContent])));
      sameNumber(shownNumber(fields.count), constant.count, `${constant.name} count`);
      for (const station of constant.stations) {
        const row = await page.$eval(`${selector} table.stations tr[data-station="${station.station}"]`, (r) => Object.fromEntries(
          [...r.querySelectorAll('[data-field]')].map((e) => [e.getAttribute('data-field'), e.textContent])));
        sameNumber(shownNumber(row.count), station.count, `${constant.name} ${station.station} count`);
        sameNumber(shownNumber(row.mean), apiNumber(station.mean, 8), `${constant.name} ${station.station} mean`, 8);
        sameNumber(shownNumber(row.cpk), apiNumber(station.cpk, 4), `${constant.name} ${station.station} Cpk`, 4);
      }
      sameNumber(shownNumber(fields.mean), apiNumber(constant.mean, 8), `${constant.name} mean`, 8);
      sameNumber(shownNumber(fields.sd), apiNumber(constant.sd, 4), `${constant.name} sd`, 4);
      sameNumber(shownNumber(fields.cpk), apiNumber(constant.cpk, 4), `${constant.name} Cpk`, 4);
    }
    // The limits drawn on each station's run chart (a constant's page), read
    // as shown, are the API's.
    const drawnLimits = [];
    for (const name of ['DAC0 Offset', 'DAC1 Slope', 'HS 10.0V NSlope', 'Temp Offset']) {
      await visit(`calibration-${name.replace(/\W+/g, '-')}`, `/calibration?constant=${encodeURIComponent(name)}`);
      drawnLimits.push(...await page.$$eval('section[data-constant] figure[data-station]', (figures) => figures.map((f) => [
        f.closest('section').getAttribute('data-constant'), f.getAttribute('data-station'),
        [...f.querySelectorAll('svg text.limit-label')].map((t) => t.textContent)])));
    }
    check(drawnLimits.length >= 4, `${drawnLimits.length} station charts drawn`);
    for (const [name, station, labels] of drawnLimits) {
      const constant = calibration.constants.find((c) => c.name === name);
      const limits = constant.stations.find((s) => s.station === station).controlLimits;
      for (const [label, value] of [['UCL', limits.upper], ['LCL', limits.lower]]) {
        const shown = labels.find((t) => t.startsWith(label + ' '));
        if (value === null) continue;
        check(shown !== undefined, `${name}: no ${label} label drawn`);
        if (shown) sameNumber(Number(shown.slice(label.length + 1)), apiNumber(value, 5), `${name} ${label} as drawn`, 5);
      }
    }
    const nslope = drawnLimits.find(([name]) => name === 'HS 10.0V NSlope');
    check(nslope && nslope[2].some((t) => /^UCL -0\.000\d+/.test(t)),
      `HS 10.0V NSlope: a negative UCL expected, drawn ${nslope && nslope[2]}`);
    const dac0 = calibration.constants.find((c) => c.name === 'DAC0 Offset');
    check(dac0 && dac0.count === 4, `DAC0 Offset: 4 values, got ${dac0 && dac0.count}`);
    await page.goto(`${server.base}/calibration?constant=${encodeURIComponent('DAC0 Offset')}`);
    await page.screenshot({ path: path.join(outDir, 'calibration-one.png'), fullPage: true });

    // Per station: B's last Temp Offset completes rule 1, and its chart says
    // so where the point is drawn; A's chart has no flag.
    await visit('calibration-stations', `/calibration?constant=${encodeURIComponent('Temp Offset')}`);
    const flags = await page.$$eval('figure[data-station] svg g.flag', (groups) => groups.map((g) => ({
      station: g.closest('figure').getAttribute('data-station'), rule: g.getAttribute('data-rule'),
      shown: g.querySelector('text').textContent, title: g.querySelector('title').textContent })));
    check(flags.length === 1 && flags[0].station === STATIONS[1].id && flags[0].rule === '1' && flags[0].shown === '1' &&
      flags[0].title.startsWith('Rule 1: 1 point beyond 3 sigma'), `Temp Offset flags: ${JSON.stringify(flags)}`);
    const stationFigures = await page.$$eval('figure[data-station]', (f) => f.map((e) => e.getAttribute('data-station')));
    check(JSON.stringify(stationFigures) === JSON.stringify([STATIONS[0].id, STATIONS[1].id]),
      `Temp Offset charts per station: ${stationFigures}`);
    const tempApi = (await getJson(server.base, `/api/calibration?constant=${encodeURIComponent('Temp Offset')}`)).constants[0];
    const tempB = tempApi.stations.find((s) => s.station === STATIONS[1].id);
    check(tempB.recent.map((v) => v.rule).join() === `${',,,,,,,,,,,,,,,,,,,'}1`, `API flags of B: ${tempB.recent.map((v) => v.rule)}`);
    check(tempApi.stations.find((s) => s.station === STATIONS[0].id).flagged === 0, 'station A flagged');

    // Alarms: B's Temp Offset; the overview's count is the API's; the alarm leads to its chart.
    const alarmsApi = await getJson(server.base, '/api/alarms');
    check(alarmsApi.alarms.some((x) => x.constant === 'Temp Offset' && x.station === STATIONS[1].id && x.rule === 1),
      `alarms: ${JSON.stringify(alarmsApi.alarms.map((x) => [x.constant, x.station, x.rule]))}`);
    check(!alarmsApi.alarms.some((x) => x.constant === 'Temp Offset' && x.station === STATIONS[0].id), 'alarm on steady station A');
    await visit('alarms', '/alarms');
    const alarmRows = await page.$$eval('#alarms tbody tr', (rows) => rows.map((r) => [r.getAttribute('data-constant'),
      r.getAttribute('data-station'), Number(r.getAttribute('data-rule'))]));
    check(JSON.stringify(alarmRows) === JSON.stringify(alarmsApi.alarms.map((x) => [x.constant, x.station, x.rule])),
      `alarms page ${JSON.stringify(alarmRows)} differs from the API`);
    await Promise.all([page.waitForNavigation(),
      page.click(`#alarms tr[data-constant="Temp Offset"][data-station="${STATIONS[1].id}"] a`)]);
    const chosen = await page.$$eval('section[data-constant="Temp Offset"] svg g.flag', (g) => g.map((e) => e.getAttribute('data-rule')));
    check(JSON.stringify(chosen) === '["1"]', `the alarm's chart shows flags ${chosen}`);
    await page.screenshot({ path: path.join(outDir, 'calibration-alarm-chart.png'), fullPage: false });
    await visit('overview-alarms', '/');
    sameNumber(shownNumber(await page.$eval('#alarms-card [data-field=alarms]', (e) => e.textContent)),
      alarmsApi.alarms.length, 'overview alarm count');

    // A device by serial number and by MAC address; its rows as the API's.
    text = await visit('device', '/devices/470010004');
    const device = await getJson(server.base, '/api/devices/470010004');
    check(text.includes(`Cal Failed: ${HOSTILE.script}`), 'device page does not show the <script> text literally');
    const meter = await page.$eval('#calibration-sets', (t) => t.innerText);
    check(meter.includes('Meter Name') && meter.includes(HOSTILE.script), 'device page does not show the meter name literally');
    sameNumber(shownNumber(await page.$eval('#identity [data-field=runs]', (e) => e.textContent)), device.runs.length, 'device runs');
    sameNumber(shownNumber(await page.$eval('#identity [data-field=calibrations]', (e) => e.textContent)),
      device.calibrations.length, 'device calibrations');
    const shownRows = await page.$$eval('table.report tbody tr', (rows) => rows.map((r) => r.cells[1].textContent + '|' + r.cells[2].textContent + '|' + r.cells[3].textContent));
    const apiRows = device.runs.slice().reverse().flatMap((r) => r.rows.map((s) => `${s.name}|${s.level}|${s.details}`));
    check(JSON.stringify(shownRows) === JSON.stringify(apiRows), `device rows differ from the API's:\n${shownRows}\n${apiRows}`);

    // The same device by its MAC address.
    await page.goto(`${server.base}/devices/0A7CE3002001`);
    check((await page.$eval('#identity [data-field=serial]', (e) => e.textContent)) === '470010002', 'device by MAC');

    // Run page: the rows equal the API's run.
    const runId = latest.runs.find((r) => r.device === 470010007).id;
    text = await visit('run', `/runs/${runId}`);
    const run = await getJson(server.base, `/api/runs/${runId}`);
    const runRows = await page.$$eval('table.report tbody tr', (rows) => rows.map((r) => r.cells[3].textContent));
    check(JSON.stringify(runRows) === JSON.stringify(run.rows.map((s) => s.details)), 'run rows differ from the API');
    check(text.includes(HOSTILE.quotes), 'run page does not show quotes and & literally');

    // The calibration certificate of 470010002's set: its fields are the
    // store's, on the page and in the PDF Chromium prints of it.
    const dev2 = await getJson(server.base, '/api/devices/470010002');
    const set2 = dev2.calibrations[0];
    const certUrl = `/devices/470010002/certificates/${set2.id}`;
    const cert = await getJson(server.base, `/api${certUrl}`);
    const run2 = dev2.runs.find((r) => r.id === set2.run);
    const rowOf = (name) => run2.rows.find((r) => r.name === name);
    check(cert.device === 470010002 && JSON.stringify(cert.macs) === '["0A7CE3002001"]' && cert.station === STATIONS[0].id &&
      cert.time === set2.time && cert.run === run2.id, `certificate identity: ${JSON.stringify(cert).slice(0, 300)}`);
    check(cert.meter.name === 'HP34401A' && cert.meter.serial === 'MY41012345', `reference instrument ${JSON.stringify(cert.meter)}`);
    check(cert.programVersion === rowOf('TKtestQ5 Version').details && cert.temperature.details === rowOf('Temperature Sensor').details &&
      cert.accuracy.length === 1 && cert.accuracy[0].details === rowOf('Test AIn Accuracy').details &&
      cert.procedure.details === 'Cal Passed', 'certificate rows from the run');
    check(cert.asFoundSet === null && cert.constants.every((k) => k.asFound === null), 'first set: nothing found before');
    const storePoints = set2.points.filter((p) => !p.name.startsWith('Meter'));
    check(JSON.stringify(cert.constants.map((k) => [k.name, k.value])) === JSON.stringify(storePoints.map((p) => [p.name, p.value])),
      `certificate constants ${JSON.stringify(cert.constants.map((k) => [k.name, k.value]))} against the store ${JSON.stringify(storePoints)}`);
    const dac0k = cert.constants.find((k) => k.name === 'DAC0 Offset');
    for (const k of cert.constants) {
      const table = calibration.constants.find((c) => c.name === k.name);
      check(table && k.nominal === table.nominal && k.lower === table.lower && k.upper === table.upper &&
        k.verdict === (k.value >= k.lower && k.value <= k.upper ? 'Pass' : 'Fail'), `certificate ${k.name}: ${JSON.stringify(k)}`);
    }
    await visit('certificate', certUrl);
    const certText = await page.evaluate(() => document.getElementById('certificate').innerText);
    const certFields = await page.$$eval('#certificate [data-field]', (all) => Object.fromEntries(all.map((e) => [e.getAttribute('data-field'), e.innerText])));
    check(certFields.number === cert.number && certFields.serial === '470010002' && certFields.mac === '0A7CE3002001' &&
      certFields.station === STATIONS[0].id && certFields.time === cert.time.replace('T', ' ').replace('Z', ''),
      `certificate page identity: ${JSON.stringify(certFields)}`);
    const expectTexts = [cert.number, 'HP34401A', 'MY41012345', cert.programVersion, cert.temperature.details,
      cert.accuracy[0].details, cert.statement];
    for (const t of expectTexts) check(certText.includes(t), `certificate page lacks "${t}"`);
    const shownConstants = await page.$$eval('#constants tbody tr', (rows) => rows.map((r) => [r.getAttribute('data-constant'),
      Number(r.querySelector('[data-field=value]').textContent), r.querySelector('[data-field=verdict]').textContent]));
    check(JSON.stringify(shownConstants) === JSON.stringify(cert.constants.map((k) => [k.name, Number(Number(k.value).toPrecision(10)), k.verdict])),
      `certificate page constants ${JSON.stringify(shownConstants)}`);
    const pdfPath = path.join(outDir, 'certificate.pdf');
    await page.pdf({ path: pdfPath, format: 'A4', printBackground: true });
    const pdfRaw = require('child_process').execFileSync('pdftotext', [pdfPath, '-'], { encoding: 'utf8' });
    const pdfText = pdfRaw.replace(/\s+/g, ' ');
    for (const t of [...expectTexts, 'Calibration certificate', '470010002', '0A7CE3002001', ...cert.constants.map((k) => k.name)])
      check(pdfText.includes(t), `the printed certificate lacks "${t}"`);
    check(!pdfText.includes('Serial number or MAC') && !pdfText.includes('Overview'), 'the printed certificate shows the navigation');
    const pdfPages = pdfRaw.split('\f').filter((p) => p.trim()).length;
    check(pdfPages === 1, `certificate printed on ${pdfPages} A4 pages`);
    require('child_process').execFileSync('pdftoppm', ['-png', '-r', '60', '-f', '1', '-l', '1', pdfPath, path.join(outDir, 'certificate-pdf')]);
    // A second set of the device: its as-found values are the first set's.
    await a.expectOk(calLine(470010002, 13.25, 'HP34401A'));
    const sets = (await getJson(server.base, '/api/devices/470010002')).calibrations;
    const cert2 = await getJson(server.base, `/api/devices/470010002/certificates/${sets[1].id}`);
    check(cert2.asFoundSet === set2.id && cert2.constants.find((k) => k.name === 'DAC0 Offset').asFound === 12.5 &&
      cert2.constants.find((k) => k.name === 'DAC0 Offset').value === 13.25 && cert2.run === null && cert2.temperature === null,
      `second certificate: ${JSON.stringify(cert2).slice(0, 400)}`);
    check((await fetch(`${server.base}/devices/470010003/certificates/${set2.id}`)).status === 404, "another device's set");

    // The live feed in time order. 25 runs now, then a run delivered late
    // (yesterday's): at page open it is not shown among the newest 25 and
    // must not come as new; delivered while the page is open, a late run
    // goes where its time puts it, marked late; a run of now goes on top.
    for (let i = 0; i < 25; ++i) await a.expectOk(resultLine(470010300 + i, -1));
    const yesterday = new Date(Date.now() - 86400000);
    await a.deliver('late-1', lateRecord('late-1', STATIONS[0].id, resultLine(470010400, -1), yesterday));
    await page.goto(server.base + '/', { waitUntil: 'load' });
    check(await page.waitForFunction(() => document.getElementById('live-state').textContent === 'live',
      { timeout: 5000 }).then(() => true, () => false), 'the overview did not connect its live feed (order)');
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const atOpen = await page.$$eval('#latest-runs tbody tr', (rows) => rows.map((r) => r.querySelector('td:nth-child(3)').textContent));
    check(!atOpen.includes('470010400') && atOpen.length === 25,
      `at page open the late run was sent again as new: ${atOpen.slice(0, 3)} (${atOpen.length} rows)`);
    await a.deliver('late-2', lateRecord('late-2', STATIONS[0].id, resultLine(470010401, -1), new Date(Date.now() - 3600000 * 2)));
    await a.expectOk(resultLine(470010402, -1));
    const ordered = await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('#latest-runs tbody tr')];
      return rows.some((r) => r.innerText.includes('470010401')) && rows.some((r) => r.innerText.includes('470010402'));
    }, { timeout: 4000, polling: 50 }).then(() => true, () => false);
    check(ordered, 'the late and the new run did not both appear');
    const liveRows = await page.$$eval('#latest-runs tbody tr', (rows) => rows.map((r) => ({
      device: r.querySelector('td:nth-child(3)').textContent, time: r.getAttribute('data-time'),
      late: r.classList.contains('late'), shown: r.querySelector('td:nth-child(2)').innerText })));
    const times = liveRows.map((r) => r.time);
    check(JSON.stringify(times) === JSON.stringify(times.slice().sort().reverse()), `live rows out of time order: ${times}`);
    check(liveRows[0].device === '470010402' && !liveRows[0].late, `the run of now is not on top: ${JSON.stringify(liveRows[0])}`);
    const lateRow = liveRows.find((r) => r.device === '470010401');
    check(lateRow && lateRow.late && lateRow.shown.endsWith('late') && liveRows.indexOf(lateRow) === liveRows.length - 1,
      `the late run: ${JSON.stringify(lateRow)} at ${liveRows.indexOf(lateRow)} of ${liveRows.length}`);
    await page.screenshot({ path: path.join(outDir, 'overview-late.png'), fullPage: true });

    // The same pages on a phone's width: charts shrink, their texts stay inside.
    await page.setViewport({ width: 390, height: 844 });
    for (const url of chartPages) {
      await page.goto(server.base + url, { waitUntil: 'load' });
      for (const outside of await textsOutsideCharts(page)) check(false, `${url} at 390 px: ${outside}`);
      // Shrunk to the screen, not to a sliver.
      const narrow = await page.$$eval('svg.chart', (svgs) => svgs.map((s) => s.getBoundingClientRect().width)
        .filter((w) => w < 300));
      check(narrow.length === 0, `${url} at 390 px: charts ${narrow.length} narrower than 300 px (${narrow.slice(0, 3)})`);
    }
    await page.goto(`${server.base}/calibration`, { waitUntil: 'load' });
    await page.screenshot({ path: path.join(outDir, 'calibration-390.png'), fullPage: false });
    await page.setViewport({ width: 1366, height: 768 });

    for (const problem of problems) check(false, problem);
    a.close();
    b.close();
  } finally {
    if (browser) await browser.close();
    cleanup();
  }
  console.log(`screenshots in ${outDir}`);
  if (failures) {
    console.error(`${failures} check(s) failed`);
    process.exit(1);
  }
  console.log('all checks passed');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
