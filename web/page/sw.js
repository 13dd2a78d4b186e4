// Keeps the page working offline once it has loaded: every file is fetched
// from the network when there is one (so a new build is seen at once) and
// kept, and taken from what was kept when there is none.
const CACHE = 'vola-studio';
const FILES = ['./', 'index.html', 'style.css', 'app.js', 'files.js', 'png.js', 'sw.js',
  'vola/index.js', 'vola/vola_wasm.mjs', 'vola/vola_wasm.wasm'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const response = await fetch(request);
      if (response.ok) await cache.put(request, response.clone());
      return response;
    } catch (offline) {
      const kept = await cache.match(request, { ignoreSearch: true });
      if (kept) return kept;
      throw offline;
    }
  })());
});
