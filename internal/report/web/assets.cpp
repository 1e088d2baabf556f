// Contents of /static/app.css and /static/app.js.
#include "internal/report/web/assets.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace norvale::web {

namespace {

constexpr std::string_view kCss = R"css(
:root {
  --bg: #f3f4f6; --card: #fff; --ink: #111827; --muted: #4b5563; --line: #e5e7eb;
  --accent: #1e3a8a;
  --enforcing: #15803d; --enforcing-bg: #dcfce7;
  --standby: #1d4ed8; --standby-bg: #dbeafe;
  --tampered: #b91c1c; --tampered-bg: #fee2e2;
  --key_changed: #a21caf; --key_changed-bg: #fae8ff;
  --posture: #b45309; --posture-bg: #fef3c7;
  --silent: #475569; --silent-bg: #e2e8f0;
  --missing: #1f2937; --missing-bg: #d1d5db;
}
* { box-sizing: border-box; }
html { font-size: 15px; }
body { margin: 0; background: var(--bg); color: var(--ink);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
code, pre, .mono { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", monospace; font-size: 0.86rem; }
header.top { background: #0f172a; color: #fff; display: flex; flex-wrap: wrap; align-items: center; gap: 0.25rem 1.5rem; padding: 0.4rem 1.5rem; min-height: 52px; }
header.top .brand { font-weight: 700; font-size: 1.1rem; letter-spacing: 0.02em; color: #fff; }
header.top nav { display: flex; gap: 0.25rem; flex: 1; }
header.top nav a { color: #cbd5e1; padding: 0.4rem 0.75rem; border-radius: 6px; }
header.top nav a.active, header.top nav a:hover { background: #1e293b; color: #fff; text-decoration: none; }
header.top .who { color: #cbd5e1; display: flex; gap: 0.75rem; align-items: center; min-width: 0; }
header.top .who span { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
header.top .who button { background: transparent; border: 1px solid #94a3b8; color: #e2e8f0; white-space: nowrap; }
.count-badge { background: #dc2626; color: #fff; border-radius: 999px; padding: 0 0.45rem; font-size: 0.8rem; margin-left: 0.3rem; }
main { max-width: 1280px; margin: 0 auto; padding: 1.25rem 1.5rem 3rem; }
h1 { font-size: 1.45rem; margin: 0.2rem 0 1rem; }
h2 { font-size: 1.1rem; margin: 0 0 0.75rem; }
.card { background: var(--card); border-radius: 10px; box-shadow: 0 1px 2px rgba(0,0,0,.06), 0 1px 3px rgba(0,0,0,.08); padding: 1rem 1.25rem; margin-bottom: 1rem; }
.tiles { display: grid; grid-template-columns: repeat(auto-fit, minmax(140px, 1fr)); gap: 0.75rem; margin-bottom: 1rem; }
.tile { display: block; background: var(--card); border-radius: 10px; padding: 0.75rem 1rem; border-top: 5px solid var(--line);
  box-shadow: 0 1px 2px rgba(0,0,0,.06); color: var(--ink); }
.tile:hover { text-decoration: none; box-shadow: 0 2px 6px rgba(0,0,0,.15); }
/* The current filter is marked by a ring drawn as a shadow, so that the
   keyboard's focus outline still shows on top of it. */
.tile.selected, .tile.selected:hover { box-shadow: 0 0 0 2px var(--accent); }
.tile .figure { font-size: 2.2rem; font-weight: 700; line-height: 1.1; }
.tile .label { color: var(--muted); font-size: 0.85rem; text-transform: uppercase; letter-spacing: 0.04em; }
.tile.zero .figure { color: var(--muted); }
.badge { display: inline-block; border-radius: 999px; padding: 0.1rem 0.6rem; font-size: 0.8rem; font-weight: 600; white-space: nowrap; }
.state-enforcing { --c: var(--enforcing); --cb: var(--enforcing-bg); }
.state-standby { --c: var(--standby); --cb: var(--standby-bg); }
.state-tampered { --c: var(--tampered); --cb: var(--tampered-bg); }
.state-key_changed { --c: var(--key_changed); --cb: var(--key_changed-bg); }
.state-posture { --c: var(--posture); --cb: var(--posture-bg); }
.state-silent { --c: var(--silent); --cb: var(--silent-bg); }
.state-missing { --c: var(--missing); --cb: var(--missing-bg); }
.badge[class*="state-"] { color: var(--c); background: var(--cb); }
.tile[class*="state-"] { border-top-color: var(--c); }
.tile[class*="state-"] .figure { color: var(--c); }
.tile.zero[class*="state-"] .figure { color: var(--muted); }
form.filters { display: flex; gap: 0.5rem; flex-wrap: wrap; align-items: center; margin-bottom: 0.75rem; }
input[type=text], input[type=search], input[type=password], select { font: inherit; padding: 0.4rem 0.6rem; border: 1px solid #d1d5db; border-radius: 6px; background: #fff; }
input[type=search] { min-width: 16rem; }
button, .button { font: inherit; padding: 0.4rem 0.9rem; border-radius: 6px; border: 1px solid var(--accent); background: var(--accent); color: #fff; cursor: pointer; display: inline-block; }
button.secondary, .button.secondary { background: #fff; color: var(--accent); }
button.danger { background: #b91c1c; border-color: #b91c1c; }
button.small, .button.small { padding: 0.15rem 0.6rem; font-size: 0.85rem; }
table { width: 100%; border-collapse: collapse; table-layout: auto; }
th, td { text-align: left; padding: 0.5rem 0.6rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: 0.8rem; text-transform: uppercase; letter-spacing: 0.04em; color: var(--muted); white-space: nowrap; }
th a { color: var(--muted); }
th a.sorted { color: var(--ink); }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.id { word-break: break-all; max-width: 22rem; }
tr.row-tampered td:first-child, tr.row-key_changed td:first-child { box-shadow: inset 4px 0 0 var(--tampered); }
tbody tr:hover { background: #f9fafb; }
.muted { color: var(--muted); }
.warn { color: var(--tampered); font-weight: 600; }
.pager { display: flex; gap: 0.75rem; align-items: center; justify-content: flex-end; margin-top: 0.75rem; color: var(--muted); }
.grid2 { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 1rem; }
@media (max-width: 900px) { .grid2 { grid-template-columns: 1fr; } }
dl.facts { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 0.35rem 1rem; margin: 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; word-break: break-all; }
.state-banner { display: flex; align-items: center; gap: 1rem; border-left: 6px solid var(--c); background: var(--cb); }
.state-banner .state-word { font-size: 1.5rem; font-weight: 700; color: var(--c); text-transform: uppercase; letter-spacing: 0.03em; }
.state-banner .why { flex: 1; }
.state-banner .actions { display: flex; gap: 0.5rem; }
svg.chart { width: 100%; display: block; }
.violation { border: 1px solid #fecaca; background: #fef2f2; border-radius: 8px; padding: 0.6rem 0.8rem; margin-bottom: 0.6rem; }
.violation.acked { border-color: var(--line); background: #f9fafb; }
.violation .head { display: flex; gap: 0.75rem; align-items: center; justify-content: space-between; }
.violation .kind { font-weight: 700; color: var(--tampered); text-transform: uppercase; }
.violation.acked .kind { color: var(--muted); }
pre.evidence { white-space: pre-wrap; word-break: break-all; background: #fff; border: 1px dashed #fca5a5; padding: 0.5rem; margin: 0.4rem 0 0; max-height: 10rem; overflow: auto; }
.payload { display: flex; flex-wrap: wrap; gap: 0.25rem 0.4rem; }
.payload span { background: #f3f4f6; border-radius: 4px; padding: 0 0.35rem; word-break: break-all; }
.payload b { font-weight: 600; color: #374151; }
.ok { color: var(--enforcing); font-weight: 700; white-space: nowrap; }
td.when, td.verified { white-space: nowrap; }
.type { font-weight: 600; white-space: nowrap; }
.type-repair { color: #9a3412; }
.flash { padding: 0.6rem 1rem; border-radius: 8px; margin-bottom: 1rem; }
.flash.error { background: var(--tampered-bg); color: var(--tampered); }
.flash.info { background: var(--standby-bg); color: var(--standby); }
.signin { max-width: 360px; margin: 12vh auto; }
.signin label { display: block; margin: 0.6rem 0 0.25rem; color: var(--muted); }
.signin input { width: 100%; }
.signin button { width: 100%; margin-top: 1rem; }
.empty { text-align: center; color: var(--muted); padding: 1.5rem; }
.table-box { overflow-x: auto; position: relative; }
th.select, td.select { width: 2rem; padding-right: 0; }
td .why { font-size: 0.8rem; color: var(--tampered); margin-top: 0.2rem; white-space: nowrap; }
td .why .kind { font-weight: 700; text-transform: uppercase; }
form.bulk { display: inline-flex; gap: 0.5rem; margin: 0 0.5rem 0.75rem 0; }
.pager { flex-wrap: wrap; }
.pager form.jump { display: inline-flex; gap: 0.4rem; align-items: center; }
.pager input[type=number] { font: inherit; width: 5rem; padding: 0.2rem 0.4rem; border: 1px solid #d1d5db; border-radius: 6px; }
tr.group th { background: #f9fafb; color: var(--ink); text-transform: none; font-size: 0.9rem; }
tr.group th a { color: var(--accent); }
h1 .total { font-size: 1rem; font-weight: 400; margin-left: 0.5rem; }
/* Every control shows where the keyboard is, in a colour that stands out on
   the white cards and on the dark header alike. */
:focus-visible { outline: 3px solid #2563eb; outline-offset: 2px; }
header.top :focus-visible { outline-color: #93c5fd; }
input[type=checkbox] { width: 1.1rem; height: 1.1rem; margin: 0.15rem; }
/* Long ids (a Mac's hardware UUID) break anywhere, but their column keeps
   room for half an id so that one takes two lines, not five. */
td.id { min-width: calc(18.5ch + 1.2rem); }
/* Phones: the page itself never scrolls sideways. Bars and forms wrap,
   and a table wider than the screen scrolls inside its own box. */
@media (max-width: 640px) {
  header.top { padding: 0.4rem 0.75rem; gap: 0.25rem 0.75rem; }
  header.top nav { flex: 1 1 auto; }
  header.top nav a { padding: 0.4rem 0.5rem; }
  main { padding: 1rem 0.75rem 2rem; }
  .card { padding: 0.75rem; }
  h1 { font-size: 1.3rem; overflow-wrap: anywhere; }
  .tiles { grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 0.5rem; }
  .tile { padding: 0.5rem 0.75rem; }
  .tile .figure { font-size: 1.7rem; }
  input[type=search] { min-width: 0; flex: 1 1 100%; }
  .card > table { display: block; overflow-x: auto; position: relative; }
  .payload { min-width: 12rem; }
  .state-banner { flex-wrap: wrap; }
  .state-banner .actions { flex-wrap: wrap; }
  .violation .head { flex-wrap: wrap; }
  dl.facts { grid-template-columns: minmax(0, 1fr); gap: 0 1rem; }
  dl.facts dd { margin-bottom: 0.4rem; }
  .pager { justify-content: flex-start; }
  /* Alerts become cards: each row's cells stack beside its checkbox, so
     that its Acknowledge button is in view without scrolling. */
  #alerts, #alerts thead, #alerts tbody { display: block; }
  #alerts thead th:not(.select) { display: none; }
  #alerts tr { display: grid; grid-template-columns: 2.25rem minmax(0, 1fr); border-bottom: 1px solid var(--line); padding: 0.35rem 0; }
  #alerts td, #alerts th { display: block; grid-column: 2; border: 0; padding: 0.1rem 0.4rem; min-width: 0; }
  #alerts td.select, #alerts th.select { grid-column: 1; grid-row: 1 / span 5; width: auto; }
  #alerts tr.group { grid-template-columns: minmax(0, 1fr); background: #f9fafb; }
  #alerts tr.group > *, #alerts td.empty { grid-column: 1 / -1; }
  /* The fleet too; its sort links stay as a row of headings above the
     cards, and the figures that lose their column say what they are (in
     the order of the columns). */
  #devices, #devices thead, #devices tbody { display: block; }
  #devices thead tr { display: flex; flex-wrap: wrap; align-items: center; border-bottom: 1px solid var(--line); }
  #devices thead th { border: 0; padding: 0.3rem 0.4rem; }
  #devices tbody tr { display: grid; grid-template-columns: 2.25rem minmax(0, 1fr); border-bottom: 1px solid var(--line); padding: 0.35rem 0; }
  #devices td { display: block; grid-column: 2; border: 0; padding: 0.1rem 0.4rem; min-width: 0; text-align: left; }
  #devices td.select { grid-column: 1; grid-row: 1 / span 6; width: auto; }
  #devices td.empty { grid-column: 1 / -1; text-align: center; }
  #devices tbody td:nth-child(n+4)::before { color: var(--muted); font-size: 0.8rem; margin-right: 0.4rem; }
  #devices tbody td:nth-child(4)::before { content: "Last seen"; }
  #devices tbody td:nth-child(5)::before { content: "Last event"; }
  #devices tbody td:nth-child(6)::before { content: "Repairs 24 h"; }
  #devices tbody td:nth-child(7)::before { content: "Open violations"; }
}
.visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
/* ---- device page: banner, evidence, epochs, folded chart ---- */
.state-banner { flex-wrap: wrap; }
.state-banner .why { min-width: min(100%, 16rem); }
.state-banner .why p { margin: 0.15rem 0; }
.state-banner .actions { flex-wrap: wrap; }
.state-banner .actions form { margin: 0; }
table.compare { font-size: 0.86rem; }
table.compare th[scope=row] { white-space: nowrap; color: var(--muted); font-weight: 600; text-transform: none; letter-spacing: 0; font-size: 0.86rem; }
table.compare td { word-break: break-all; min-width: 8rem; }
table.compare tr.differs { background: #fef2f2; }
table.compare tr.differs th[scope=row] { color: var(--tampered); }
table.compare td.absent { color: var(--muted); font-style: italic; }
.diff-mark { font-size: 0.75rem; font-weight: 700; color: var(--tampered); white-space: nowrap; }
details.raw { margin-top: 0.4rem; }
details.raw summary { cursor: pointer; color: var(--muted); font-size: 0.85rem; }
#epochs td.files { white-space: nowrap; }
#epochs td.files a { margin-right: 0.5rem; }
#epochs tr.shown td { background: #f9fafb; font-weight: 600; }
.badge.current { color: var(--enforcing); background: var(--enforcing-bg); }
h3 { font-size: 0.95rem; margin: 0.9rem 0 0.3rem; }
details.chart-box > summary { cursor: pointer; list-style-position: inside; }
details.chart-box > summary h2 { display: inline; margin: 0; }
details.chart-box[open] > summary { margin-bottom: 0.75rem; }
time { white-space: nowrap; }
@media (max-width: 640px) {
  table.compare thead { display: none; }
  table.compare tr { display: block; padding: 0.35rem 0; border-bottom: 1px solid var(--line); }
  table.compare th[scope=row], table.compare td { display: block; border: 0; padding: 0.1rem 0.4rem; min-width: 0; }
  table.compare td::before { content: attr(data-label) ": "; color: var(--muted); font-size: 0.75rem; }
  #events thead { display: none; }
  #events tr { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.2rem 0.75rem; padding: 0.45rem 0; border-bottom: 1px solid var(--line); }
  #events td { border: 0; padding: 0; }
  #events td:nth-child(4) { flex-basis: 100%; order: 5; }
  #events td.empty { flex-basis: 100%; }
}
)css";

// Progressive help only: every page works without it.
constexpr std::string_view kJs = R"js('use strict';
(function () {
  // Filters apply as soon as a choice changes.
  document.querySelectorAll('[data-autosubmit]').forEach(function (el) {
    el.addEventListener('change', function () { el.form.submit(); });
  });
  // Acknowledgements and key approvals ask once before they are sent.
  document.querySelectorAll('form[data-confirm]').forEach(function (form) {
    form.addEventListener('submit', function (ev) {
      if (!window.confirm(form.getAttribute('data-confirm'))) ev.preventDefault();
    });
  });
  // A box in a table's header ticks every row that belongs to its form.
  document.querySelectorAll('th.select[data-form]').forEach(function (th) {
    var form = th.getAttribute('data-form');
    var all = document.createElement('input');
    all.type = 'checkbox';
    all.setAttribute('aria-label', 'Select every row shown');
    all.addEventListener('change', function () {
      document.querySelectorAll('input[type=checkbox][form="' + form + '"]').forEach(function (b) {
        b.checked = all.checked;
      });
    });
    th.appendChild(all);
  });
  // A box that scrolls but holds nothing to focus takes the focus itself,
  // so that the keyboard can scroll it too. Widths change, so again on
  // resize.
  function focusableScrollers() {
    document.querySelectorAll('main table, main pre, main .table-box').forEach(function (el) {
      var s = getComputedStyle(el);
      var scrolls = (/auto|scroll/.test(s.overflowX) && el.scrollWidth > el.clientWidth) ||
        (/auto|scroll/.test(s.overflowY) && el.scrollHeight > el.clientHeight);
      var inner = el.querySelector('a[href], button, input, select, textarea, [tabindex]');
      if (scrolls && !inner) el.setAttribute('tabindex', '0');
      else if (!scrolls && el.getAttribute('tabindex') === '0') el.removeAttribute('tabindex');
    });
  }
  focusableScrollers();
  window.addEventListener('resize', focusableScrollers);
  // Page settings come as JSON in a non-executable script element.
  var data = {};
  var el = document.getElementById('page-data');
  if (el) { try { data = JSON.parse(el.textContent); } catch (e) { data = {}; } }
  // Overview pages refresh themselves unless the administrator is typing.
  if (data.refresh_seconds > 0) {
    window.setInterval(function () {
      var a = document.activeElement;
      if (a && (a.tagName === 'INPUT' || a.tagName === 'SELECT')) return;
      // Nor while rows are ticked for an action.
      if (document.querySelector('input[type=checkbox][form]:checked')) return;
      window.location.reload();
    }, data.refresh_seconds * 1000);
  }
  // Relative times tick between refreshes.
  var shownAt = Date.now();
  function ago(s) {
    if (s < 5) return 'just now';
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  }
  window.setInterval(function () {
    var extra = Math.floor((Date.now() - shownAt) / 1000);
    document.querySelectorAll('[data-age]').forEach(function (t) {
      t.textContent = ago(parseInt(t.getAttribute('data-age'), 10) + extra);
    });
  }, 10000);
  // Instants come in UTC; they read in the administrator's own time zone,
  // the UTC text staying in the title for hovering.
  var local = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short',
    day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
    timeZoneName: 'short' });
  document.querySelectorAll('time[datetime]').forEach(function (t) {
    var d = new Date(t.getAttribute('datetime'));
    if (!isNaN(d.getTime())) t.textContent = local.format(d);
  });
})();
)js";

// A shield in the header's colours.
constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><path d="M16 2 4 7v8c0 7.5 5.1 13.2 12 15 6.9-1.8 12-7.5 12-15V7z" fill="#0f172a"/><path d="m10 16 4 4 8-8" stroke="#4ade80" stroke-width="3" fill="none"/></svg>)svg";

std::string etagOf(std::string_view body) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}\"", h);
}

}  // namespace

const Asset* FindAsset(std::string_view path) {
  static const std::string css_tag = etagOf(kCss), js_tag = etagOf(kJs), icon_tag = etagOf(kIcon);
  static const std::array<Asset, 3> assets = {
      Asset{"/static/app.css", "text/css; charset=utf-8", kCss, css_tag},
      Asset{"/static/app.js", "text/javascript; charset=utf-8", kJs, js_tag},
      Asset{"/favicon.ico", "image/svg+xml", kIcon, icon_tag},
  };
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace norvale::web
