// The team dashboard. Everything shown comes from the JSON API of this service and is untrusted
// text: the DOM is built with createElement and textContent only, never from HTML strings.
'use strict';

const KEY_NAME = 'quorlin-viewer-key';
const KINDS = ['prompt', 'ai_response', 'command', 'file_diff', 'file_read', 'file_search',
  'file_delete', 'dir_list', 'planning', 'planning_read', 'plan_decision', 'task_dispatch',
  'subagent_usage', 'context_compact', 'tool_use', 'mcp_call', 'web_lookup', 'session_start',
  'presence', 'config_census'];
const CHAIN_STATES = ['linked', 'new chain', 'gap', 'unsigned', 'unverified'];
const REDACTED = /\[REDACTED[^\]\s]{0,80}\]/g;
const SVG_NS = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);
const filters = { from: '', to: '', device: '', source: '', kind: '' };

// el('div', {class: 'x'}, 'text', child, ...): strings become text nodes.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'onclick') node.addEventListener('click', v);
    else node.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

// Text with the redaction markers set apart, so a reader sees what was withheld.
function marked(text) {
  const out = document.createDocumentFragment();
  const s = String(text ?? '');
  let last = 0;
  for (const m of s.matchAll(REDACTED)) {
    if (m.index > last) out.append(document.createTextNode(s.slice(last, m.index)));
    out.append(el('mark', { class: 'redacted', title: 'redacted on the device' }, m[0]));
    last = m.index + m[0].length;
  }
  if (last < s.length) out.append(document.createTextNode(s.slice(last)));
  return out;
}

const num = (n) => Number(n || 0).toLocaleString('en-US');
const when = (ts) => (ts ? String(ts).replace('T', ' ').replace(/\.\d+Z$/, 'Z') : '');

class SignedOut extends Error {}

async function api(path, params) {
  const query = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) if (v) query.set(k, v);
  const url = '/api/' + path + (query.toString() ? '?' + query : '');
  const res = await fetch(url, { headers: { 'X-Viewer-Key': sessionStorage.getItem(KEY_NAME) || '' },
    credentials: 'omit', cache: 'no-store' });
  if (res.status === 401) throw new SignedOut();
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || ('HTTP ' + res.status));
  return body;
}

function dateParams() {
  return { from: filters.from, to: filters.to, device: filters.device, source: filters.source };
}

// ---- sign-in ------------------------------------------------------------------------------

function showSignIn(message) {
  sessionStorage.removeItem(KEY_NAME);
  $('signin').hidden = false;
  $('nav').hidden = true;
  $('filters').hidden = true;
  $('view').replaceChildren();
  $('signin-error').textContent = message || '';
  $('key').focus();
}

async function signIn(event) {
  event.preventDefault();
  const key = $('key').value.trim();
  if (!key) return;
  sessionStorage.setItem(KEY_NAME, key);
  $('key').value = '';
  try {
    await api('devices');
  } catch (e) {
    showSignIn(e instanceof SignedOut ? 'That key does not open this dashboard.' : String(e.message));
    return;
  }
  $('signin').hidden = true;
  render();
}

// ---- filters ------------------------------------------------------------------------------

function setupFilters() {
  const kind = $('f-kind');
  for (const k of KINDS) kind.append(el('option', {}, k));
  $('f-apply').addEventListener('click', () => {
    for (const k of Object.keys(filters)) filters[k] = $('f-' + k).value;
    render();
  });
  $('f-clear').addEventListener('click', () => {
    for (const k of Object.keys(filters)) { filters[k] = ''; $('f-' + k).value = ''; }
    render();
  });
}

async function loadDevices() {
  const select = $('f-device');
  const { devices } = await api('devices');
  select.replaceChildren(el('option', { value: '' }, 'all'));
  for (const d of devices) select.append(el('option', { value: d.device }, d.device));
  select.value = filters.device;
}

// ---- views --------------------------------------------------------------------------------

function pager(load) {
  const more = el('button', { type: 'button', class: 'more' }, 'Load more');
  let cursor = null;
  const step = async () => {
    more.disabled = true;
    const next = await load(cursor);
    cursor = next;
    more.hidden = !next;
    more.disabled = false;
  };
  more.addEventListener('click', () => step().catch(fail));
  return { more, start: step };
}

