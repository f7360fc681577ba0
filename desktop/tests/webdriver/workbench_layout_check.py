#!/usr/bin/python3
"""The workbench's layout and keyboard in headless Chromium (through
chromedriver), on the built page served over loopback with a stand-in for
the program's bridge: the regions' sizes, the application bar's overflow
into the More applications menu at a window height where not all containers
fit, the menu's keys (Down opens it, End, Home and a letter move, Escape
closes it and gives the focus back), the output panel's splitter keys and
the confirmation dialog's focus and Escape. Real key input reaches the page
here, which WebKit's driver does not give everywhere. Prints one "FAIL ..."
line per failed check and a summary line; exits 77 when Chromium or
chromedriver is missing.

  workbench_layout_check.py --dist DIR [--chromedriver chromedriver] [--screens DIR]
"""
import argparse
import functools
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_client import ELEMENT, Checks, Driver, WebDriverError  # noqa: E402

check = Checks()


# Twelve applications with a left container each (no main module: the page
# never starts them), one package issue, and the Settings answers.
CONTAINERS = ["Accounts", "Builds", "Catalog", "Database", "Editor", "Files", "Git", "Hosts", "Issues", "Jobs",
              "Keys", "Logs"]
DISCOVERED = {
    "applications": [{
        "id": "dev.layout.%s" % name.lower(), "name": name, "publisher": "Fixture", "version": "1.0.0",
        "main": "./main.js", "permissions": [], "activationEvents": [],
        "contributes": {"commands": [], "viewContainers": [{"id": "c", "title": name, "icon": "quovanta:folder",
                                                            "location": "left"}],
                        "views": [], "menus": {"view/title": []}}} for name in CONTAINERS],
    "diagnostics": [{"folder": "broken", "message": "manifest is not valid JSON"}],
}
ANSWERS = {
    "discover_applications": DISCOVERED,
    "settings_get": {"autostart": False, "minimized": False, "applicationVersion": "1.1.24"},
    "application_manager_list": [{"id": "dev.layout.logs", "name": "Logs", "version": "1.0.0",
                                  "icon": "quovanta:folder", "folder": "/apps/logs"}],
}
# The program's bridge as the page meets it, before any script of the page.
BRIDGE = """
(() => {
  const answers = %s;
  window.__calls = [];
  window.quovanta = {
    invoke(command, args) {
      window.__calls.push(command);
      return command in answers ? Promise.resolve(structuredClone(answers[command])) : Promise.resolve(null);
    },
    listen() { return () => {}; },
  };
})();
""" % json.dumps(ANSWERS)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def rect_of(driver, css):
    return driver.script("const r = document.querySelector(arguments[0])?.getBoundingClientRect();"
                         " return r ? {width: r.width, height: r.height, top: r.top, left: r.left} : null;", css)


def focused_label(driver):
    return driver.script("const e = document.activeElement; return e?.getAttribute('aria-label') ?? e?.textContent"
                         " ?? null;")


