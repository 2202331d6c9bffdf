// Style sheet and script of the dashboard.
#include "testserver/dashboard/static_assets.h"

namespace {

// The rules are keyed to the classes the pages emit: num right-aligns figures, details keeps line
// breaks, passed, failed and level-<Level> colour results, and tr.new, late and late-mark style
// rows the script inserts. live.on marks the live state. Under print, header, footer and forms are
// hidden, the width limits are dropped, and certificate table rows do not break across pages.
const char kStyle[] = R"CSS(
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; color: #1d2733; background: #f3f5f8; }
header { display: flex; flex-wrap: wrap; align-items: center; gap: 8px 18px; padding: 8px 20px; background: #1d3557; color: #fff; }
header a { color: #dfe7f2; text-decoration: none; padding: 4px 8px; border-radius: 4px; }
header a.active, header a:hover { background: #2f4e79; color: #fff; }
header .brand { font-weight: 700; font-size: 16px; color: #fff; }
header nav { display: flex; flex-wrap: wrap; gap: 4px; }
header .find { margin-left: auto; }
header input { width: 220px; max-width: 100%; padding: 4px 8px; border-radius: 4px; border: 0; }
main { max-width: 1320px; margin: 0 auto; padding: 14px 20px; }
footer { max-width: 1320px; margin: 0 auto; padding: 6px 20px 20px; color: #6b7785; font-size: 12px; }
h1 { font-size: 20px; margin: 4px 0 12px; }
h2 { font-size: 16px; margin: 18px 0 8px; }
h3 { font-size: 14px; margin: 0 0 6px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); gap: 12px; }
.card { background: #fff; border: 1px solid #d8dee6; border-radius: 6px; padding: 10px 14px; }
.figures { display: flex; gap: 40px; margin-bottom: 6px; }
.figure { font-size: 26px; font-weight: 600; }
.figure small { font-size: 13px; font-weight: 400; color: #6b7785; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #e3e8ee; vertical-align: top; }
th { background: #eef2f7; font-weight: 600; overflow-wrap: normal; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
main, footer { overflow-wrap: anywhere; }
td, th, li, dd, dt { unicode-bidi: isolate; }
td.details { white-space: pre-wrap; word-break: break-word; max-width: 520px; }
.passed { color: #17803d; font-weight: 600; }
.failed { color: #b42318; font-weight: 600; }
.level-Passed { color: #17803d; }
.level-Warning { color: #b26b00; }
.level-Error, .level-Fatal { color: #b42318; font-weight: 600; }
.level-Skipped { color: #6b7785; }
tr.new { animation: flash 2s ease-out; }
.late-mark { color: #b26b00; font-size: 12px; font-weight: 600; }
@keyframes flash { from { background: #fff3b0; } to { background: transparent; } }
form.filters { display: flex; flex-wrap: wrap; gap: 10px; align-items: end; margin-bottom: 10px; }
form.filters label { display: flex; flex-direction: column; font-size: 12px; color: #4a5562; }
form.filters input, form.filters select { padding: 3px 6px; }
.muted { color: #6b7785; }
.error { color: #b42318; }
.raw { font-family: ui-monospace, "DejaVu Sans Mono", monospace; white-space: pre-wrap; word-break: break-all; background: #fff; border: 1px solid #d8dee6; padding: 8px; font-size: 12px; }
svg.chart { max-width: 100%; height: auto; background: #fff; }
svg.chart text { font-size: 11px; fill: #3b4654; }
svg.chart .bar { fill: #4f7cac; }
svg.chart a:hover .bar { fill: #1d3557; }
svg.chart .axis { stroke: #6b7785; }
svg.chart .cumulative { fill: none; stroke: #d1495b; stroke-width: 2; }
svg.chart .band { fill: #d9f2e2; }
svg.chart .limit { stroke: #d1495b; stroke-dasharray: 4 3; }
svg.chart .nominal { stroke: #17803d; stroke-width: 2; }
svg.chart .centre { stroke: #6b7785; }
svg.chart .series { fill: none; stroke: #4f7cac; stroke-width: 1.2; }
svg.chart .out { fill: #d1495b; }
svg.chart .flag circle { fill: #d1495b; }
svg.chart .flag text { fill: #b42318; font-weight: 600; }
.constant .stations, .constant .multiples { grid-column: 1 / -1; }
.multiples { display: grid; grid-template-columns: repeat(auto-fill, minmax(330px, 1fr)); gap: 8px; }
.multiples figure { margin: 0; }
.multiples figcaption { font-size: 12px; color: #4a5562; }
.constant { display: grid; grid-template-columns: 260px 1fr 1fr; gap: 10px; align-items: start; background: #fff; border: 1px solid #d8dee6; border-radius: 6px; padding: 10px; margin-bottom: 10px; }
.constant > * { min-width: 0; }
.constant dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 0; }
.constant dt { color: #6b7785; }
.constant dd { margin: 0; font-variant-numeric: tabular-nums; }
@media (max-width: 900px) { .constant { grid-template-columns: 1fr; } }
.scroll { overflow-x: auto; }
.certificate { background: #fff; border: 1px solid #d8dee6; padding: 16px 20px; max-width: 900px; }
.certificate-facts th { width: 200px; background: none; }
.certificate .statement { margin-top: 16px; font-style: italic; }
@media print {
  @page { size: A4; margin: 15mm; }
  body { background: #fff; font-size: 10pt; }
  header, footer, form { display: none; }
  main { max-width: none; padding: 0; }
  .certificate { border: 0; padding: 0; max-width: none; }
  .certificate table { font-size: 9pt; }
  .certificate tr { break-inside: avoid; }
  th { background: #eee; }
  a { color: inherit; text-decoration: none; }
}
.live { font-size: 12px; color: #6b7785; }
.live.on::before { content: "\25CF "; color: #17803d; }
)CSS";

// Live overview: new runs arrive as server-sent events; each is added to the
// latest-runs table as text (never as markup) and the yield figures are
// reloaded from the page itself.
const char kScript[] = R"JS(
(function () {
  'use strict';
  var table = document.getElementById('latest-runs');
  if (!table || !window.EventSource) return;
  var body = table.tBodies[0];
  var state = document.getElementById('live-state');
  var after = table.getAttribute('data-last-run') || '';
  var source = new EventSource('/api/events?after=' + encodeURIComponent(after));
  function cell(row, text, cls) {
    var td = row.insertCell(-1);
    td.textContent = text;
    if (cls) td.className = cls;
    return td;
  }
  function link(td, href) {
    var a = document.createElement('a');
    a.href = href;
    a.textContent = td.textContent;
    td.textContent = '';
    td.appendChild(a);
  }
  var refreshing = false, again = false;
  function refreshSummary() {
    if (refreshing) { again = true; return; }
    refreshing = true;
    fetch(window.location.href, { cache: 'no-store' }).then(function (r) { return r.text(); }).then(function (text) {
      var fresh = new DOMParser().parseFromString(text, 'text/html').getElementById('summary');
      var old = document.getElementById('summary');
      if (fresh && old) old.replaceWith(document.adoptNode(fresh));
    }).catch(function () {}).then(function () {
      refreshing = false;
      if (again) { again = false; refreshSummary(); }
    });
  }
  source.addEventListener('open', function () { if (state) { state.textContent = 'live'; state.className = 'live on'; } });
  source.addEventListener('error', function () { if (state) { state.textContent = 'reconnecting'; state.className = 'live'; } });
  source.addEventListener('run', function (event) {
    var run = JSON.parse(event.data);
    if (body.querySelector('tr[data-run="' + run.id + '"]')) return;  // shown already
    // The row goes where its time puts it (newest first, then by run); a run
    // older than the newest shown arrived late and says so.
    var before = null, newest = body.rows.length ? body.rows[0] : null;
    for (var i = 0; i < body.rows.length; ++i) {
      var t = body.rows[i].getAttribute('data-time') || '', id = Number(body.rows[i].getAttribute('data-run'));
      if (t < run.time || (t === run.time && id < run.id)) { before = body.rows[i]; break; }
    }
    var late = newest !== null && before !== newest;
    var row = body.insertRow(before ? before.sectionRowIndex : -1);
    row.className = late ? 'new late' : 'new';
    row.setAttribute('data-run', String(run.id));
    row.setAttribute('data-time', run.time);
    link(cell(row, String(run.id), 'num'), '/runs/' + run.id);
    var when = cell(row, run.time.replace('T', ' ').replace('Z', ''));
    if (late) {
      var mark = document.createElement('span');
      mark.className = 'late-mark';
      mark.textContent = ' late';
      when.appendChild(mark);
    }
    link(cell(row, String(run.device)), '/devices/' + run.device);
    cell(row, run.station);
    cell(row, run.kind);
    cell(row, run.passed ? 'Passed' : 'Failed', run.passed ? 'passed' : 'failed');
    var f = run.failing;
    cell(row, f ? f.name : '');
    cell(row, f ? f.level : '', f ? 'level-' + f.level : '');
    cell(row, f ? f.details : '', 'details');
    if (run.id > Number(table.getAttribute('data-last-run') || 0)) table.setAttribute('data-last-run', String(run.id));
    while (body.rows.length > 50) body.deleteRow(-1);
    refreshSummary();
  });
})();
)JS";

// Each asset pairs a name with its content type and body. The script needs the overview's
// latest-runs table with a data-last-run attribute, plus live-state and summary. It inserts each
// event's run as text by data-time, then data-run, newest first, and marks one not placed on top
// as late. It keeps 50 rows and refetches the page to swap summary; while a fetch is running,
// further events collapse into a single later fetch.
const StaticAsset kAssets[] = {
    {"dashboard.css", "text/css; charset=utf-8", kStyle},
    {"dashboard.js", "text/javascript; charset=utf-8", kScript},
};

}  // namespace

// A linear search by exact name returns a pointer into the static table, valid for the program's
// lifetime, or nullptr for any other name.
const StaticAsset* FindStaticAsset(const std::string& name) {
  for (const StaticAsset& asset : kAssets)
    if (name == asset.name) return &asset;
  return nullptr;
}