function kindLabel(kind) {
  return el('span', { class: 'kind k-' + String(kind).replace(/[^a-z_]/g, '') }, kind);
}

async function viewSessions(view) {
  const body = el('tbody');
  const table = el('table', { class: 'grid', id: 'sessions' },
    el('thead', {}, el('tr', {}, ['Last activity', 'Device', 'Agent', 'Started', 'Events', 'Prompts',
      'Commands', 'Failed', 'Files', 'Input tok', 'Output tok', 'Cache tok']
      .map((h) => el('th', {}, h)))), body);
  const { more, start } = pager(async (cursor) => {
    const page = await api('sessions', { ...dateParams(), kind: filters.kind, cursor, limit: 50 });
    for (const s of page.sessions) {
      const link = el('a', { href: '#/session/' + s.id }, when(s.last));
      body.append(el('tr', { class: 'session-row' },
        el('td', {}, link), el('td', { class: 'mono' }, s.device), el('td', {}, s.source),
        el('td', {}, when(s.first)), el('td', { class: 'n' }, num(s.events)),
        el('td', { class: 'n' }, num(s.prompts)), el('td', { class: 'n' }, num(s.commands)),
        el('td', { class: s.failedCommands ? 'n bad' : 'n' }, num(s.failedCommands)),
        el('td', { class: 'n' }, num(s.filesChanged)), el('td', { class: 'n' }, num(s.inputTokens)),
        el('td', { class: 'n' }, num(s.outputTokens)), el('td', { class: 'n' }, num(s.cacheTokens))));
    }
    if (!body.children.length) body.append(el('tr', {}, el('td', { colspan: 12, class: 'empty' }, 'No sessions match.')));
    return page.next;
  });
  view.append(el('h1', {}, 'Sessions'), table, more);
  await start();
}

function tokenChips(d) {
  const chips = [];
  const add = (label, v) => { if (v) chips.push(el('span', { class: 'chip' }, label + ' ' + num(v))); };
  add('in', d.inputTokens); add('out', d.outputTokens); add('cache read', d.cacheReadTokens);
  add('cache write', d.cacheWriteTokens); add('reasoning', d.reasoningTokens);
  if (d.model) chips.push(el('span', { class: 'chip model' }, d.model));
  return el('div', { class: 'chips' }, chips);
}

function pre(text, cls) {
  return el('pre', { class: cls || 'text' }, marked(text));
}

function preview(text, lines) {
  const all = String(text || '').split('\n');
  if (all.length <= lines) return pre(text, 'output');
  return el('details', {}, el('summary', {}, all.length + ' lines'), pre(text, 'output'));
}

function diffLines(d) {
  if (d.diff) return String(d.diff).replace(/\n$/, '').split('\n');
  if (d.content) return String(d.content).split('\n').map((l) => '+' + l);
  const out = [];
  if (d.oldString) for (const l of String(d.oldString).split('\n')) out.push('-' + l);
  if (d.newString) for (const l of String(d.newString).split('\n')) out.push('+' + l);
  return out;
}

function renderDiff(d) {
  const box = el('div', { class: 'diff' });
  for (const line of diffLines(d)) {
    let cls = 'ctx';
    if (line.startsWith('+++') || line.startsWith('---')) cls = 'meta';
    else if (line.startsWith('@@')) cls = 'hunk';
    else if (line.startsWith('+')) cls = 'add';
    else if (line.startsWith('-')) cls = 'del';
    box.append(el('div', { class: 'dl ' + cls }, marked(line)));
  }
  return box;
}

function renderTodos(todos) {
  if (!Array.isArray(todos)) return el('p', { class: 'muted' }, 'no steps');
  return el('ul', { class: 'todos' }, todos.map((t) => {
    const status = String((t && (t.status || t.state)) || '');
    const text = t && typeof t === 'object' ? (t.content || t.step || t.title || JSON.stringify(t)) : String(t);
    return el('li', { class: 'todo ' + status.replace(/[^a-z_]/g, '') }, el('span', { class: 'st' }, status || '·'), ' ', marked(text));
  }));
}