def layout(driver):
    driver.set_window_size(1280, 800)
    driver.get(URL)
    check(driver.wait_script("return document.querySelector('.status-bar')?.textContent.includes('Ready') || null;"),
          "the mocked workbench is ready")
    bars = {name: rect_of(driver, css) for name, css in
            (("app", ".app-bar"), ("status", ".status-bar"), ("applications", ".application-bar"))}
    check(bars["app"] and bars["app"]["height"] == 36, "the app bar is 36 px high: %s" % bars["app"])
    check(bars["status"] and bars["status"]["height"] == 28, "the status bar is 28 px high: %s" % bars["status"])
    check(bars["applications"] and bars["applications"]["width"] == 48,
          "the application bar is 48 px wide: %s" % bars["applications"])

    # A low window: not every container fits; one place goes to the More
    # button and the rest to its menu.
    driver.set_window_size(1000, 560)
    room = driver.wait_script("const upper = document.querySelector('.application-bar-upper');"
                              " const items = upper.querySelectorAll('.application-bar-item');"
                              " return items.length && items[items.length - 1].getAttribute('aria-label') ==="
                              " 'More applications' ? {height: upper.clientHeight, items: items.length} : null;")
    if not check(room is not None, "a low window shows the More applications button"):
        return
    fits = int(room["height"] // 48)
    check(room["items"] == fits, "the bar shows %d containers and More in %d px: %s" % (fits - 1, room["height"], room))
    shown = fits - 1

    # The keyboard: Down opens the menu on its first entry.
    driver.script("document.querySelector('[aria-label=\"More applications\"]').focus();")
    driver.press("ArrowDown")
    entries = driver.wait_script("return [...document.querySelectorAll('.menu-dropdown [role^=menuitem]')]"
                                 ".map((e) => e.textContent);")
    check(entries == CONTAINERS[shown:], "the menu lists the containers that did not fit: %s" % entries)
    check(focused_label(driver) == CONTAINERS[shown], "Down focuses the first entry: %s" % focused_label(driver))
    # The menu opens 4 px right of its button, top-aligned with it, kept
    # 4 px inside the window at the top and 8 px at the bottom.
    place = driver.script("const m = document.querySelector('.menu-dropdown').getBoundingClientRect();"
                          " const b = document.querySelector('[aria-label=\"More applications\"]')"
                          ".getBoundingClientRect();"
                          " return {left: m.left, top: m.top, right: b.right,"
                          " expected: Math.max(4, Math.min(b.top, innerHeight - 8 - m.height))};")
    check(place["left"] == place["right"] + 4 and place["top"] == place["expected"],
          "the menu opens beside its button: %s" % place)
    driver.press("End")
    check(focused_label(driver) == CONTAINERS[-1], "End moves to the last entry: %s" % focused_label(driver))
    driver.press("ArrowDown")
    check(focused_label(driver) == CONTAINERS[shown], "Down wraps to the first: %s" % focused_label(driver))
    driver.press("Home")
    letter = next(name for name in CONTAINERS[shown + 1:])
    driver.press(letter[0].lower())
    check(focused_label(driver) == letter, "a letter moves to the entry it begins: %s" % focused_label(driver))
    if driver.screens:
        driver.screenshot(os.path.join(driver.screens, "chromium-more-menu.png"))
    driver.press("Escape")
    check(driver.wait_script("return !document.querySelector('.menu-dropdown');"), "Escape closes the menu")
    check(focused_label(driver) == "More applications", "and gives the focus back to its button: %s"
          % focused_label(driver))

    # The output panel's splitter follows its keys within its bounds.
    driver.set_window_size(1280, 800)
    driver.script("document.querySelector('.status-bar [aria-pressed]').click();")
    handle = driver.wait_find('[aria-label="Resize output panel"]')
    height = lambda: rect_of(driver, ".output-region")["height"]  # noqa: E731
    start = driver.wait_script("return document.querySelector('.output-region')?.getBoundingClientRect().height;")
    check(start == 166, "the output panel starts 166 px high: %s" % start)
    driver.script("arguments[0].focus();", {ELEMENT: handle})
    driver.press("ArrowUp", "ArrowUp")
    check(height() == 186, "Up grows it by 10 px a press: %s" % height())
    driver.press("Home")
    check(height() == 100, "Home gives the smallest, 100 px: %s" % height())
    inner = driver.script("return window.innerHeight;")
    driver.press("End")
    check(height() == min(480, int(inner * 0.65)), "End gives the largest: %s of %s" % (height(), inner))

    # The confirmation dialog: the cancel button has the focus, Escape cancels.
    driver.script("document.querySelector('[aria-label=\"Settings\"]').click();")
    button = driver.wait_find('[aria-label="Uninstall Logs"]')
    driver.click(button)
    dialog = driver.wait_script("return document.querySelector('[role=alertdialog]')?.textContent ?? null;")
    check(dialog and "Uninstall Logs?" in dialog, "Uninstall asks first: %s" % dialog)
    check(focused_label(driver) == "Cancel", "the dialog opens with the focus on Cancel: %s" % focused_label(driver))
    if driver.screens:
        driver.screenshot(os.path.join(driver.screens, "chromium-confirmation.png"))
    driver.press("Escape")
    check(driver.wait_script("return !document.querySelector('[role=alertdialog]');"), "Escape cancels it")
    calls = driver.script("return window.__calls;")
    check("application_manager_remove" not in calls, "a cancelled uninstall removes nothing: %s" % calls)


def main():
    chromium = shutil.which("chromium")
    chromedriver = shutil.which(ARGS.chromedriver)
    if not chromium or not chromedriver:
        check.skip("the workbench's layout and keyboard in Chromium: %s is missing (scripts/setup.sh installs"
              " chromium and chromium-driver)" % ("chromium" if not chromium else ARGS.chromedriver))
        return 77
    global URL
    server = serve(ARGS.dist)
    URL = "http://127.0.0.1:%d/index.html" % server.server_address[1]
    profile = tempfile.mkdtemp(prefix="qv-chromium-")
    driver = None
    try:
        driver = Driver(chromedriver, dict(os.environ), os.path.join(profile, "chromedriver.log"))
        driver.screens = ARGS.screens
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + os.path.join(profile, "p")]
        driver.start({"browserName": "chrome", "goog:chromeOptions": {"binary": chromium, "args": args}})
        driver.command("POST", "/goog/cdp/execute",
                       {"cmd": "Page.addScriptToEvaluateOnNewDocument", "params": {"source": BRIDGE}})
        layout(driver)
    except WebDriverError as error:
        check(False, "the driver: %s" % error)
    finally:
        if driver:
            driver.close()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--chromedriver", default="chromedriver")
    parser.add_argument("--screens", default="")
    ARGS = parser.parse_args()
    if ARGS.screens:
        os.makedirs(ARGS.screens, exist_ok=True)
    sys.exit(main())
