// The console page. Every text that comes from the engine is written with
// textContent (never as markup): descriptions carry what clients typed.
'use strict';

let csrf = '';
let rights = {};
let events = null;
const charts = {};

function $(id) { return document.getElementById(id); }

function status(text) { $('status').textContent = text || ''; }

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text === undefined || text === null ? '' : String(text);
  row.appendChild(td);
  return td;
}

function button(parent, label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.addEventListener('click', onClick);
  parent.appendChild(b);
  return b;
}

async function api(method, path, body) {
  const options = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  if (method !== 'GET') options.headers['X-CSRF-Token'] = csrf;
  const response = await fetch(path, options);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) {
    const error = new Error(data && data.error ? data.error : response.statusText);
    error.status = response.status;
    throw error;
  }
  return data;
}

function show(view) {
  for (const id of ['login-view', 'password-view', 'main-view']) $(id).hidden = id !== view;
  $('who').hidden = view === 'login-view';
}

function enter(session) {
  csrf = session.csrf;
  rights = session.rights || {};
  $('user-name').textContent = session.user;
  if (session.mustChangePassword) { show('password-view'); return; }
  show('main-view');
  $('dialer-view').hidden = !rights.dialer;
  startEvents();
  api('GET', '/api/state').then(render).catch(() => {});
}

function startEvents() {
  if (events) events.close();
  events = new EventSource('/api/events');
  events.addEventListener('state', e => render(JSON.parse(e.data)));
  events.addEventListener('closed', () => { events.close(); events = null; status('The engine ended the session.'); show('login-view'); });
}

function duration(seconds) {
  const s = Math.max(0, seconds | 0);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return (h ? h + 'h ' : '') + (h || m ? m + 'm ' : '') + (s % 60) + 's';
}

async function act(body) {
  try {
    const result = await api('POST', '/api/action', body);
    status(result.done);
  } catch (e) { status(e.message); }
}

function renderLive(state) {
  const body = $('live').tBodies[0];
  body.replaceChildren();
  for (const machine of state.machines) {
    const row = body.insertRow();
    row.className = 'machine';
    row.dataset.machine = machine.address;
    cell(row, machine.address); cell(row, machine.user); cell(row, machine.level);
    cell(row, ''); cell(row, ''); cell(row, ''); cell(row, '');
    const actions = cell(row, '');
    if (rights.control)
      button(actions, 'Terminate all', () => act({ action: 'terminate-machine', machine: machine.address }));
    button(actions, 'Message', () => {
      const text = window.prompt('Message to ' + machine.address);
      if (text) act({ action: 'message', machine: machine.address, text });
    });
    button(actions, 'Request', () => act({ action: 'request', machine: machine.address }));
    for (const session of machine.sessions) {
      const r = body.insertRow();
      r.className = 'session';
      r.dataset.machine = machine.address;
      r.dataset.session = String(session.number);
      cell(r, ''); cell(r, ''); cell(r, ''); cell(r, session.number); cell(r, session.service);
      cell(r, session.description).className = 'description';
      cell(r, duration(session.seconds));
      const a = cell(r, '');
      if (rights.control)
        button(a, 'Terminate', () => act({ action: 'terminate-session', machine: machine.address, session: String(session.number) }));
    }
  }
}

function renderEnded(state) {
  const body = $('ended').tBodies[0];
  body.replaceChildren();
  for (const s of (state.ended || []).slice().reverse()) {
    const row = body.insertRow();
    cell(row, s.machine); cell(row, s.user); cell(row, s.number); cell(row, s.service);
    cell(row, s.description).className = 'description';
    cell(row, duration(s.seconds)); cell(row, s.sent); cell(row, s.received);
  }
}

function renderServices(state) {
  const body = $('service-states').tBodies[0];
  body.replaceChildren();
  const startStop = rights.startStop || {};
  for (const [name, st] of Object.entries(state.services)) {
    const row = body.insertRow();
    row.dataset.service = name;
    cell(row, name); cell(row, st);
    const actions = cell(row, '');
    if (startStop[name]) {
      if (st === 'running') button(actions, 'Stop', () => act({ action: 'service-stop', service: name }));
      else button(actions, 'Start', () => act({ action: 'service-start', service: name }));
    }
  }
}

