#pragma once
// The page the browser check loads from the host web application, once per
// origin. Its hash names the environment manager's port, the access token
// (only the allowed origin's page is given it) and a marker file prefix; it
// tries what a page may try (read /debug/ping, run a PC command by fetch
// and by an image tag, with a token it holds also by an image, a no-cors
// fetch and a GET form, open /ws) and writes what happened into the page:
//   RESULT {"ping":...,"pco":...,"ws":...}

#include <string_view>

namespace hostsim::web {

inline constexpr std::string_view kProbePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body><pre id="result">running</pre>
<script>
(async () => {
  const p = new URLSearchParams(location.hash.slice(1));
  const port = p.get('yvo');
  const base = 'http://127.0.0.1:' + port;
  const token = p.get('token') || '';
  const marker = p.get('marker') || '/tmp/probe-marker';
  const withToken = (url) => token ? url + '&token=' + encodeURIComponent(token) : url;
  const out = {};
  try {
    const r = await fetch(base + '/debug/ping');
    out.ping = r.status + ':' + (await r.text());
  } catch (e) { out.ping = 'blocked'; }
  try {
    const r = await fetch(withToken(base + '/api/pco?wait=true&cmd=' + encodeURIComponent('touch ' + marker + '-fetch')));
    out.pco = r.status + ':' + (await r.text());
  } catch (e) { out.pco = 'blocked'; }
  await new Promise((done) => {
    const img = new Image();
    img.onload = img.onerror = () => done();
    img.src = base + '/api/pco?wait=true&cmd=' + encodeURIComponent('touch ' + marker + '-img');
  });
  // With the token learnt, the requests a page makes that carry no Origin:
  // an image, a no-cors fetch and a GET form, each with the token in the query.
  if (token) {
    const touch = (what) => base + '/api/pco?wait=true&cmd=' + encodeURIComponent('touch ' + marker + '-' + what);
    await new Promise((done) => {
      const img = new Image();
      img.onload = img.onerror = () => done();
      img.src = withToken(touch('img-token'));
    });
    try { await fetch(withToken(touch('nocors')), { mode: 'no-cors' }); } catch (e) {}
    await new Promise((done) => {
      const frame = document.createElement('iframe');
      frame.name = 'sink';
      document.body.appendChild(frame);
      const form = document.createElement('form');
      form.method = 'GET';
      form.target = 'sink';
      form.action = base + '/api/pco';
      for (const [name, value] of [['wait', 'true'], ['cmd', 'touch ' + marker + '-form'], ['token', token]]) {
        const input = document.createElement('input');
        input.type = 'hidden';
        input.name = name;
        input.value = value;
        form.appendChild(input);
      }
      document.body.appendChild(form);
      frame.onload = () => done();
      setTimeout(done, 3000);
      form.submit();
    });
  }
  let ws = null, wsResult = null;
  try {
    ws = new WebSocket('ws://127.0.0.1:' + port + '/ws', token ? ['quovanta', 'quovanta.token.' + token] : []);
    ws.onmessage = (m) => { wsResult = 'message:' + m.data; ws.close(); };
    ws.onerror = () => { wsResult = wsResult || 'error'; };
  } catch (e) { wsResult = 'throw'; }
  // A headless browser's virtual time stands still only while a fetch is
  // under way: the server's slow answers give the socket real time.
  for (let i = 0; i < 50 && wsResult === null; ++i) await fetch('/pages/wait?ms=100');
  out.ws = wsResult || 'timeout';
  document.getElementById('result').textContent = 'RESULT ' + JSON.stringify(out);
})();
</script></body></html>
)HTML";

}  // namespace hostsim::web
