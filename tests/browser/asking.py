"""Waiting in a real browser for what the server answers."""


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