// The dialer's profiles (sent only to users who may edit the dialer), with
// the state and status of their last event.
function renderDialer(state) {
  const body = $('dialer-profiles').tBodies[0];
  body.replaceChildren();
  for (const p of state.dialerProfiles || []) {
    const row = body.insertRow();
    row.dataset.profile = p.name;
    cell(row, p.name); cell(row, p.entry); cell(row, p.user);
    cell(row, p.enabled === undefined ? '' : (p.enabled ? 'yes' : 'no (disabled)'));
    cell(row, p.state || ''); cell(row, p.status).className = 'description';
    const actions = cell(row, '');
    if (rights.dialer) {
      button(actions, 'Dial', () => act({ action: 'dial', profile: p.name }));
      button(actions, 'Hang up', () => act({ action: 'hang-up', profile: p.name }));
    }
  }
}

function renderScroll(state) {
  const list = $('scroll');
  list.replaceChildren();
  for (const item of state.scroll.slice().reverse()) {
    const li = document.createElement('li');
    li.className = item.kind;
    const when = new Date(item.time * 1000).toLocaleTimeString();
    li.textContent = when + ' ' + item.kind + (item.title ? ' ' + item.title : '') + (item.text ? ': ' + item.text : '');
    list.appendChild(li);
  }
  if (state.dialer && state.dialer.param1 !== undefined)
    $('dialer-state').textContent = [state.dialer.param1, state.dialer.param2, state.dialer.param3].filter(Boolean).join(' ');
}

function plot(id, labels, datasets, stacked) {
  if (typeof Chart === 'undefined') { $('no-charts').hidden = false; return; }
  if (!charts[id]) {
    charts[id] = new Chart($(id), {
      type: stacked ? 'bar' : 'line',
      data: { labels, datasets },
      options: { animation: false, scales: { x: { stacked }, y: { stacked, beginAtZero: true } } },
    });
  } else {
    charts[id].data.labels = labels;
    charts[id].data.datasets = datasets;
    charts[id].update();
  }
}

function renderCharts(state) {
  const labels = state.history.map(m => new Date(m.minute * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }));
  const series = key => {
    const names = new Set();
    for (const m of state.history) for (const n of Object.keys(m[key])) names.add(n);
    return [...names].map(n => ({ label: n, data: state.history.map(m => m[key][n] || 0) }));
  };
  plot('chart-service', labels, series('byService'), true);
  plot('chart-user', labels, series('byUser'), true);
  plot('chart-sessions', labels, [{ label: 'sessions', data: state.history.map(m => m.sessions) }], false);
}

function render(state) {
  renderLive(state);
  renderEnded(state);
  renderServices(state);
  renderDialer(state);
  renderScroll(state);
  renderCharts(state);
}

const listColumns = {
  services: ['name', 'type', 'description', 'interface', 'port', 'enabled', 'state'],
  accounts: ['kind', 'name', 'realName', 'description', 'enabled', 'mustChangePassword', 'members'],
  locations: ['pattern', 'user'],
  cache: ['setting', 'value'],
};

async function showList(what) {
  const table = $('list');
  table.tHead.replaceChildren();
  table.tBodies[0].replaceChildren();
  let rows;
  try { rows = await api('GET', '/api/' + what); } catch (e) { status(e.message); return; }
  const head = table.tHead.insertRow();
  for (const c of listColumns[what]) cell(head, c);
  for (const r of rows) {
    const row = table.tBodies[0].insertRow();
    for (const c of listColumns[what]) cell(row, Array.isArray(r[c]) ? r[c].join(', ') : r[c]);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('login-form').addEventListener('submit', async e => {
    e.preventDefault();
    status('');
    try {
      const session = await api('POST', '/api/login', { user: $('login-user').value, password: $('login-password').value });
      $('login-password').value = '';
      enter(session);
    } catch (err) { status(err.message); }
  });
  $('password-form').addEventListener('submit', async e => {
    e.preventDefault();
    if ($('new-password').value !== $('new-password-2').value) { status('The two new passwords differ.'); return; }
    try {
      await api('POST', '/api/password', { old: $('old-password').value, new: $('new-password').value });
      for (const id of ['old-password', 'new-password', 'new-password-2']) $(id).value = '';
      enter(await api('GET', '/api/session'));
    } catch (err) { status(err.message); }
  });
  $('logout').addEventListener('click', async () => {
    try { await api('POST', '/api/logout', {}); } catch (e) { /* gone already */ }
    if (events) { events.close(); events = null; }
    show('login-view');
  });
  $('commit').addEventListener('click', () => act({ action: 'commit' }));
  $('dialer-refresh').addEventListener('click', async () => {
    try { renderDialer({ dialerProfiles: await api('GET', '/api/dialer') }); } catch (e) { status(e.message); }
  });
  for (const b of document.querySelectorAll('[data-list]')) b.addEventListener('click', () => showList(b.dataset.list));
  api('GET', '/api/session').then(enter).catch(() => show('login-view'));
});