function renderFields(d) {
  if (!d || typeof d !== 'object') return el('p', { class: 'muted' }, d === null ? 'no data' : String(d));
  const dl = el('dl', { class: 'fields' });
  for (const [k, v] of Object.entries(d)) {
    if (k === 'meta') continue;
    dl.append(el('dt', {}, k), el('dd', {}, marked(typeof v === 'string' ? v : JSON.stringify(v))));
  }
  return dl;
}

function eventBody(e) {
  const d = e.data && typeof e.data === 'object' ? e.data : {};
  switch (e.kind) {
    case 'prompt':
      return [pre(d.text || d.command || '')];
    case 'ai_response':
      return [pre(d.lastAssistantMessage || d.text || ''), tokenChips(d)];
    case 'subagent_usage':
      return [el('p', {}, 'Subagent ', el('span', { class: 'mono' }, d.agentId || ''), ' used'), tokenChips(d)];
    case 'command': {
      const failed = Number(d.exitCode || 0) !== 0;
      return [el('div', { class: 'cmd' }, el('span', { class: 'prompt-sign' }, '$ '), marked(d.command || '')),
        el('span', { class: failed ? 'exit bad' : 'exit ok' }, 'exit ' + (d.exitCode ?? 0)),
        d.stdout ? preview(d.stdout, 12) : null, d.stderr ? preview(d.stderr, 12) : null];
    }
    case 'file_diff':
      return [el('div', { class: 'path' }, marked(d.path || ''), ' ',
        el('span', { class: 'add-n' }, '+' + num(d.linesAdded)), ' ',
        el('span', { class: 'del-n' }, '−' + num(d.linesRemoved))), renderDiff(d)];
    case 'planning':
      return [renderTodos(d.todos)];
    case 'context_compact':
      return [el('p', {}, 'Context compacted' + (d.trigger ? ' (' + d.trigger + ')' : ''))];
    case 'plan_decision':
      return [pre(d.planPreview || ''), pre(d.responsePreview || '', 'output')];
    default:
      return [renderFields(d)];
  }
}

function eventCard(e) {
  const d = e.data && typeof e.data === 'object' ? e.data : {};
  const sub = d.agentId || d.sidechain ? el('span', { class: 'badge sub' }, 'subagent') : null;
  return el('article', { class: 'event ev-' + String(e.kind).replace(/[^a-z_]/g, '') },
    el('header', {}, kindLabel(e.kind), sub, el('time', {}, when(e.ts)),
      el('span', { class: 'muted' }, e.source), el('span', { class: 'chain c-' + String(e.chain).replace(/\W/g, '') }, e.chain)),
    eventBody(e));
}

async function viewSession(view, id) {
  const { session: s, kinds } = await api('sessions/' + encodeURIComponent(id));
  const counts = el('div', { class: 'chips' }, Object.entries(kinds).map(([k, n]) => el('span', { class: 'chip' }, k + ' ' + num(n))));
  const stats = el('div', { class: 'stats' },
    [['Device', s.device], ['Agent', s.source], ['From', when(s.first)], ['To', when(s.last)],
      ['Events', num(s.events)], ['Commands', num(s.commands) + ' (' + num(s.failedCommands) + ' failed)'],
      ['Files changed', num(s.filesChanged)],
      ['Tokens in / out / cache', num(s.inputTokens) + ' / ' + num(s.outputTokens) + ' / ' + num(s.cacheTokens)]]
      .map(([k, v]) => el('div', { class: 'stat' }, el('span', { class: 'label' }, k), el('span', { class: 'value' }, v))));
  const list = el('div', { class: 'timeline', id: 'timeline' });
  const { more, start } = pager(async (cursor) => {
    const page = await api('sessions/' + encodeURIComponent(id) + '/events', { kind: filters.kind, cursor, limit: 100 });
    for (const e of page.events) list.append(eventCard(e));
    if (!list.children.length) list.append(el('p', { class: 'empty' }, 'No events match.'));
    return page.next;
  });
  view.append(el('p', {}, el('a', { href: '#/sessions' }, '← all sessions')),
    el('h1', {}, 'Session ' + s.id), stats, counts, list, more);
  await start();
}

