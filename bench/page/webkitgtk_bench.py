#!/usr/bin/python3
"""Page benchmark in WebKitGTK 2.50, the engine of the window, without the program.

Shows ui/ in a WebKitGTK view on its own URI scheme with the window's
Content-Security-Policy and a bridge that answers every command and emits
nothing, runs bench/page/measure.js in it and prints its JSON result.
With --screenshot it instead draws a full book (depth 50, three exchanges a
level, trades, LULD band) and saves a picture of the window.

Needs an X display:
  xvfb-run -a -s "-screen 0 1400x900x24" bench/page/webkitgtk_bench.py [--updates N] ...
"""
import argparse
import json
import pathlib
import subprocess

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
gi.require_version('Soup', '3.0')
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
UI = HERE.parent.parent / 'ui'
TYPES = {'/index.html': 'text/html', '/main.js': 'text/javascript', '/styles.css': 'text/css'}
CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';"

BRIDGE = """
(() => {
  const listeners = new Map();
  window.__pageErrors = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__pageErrors.push('csp ' + e.violatedDirective));
  window.addEventListener('error', (e) => window.__pageErrors.push(e.message));
  const state = { symbol: 'ABAT', connected: true, depth: 50, ibkr_rows: 20, stats_visible: true, always_on_top: false,
    company_info: { long_name: 'American Battery Technology Co', industry: 'Basic Materials', category: 'Metals & Mining' } };
  window.depthpane = {
    invoke: (command) => Promise.resolve(command === 'get_state' ? state : null),
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return () => {};
    },
  };
  window.__emit = (event, payload) => (listeners.get(event) || []).forEach((h) => h({ event, payload }));
})();
"""

FULL_BOOK = """
const EX = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'NYSE', 'BYX'];
const level = (price, i) => ({ price, total_size: 0,
  exchanges: [0, 1, 2].map((k) => [EX[(i + k * 3) % 8], 100 * (((i * 7 + k * 5) % 23) + 1)]) });
const side = (start, step) => Array.from({ length: 50 }, (_, i) => level(Math.round((start + step * i) * 100) / 100, i));
document.getElementById('luld-checkbox').click();
__emit('luld-connection-status', { connected: true });
__emit('luld-update', { symbol: 'ABAT', limit_up: 13.58, limit_down: 11.12, indicator: null });
const prices = [12.35, 12.35, 12.36, 12.34, 12.34, 12.35, 12.37, 12.36, 12.36, 12.33];
for (let i = 0; i < 60; i++) {
  __emit('trade-update', { time: '10:40:' + String(i).padStart(2, '0'), price: prices[i % 10],
    size: 100 * ((i % 9) + 1), exchange: EX[i % 8] });
}
__emit('depth-update', { bids: side(12.34, -0.01), asks: side(12.36, 0.01), spread: 0.02, best_bid: 12.34,
  best_ask: 12.36, update_count: 18342, pressure: 1.1234, pressure_z: -1.37, cumulative_delta: 1523.45,
  upticks: 48, downticks: 31, total_volume: 3456789, vwap: 12.3187 });
return window.__pageErrors;
"""


def serve(request):
    path = request.get_path()
    if path not in TYPES:
        request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), 'not found', Gio.IOErrorEnum.NOT_FOUND))
        return
    data = (UI / path.lstrip('/')).read_bytes()
    response = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data))
    response.set_content_type(TYPES[path])
    headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
    headers.append('Content-Security-Policy', CSP)
    response.set_http_headers(headers)
    request.finish_with_response(response)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--updates', type=int, default=10000)
    parser.add_argument('--trades-per-update', type=int, default=10)
    parser.add_argument('--depth', type=int, default=50)
    parser.add_argument('--exchanges', type=int, default=3)
    parser.add_argument('--checkpoint-every', type=int, default=1000)
    parser.add_argument('--viewport', default='760x450')
    parser.add_argument('--screenshot', metavar='PNG', help='draw a full book and save a picture instead')
    args = parser.parse_args()
    width, height = (int(x) for x in args.viewport.split('x'))

    context = WebKit2.WebContext.get_default()
    context.register_uri_scheme('depthpane', serve)
    context.get_security_manager().register_uri_scheme_as_secure('depthpane')
    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript.new(BRIDGE, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(content)
    window = Gtk.Window()
    window.set_default_size(width, height)
    window.add(view)
    window.show_all()
    outcome = {'status': 0}

    def finish(view, result):
        try:
            value = view.call_async_javascript_function_finish(result)
            text = value.to_json(2)
            if args.screenshot:
                errors = json.loads(text)
                if errors:
                    print('page errors:', errors)
                    outcome['status'] = 1
                # Give the view time to paint before the picture is taken.
                GLib.timeout_add(2000, take_screenshot)
                return
            print(text)
        except GLib.Error as error:
            print('script failed:', error.message)
            outcome['status'] = 1
        Gtk.main_quit()

    def take_screenshot():
        subprocess.run(f'xwd -root -silent | convert xwd:- -crop {width}x{height}+0+0 +repage "{args.screenshot}"',
                       shell=True, check=True)
        print('saved', args.screenshot)
        Gtk.main_quit()
        return False

    def run():
        if args.screenshot:
            body = FULL_BOOK
        else:
            config = {'updates': args.updates, 'tradesPerUpdate': args.trades_per_update, 'depth': args.depth,
                      'exchangesPerLevel': args.exchanges, 'checkpointEvery': args.checkpoint_every}
            measure = (HERE / 'measure.js').read_text()
            body = f'return await ({measure})({json.dumps(config)});'
        view.call_async_javascript_function(body, -1, None, None, None, None, finish)
        return False

    def loaded(view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(300, run)

    view.connect('load-changed', loaded)
    view.load_uri('depthpane://app/index.html')
    Gtk.main()
    return outcome['status']


if __name__ == '__main__':
    raise SystemExit(main())
