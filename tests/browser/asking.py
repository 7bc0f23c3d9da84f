"""Waiting in a real browser for what the server answers."""
import itertools


def click_until(page, button, shown):
    """Clicks ``button`` until the JavaScript condition ``shown`` holds, for
    a server answer that may come before or after what the tab reported
    (both are carried out on worker threads, in no fixed order); False if
    it never does."""
    from playwright.sync_api import TimeoutError as PlaywrightTimeout
    for _ in range(40):
        page.locator(button).click()
        try:
            page.wait_for_function(shown, timeout=250)
            return True
        except PlaywrightTimeout:
            continue
    return False


def wait_report(page, text):
    """Waits until the app's paragraph of class "report" reads ``text``."""
    page.wait_for_function(f"document.querySelector('p.report')?.innerText === {text!r}")


_SETTLE = """token => {
    const ws = velmora.connection.ws;
    const answered = (window.__velmoraSettled ||= new Set());
    ws.addEventListener('message', function seen(ev) {
        if (typeof ev.data !== 'string' || !ev.data.includes(token)) return;
        const frame = JSON.parse(ev.data);
        if (frame.func !== 'pong' || frame.data !== token) return;
        answered.add(token);
        ws.removeEventListener('message', seen);
    });
    return velmora.sendFrame({type: 'ping', data: token, settled: true});
}"""

_settle_tokens = itertools.count(1)


def settle(page):
    """Waits until the server has carried out everything this tab sent it so
    far (handlers on worker threads, page hooks, the refreshes after them)
    and what that sent has arrived and been drawn: the positive sign to wait
    for before checking that something did not change."""
    token = f"settled {next(_settle_tokens)}"
    assert page.evaluate(_SETTLE, token), "the tab is not connected"
    page.wait_for_function("token => window.__velmoraSettled.has(token)", arg=token)
    page.evaluate(NEXT_FRAME)


# Resolves once the page has drawn its next frame.
NEXT_FRAME = "() => new Promise((done) => requestAnimationFrame(() => done()))"


_RECORD_SENT = """() => {
    const ws = velmora.connection.ws;
    if (ws.__sent) return;
    ws.__sent = [];
    const send = ws.send.bind(ws);
    ws.send = (text) => { ws.__sent.push(JSON.parse(text)); return send(text); };
}"""


def record_sent(page):
    """From now on the tab's socket keeps the frames it sends, for ``wait_sent``."""
    page.evaluate(_RECORD_SENT)


def wait_sent(page, condition):
    """Waits until the tab has sent a frame for which the JavaScript
    expression ``condition`` (of ``frame``) holds, since ``record_sent``."""
    page.wait_for_function(f"(velmora.connection.ws?.__sent || []).some((frame) => {condition})")