async function viewEvents(view) {
  const list = el('div', { class: 'timeline' });
  const { more, start } = pager(async (cursor) => {
    const page = await api('events', { ...dateParams(), kind: filters.kind, cursor, limit: 50 });
    for (const e of page.events) {
      const card = eventCard(e);
      card.querySelector('header').append(el('a', { href: '#/session/' + e.session }, 'session ' + e.session));
      list.append(card);
    }
    if (!list.children.length) list.append(el('p', { class: 'empty' }, 'No events match.'));
    return page.next;
  });
  view.append(el('h1', {}, 'Events'), list, more);
  await start();
}

// Bars per day, one stacked segment per series; values[i][day] for series i.
function barChart(title, days, series, values) {
  const W = 720, H = 200, pad = 36;
  const totals = days.map((_, j) => values.reduce((s, v) => s + (v[j] || 0), 0));
  const max = Math.max(1, ...totals);
  const bw = Math.max(2, (W - pad) / Math.max(1, days.length) - 2);
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H + 24}`, class: 'chart', role: 'img', 'aria-label': title });
  chart.append(svg('text', { x: 0, y: 12, class: 'axis' }, num(max)));
  chart.append(svg('line', { x1: pad, y1: H, x2: W, y2: H, class: 'base' }));
  days.forEach((day, j) => {
    let y = H;
    const x = pad + j * (bw + 2);
    series.forEach((name, i) => {
      const v = values[i][j] || 0;
      if (!v) return;
      const h = (v / max) * (H - 16);
      y -= h;
      const bar = svg('rect', { x, y, width: bw, height: Math.max(h, 0.5), class: 's' + (i % 8) });
      bar.append(svg('title', {}, `${day} · ${name}: ${num(v)}`));
      chart.append(bar);
    });
    if (days.length <= 16 || j % Math.ceil(days.length / 8) === 0) {
      chart.append(svg('text', { x, y: H + 16, class: 'axis' }, day.slice(5)));
    }
  });
  const legend = el('div', { class: 'legend' }, series.map((n, i) => el('span', {}, el('i', { class: 's' + (i % 8) }), n)));
  return el('figure', { class: 'card' }, el('figcaption', {}, title), chart, legend);
}

function series(rows, key, by) {
  const days = [...new Set(rows.map((r) => r.day))].sort();
  const names = [...new Set(rows.map(by))].sort();
  const values = names.map((n) => days.map((d) => rows.filter((r) => r.day === d && by(r) === n).reduce((s, r) => s + key(r), 0)));
  return { days, names, values };
}

async function viewTeam(view) {
  const params = dateParams();
  if (!params.from) params.from = new Date(Date.now() - 29 * 86400000).toISOString().slice(0, 10);
  const t = await api('team', params);
  view.append(el('h1', {}, 'Team over time'), el('p', { class: 'muted' }, 'From ' + params.from + (params.to ? ' to ' + params.to : ' to today')));
  const ev = series(t.days, (r) => r.events, (r) => r.device);
  view.append(barChart('Events per day, by device', ev.days, ev.names, ev.values));
  const tok = series(t.days, (r) => r.inputTokens + r.outputTokens + r.cacheTokens, (r) => r.device);
  view.append(barChart('Tokens per day (input + output + cache), by device', tok.days, tok.names, tok.values));
  const totalAgents = t.agents.reduce((s, a) => s + a.events, 0) || 1;
  const mix = el('figure', { class: 'card' }, el('figcaption', {}, 'Agent mix'),
    t.agents.map((a, i) => el('div', { class: 'mix' }, el('span', { class: 'mix-name' }, a.source),
      el('span', { class: 'mix-bar' }, el('i', { class: 's' + (i % 8) + ' w' + Math.round((a.events / totalAgents) * 20) })),
      el('span', { class: 'n' }, num(a.events)))));
  const files = el('table', { class: 'grid' }, el('thead', {}, el('tr', {}, ['File', 'Changes', 'Added', 'Removed'].map((h) => el('th', {}, h)))),
    el('tbody', {}, t.files.map((f) => el('tr', {}, el('td', { class: 'mono' }, marked(f.path)), el('td', { class: 'n' }, num(f.changes)),
      el('td', { class: 'n add-n' }, '+' + num(f.linesAdded)), el('td', { class: 'n del-n' }, '−' + num(f.linesRemoved))))));
  const devices = {};
  for (const r of t.days) {
    const d = devices[r.device] || (devices[r.device] = { events: 0, input: 0, output: 0, cache: 0 });
    d.events += r.events; d.input += r.inputTokens; d.output += r.outputTokens; d.cache += r.cacheTokens;
  }
  const perDevice = el('table', { class: 'grid' }, el('thead', {}, el('tr', {}, ['Device', 'Events', 'Input tok', 'Output tok', 'Cache tok'].map((h) => el('th', {}, h)))),
    el('tbody', {}, Object.entries(devices).map(([k, d]) => el('tr', {}, el('td', { class: 'mono' }, k), el('td', { class: 'n' }, num(d.events)),
      el('td', { class: 'n' }, num(d.input)), el('td', { class: 'n' }, num(d.output)), el('td', { class: 'n' }, num(d.cache))))));
  view.append(mix, el('h2', {}, 'Per device'), perDevice, el('h2', {}, 'Most-changed files'), files);
}

async function viewChain(view) {
  const c = await api('chain');
  const table = el('table', { class: 'grid', id: 'chain' }, el('thead', {}, el('tr', {}, ['Device', ...CHAIN_STATES].map((h) => el('th', {}, h)))),
    el('tbody', {}, c.devices.map((d) => el('tr', {}, el('td', { class: 'mono' }, d.device),
      CHAIN_STATES.map((s) => el('td', { class: 'n' + (d.counts[s] && (s === 'gap' || s === 'unverified') ? ' bad' : '') }, num(d.counts[s])))))));
  const gaps = c.gaps.length
    ? el('table', { class: 'grid' }, el('thead', {}, el('tr', {}, ['Device', 'Event', 'Event time', 'Received'].map((h) => el('th', {}, h)))),
      el('tbody', {}, c.gaps.map((g) => el('tr', {}, el('td', { class: 'mono' }, g.device), el('td', { class: 'mono' }, g.id), el('td', {}, when(g.ts)), el('td', {}, when(g.receivedAt))))))
    : el('p', { class: 'muted' }, 'No gaps: every chained event follows one that arrived.');
  view.append(el('h1', {}, 'Chain integrity'),
    el('p', { class: 'muted' }, 'linked: follows a stored event · new chain: starts one · gap: its predecessor never arrived · unsigned: no signature · unverified: signed, sent without a device key'),
    table, el('h2', {}, 'Gaps'), gaps);
}

// ---- routing ------------------------------------------------------------------------------

function fail(e) {
  if (e instanceof SignedOut) { showSignIn('Your viewer key was refused; sign in again.'); return; }
  $('view').append(el('p', { class: 'error', role: 'alert' }, 'Could not load: ' + e.message));
}

async function render() {
  if (!sessionStorage.getItem(KEY_NAME)) { showSignIn(''); return; }
  $('signin').hidden = true;
  $('nav').hidden = false;
  $('filters').hidden = false;
  const view = $('view');
  view.replaceChildren();
  const [route, arg] = (location.hash.replace(/^#\/?/, '') || 'sessions').split('/');
  for (const a of document.querySelectorAll('#nav a')) a.classList.toggle('active', a.dataset.view === route);
  try {
    await loadDevices();
    if (route === 'session' && arg) await viewSession(view, arg);
    else if (route === 'team') await viewTeam(view);
    else if (route === 'chain') await viewChain(view);
    else if (route === 'events') await viewEvents(view);
    else await viewSessions(view);
    view.dataset.ready = route;
  } catch (e) {
    fail(e);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('signin-form').addEventListener('submit', signIn);
  $('signout').addEventListener('click', () => { showSignIn(''); });
  setupFilters();
  window.addEventListener('hashchange', render);
  render();
});
