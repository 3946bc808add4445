// The live-reload shared worker: one event stream to the development server
// for every page of its origin in this browser. Each page that connects gets
// the latest build event at once, then every build event as it comes.
const ports = new Set();
let last = null;
let source = null;

function listen() {
  source = new EventSource('/livereload');
  source.addEventListener('build', (e) => {
    last = e.data;
    for (const port of ports) port.postMessage(last);
  });
  // While the stream is away the last event may be stale; the server sends
  // the current build first when it is back.
  source.addEventListener('error', () => {
    last = null;
  });
}

onconnect = (e) => {
  const port = e.ports[0];
  ports.add(port);
  port.onmessage = (m) => {
    if (m.data === 'bye') ports.delete(port);
  };
  if (last !== null) port.postMessage(last);
  if (!source) listen();
};
