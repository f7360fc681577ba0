#!/usr/bin/python3
"""The desktop as a user meets it all day, driven through WebKit's own
WebDriver (WebKitWebDriver starts the program `quovanta` of a test build):
the program with its subsystem packages (the environment manager, the
`ai` subsystem with its app-server stand-in, the mount-SQL broker) and
fixture applications installed in private XDG folders. The user sees the
applications in the application bar, opens their views, closes a tab that
asks first, switches the theme, opens the Settings page, turns autostart
off, uninstalls an application, and types a command in a terminal tab and
sees its output. Screenshots of what the display shows are left in the
screens folder. Runs on the X display and session bus it is started under
(xvfb-run -a dbus-run-session); prints one "FAIL ..." line per failed check
and a summary line.

  desktop_journey.py --driver WebKitWebDriver --quovanta BIN --screens DIR
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from desktop_checks import private_environment  # noqa: E402
from webdriver_client import ELEMENT, Checks, Driver, WebDriverError, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCREENSHOT = os.path.join(HERE, "..", "..", "..", "scripts", "screenshot.py")

check = Checks()


def page(heading):
    """A view page that shows its heading and the theme its connection brings."""
    return ("<!doctype html><html><body style=\"font: 13px sans-serif; margin: 12px\"><h3>%s</h3>"
            "<p id=\"view\">waiting</p><script>addEventListener('message', (event) => {"
            " if (event.data?.type !== 'quovanta.view.connect') return;"
            " const apply = (theme) => { const v = theme.variables;"
            " document.body.style.background = v['--quovanta-background'];"
            " document.body.style.color = v['--quovanta-foreground']; };"
            " apply(event.data.theme);"
            " document.getElementById('view').textContent = 'connected: ' + event.data.viewId;"
            " const port = event.ports[0];"
            " port.onmessage = (m) => m.data?.type === 'theme' && apply(m.data.theme);"
            " port.postMessage({ type: 'ready' }); });</script></body></html>" % heading)


# Fixture applications: every contribution the workbench shows.
FILES_MAIN = """
export async function activate(context) {
  context.commands.register('files.about', () => context.log.info('About Files was chosen'));
  await context.host.request('help.add', { items: [
    { id: 'about', label: 'About Files', command: 'files.about', group: 'files', order: 1 },
  ] });
  context.tabs.open({ id: 'draft', title: 'Draft <i>letter</i>', entry: './draft.html', viewId: 'draft' });
  context.tabs.onBeforeClose('draft', () => context.host.request('dialog.confirm', {
    title: 'Close draft', message: 'Discard the draft?', confirmLabel: 'Discard', danger: true }));
  context.log.info('files ready');
}
"""
SHELL_MAIN = """
export async function activate(context) {
  context.commands.register('shell.open', () =>
    context.host.request('terminal.open', { title: 'Journey shell', command: '', args: [] }));
  await context.host.request('help.add', { items: [
    { id: 'shell', label: 'Open a shell', command: 'shell.open', group: 'shell', order: 2 },
  ] });
}
"""
APPLICATIONS = [
    ({"id": "dev.journey.files", "name": "Files journey", "publisher": "Fixture", "version": "1.0.0",
      "main": "./main.js", "permissions": ["help:contribute"], "activationEvents": ["onStartupFinished"],
      "contributes": {
          "commands": [{"command": "files.about", "title": "About Files", "icon": "quovanta:info"}],
          "viewContainers": [{"id": "files", "title": "Files", "icon": "quovanta:files", "location": "left"},
                             {"id": "reports", "title": "Reports", "icon": "quovanta:graph", "location": "center"}],
          "views": [{"id": "tree", "container": "files", "title": "Tree", "entry": "./tree.html"},
                    {"id": "recent", "container": "files", "title": "Recent", "entry": "./recent.html"},
                    {"id": "summary", "container": "reports", "title": "Summary", "entry": "./summary.html"}]}},
     {"main.js": FILES_MAIN, "tree.html": page("Project tree"), "recent.html": page("Recent files"),
      "summary.html": page("Summary report"), "draft.html": page("Draft letter")}),
    ({"id": "dev.journey.shell", "name": "Shell journey", "publisher": "Fixture", "version": "1.0.0",
      "main": "./main.js", "permissions": ["help:contribute", "terminal:open"], "activationEvents": ["onStartupFinished"],
      "contributes": {"commands": [{"command": "shell.open", "title": "Open a shell", "icon": "quovanta:terminal"}]}},
     {"main.js": SHELL_MAIN}),
    ({"id": "dev.journey.spare", "name": "Spare journey", "publisher": "Fixture", "version": "0.3.0",
      "main": "./main.js", "permissions": [],
      "contributes": {"viewContainers": [{"id": "spare", "title": "Spare", "icon": "quovanta:package",
                                          "location": "left"}],
                      "views": [{"id": "list", "container": "spare", "title": "List", "entry": "./list.html"}]}},
     {"main.js": "export function activate() {}\n", "list.html": page("Spare list")}),
]


def install(applications_root):
    for manifest, files in APPLICATIONS:
        folder = os.path.join(applications_root, manifest["id"])
        os.makedirs(folder)
        full = {"manifestVersion": 1, "engines": {"quovanta": "*"}, **manifest}
        with open(os.path.join(folder, "quovanta.package.json"), "w") as out:
            json.dump(full, out)
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as out:
                out.write(text)


def screenshot(name):
    """What the display shows, through GDK (the system's Python has its
    bindings)."""
    path = os.path.join(ARGS.screens, name)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    subprocess.run([python, SCREENSHOT, path], check=False)
    return path


def click(driver, css):
    element = driver.wait_find(css)
    if not element:
        return False
    driver.click(element)
    return True


STATE = """return {
  theme: document.documentElement.dataset.theme,
  center: getComputedStyle(document.querySelector('.center')).backgroundColor,
  applications: [...document.querySelectorAll('.application-bar-item')].map((b) => b.getAttribute('aria-label')),
  tabs: [...document.querySelectorAll('.tab-bar [role=tab]')].map((t) => t.textContent),
  active: document.querySelector('.tab-bar [role=tab][aria-selected=true]')?.textContent ?? null,
  status: document.querySelector('.status-bar')?.textContent ?? '',
  dialog: document.querySelector('[role=alertdialog]')?.textContent ?? null,
  markup: document.querySelectorAll('.tab-bar i, .application-bar i:not(.codicon)').length,
};"""


LOG_TEXT = """
if (!document.querySelector('.output-panel')) document.querySelector('.status-bar [aria-pressed]')?.click();
[...document.querySelectorAll('.output-header [role=tab]')].find((t) => t.textContent === 'LOG')?.click();
return document.querySelector('.output-lines')?.textContent ?? '';"""


def log_text(driver):
    """The workbench's Log channel, for a failure's message."""
    driver.script(LOG_TEXT)
    return driver.wait_script("return document.querySelector('.output-lines')?.textContent ?? '';")


def journey(driver, home):
    driver.start({"webkitgtk:browserOptions": {"binary": ARGS.quovanta, "args": []}})
    main = driver.window_titled("Quovanta")
    if not check(main is not None, "the driver reaches the main window: %s" % driver.log_tail()):
        return
    # Its page loads while the splash is up; what a user meets starts with
    # the hand-over, which shows and focuses the window.
    check(driver.wait_script("return document.documentElement.dataset.windowFocused === 'true';"),
          "the start hands over to the main window")
    # Applications run on the SDK the program serves to each of them; a
    # program without it discovers them but cannot start one. The files of
    # an application's origin are not for the main window's own page to
    # read, so the module is asked for as a classic script (its load is all
    # that is looked at; an ES module does not run as one).
    sdk = driver.command("POST", "/execute/async", {"script": (
        "const done = arguments[0]; const s = document.createElement('script');"
        " s.src = 'quovanta-ui://dev.journey.files/sdk/runtime.js';"
        " s.onload = () => { s.remove(); done(200); }; s.onerror = () => { s.remove(); done(404); };"
        " document.head.append(s);"), "args": []})
    if sdk == 200:
        applications(driver)
    else:
        check.skip("the applications' views, tabs and terminal: the program serves no application SDK"
              " (/sdk/runtime.js answered %s)" % sdk)
        check(driver.wait_script("return [...document.querySelectorAll('.application-bar-item')].length === 5;"),
              "the application bar shows the discovered containers")
    desktop(driver, home, sdk == 200)


def applications(driver):
    state = driver.wait_script("const s = (() => {%s})(); return s.status.startsWith('Ready') &&"
                               " s.tabs.some((t) => t.includes('Draft')) ? s : null;" % STATE)
    check(state is not None, "the workbench discovers the applications and opens the draft tab: %s\n%s"
          % (driver.script(STATE), log_text(driver)))
    if not state:
        return
    check(state["applications"] == ["Files", "Reports", "Spare", "Help", "Settings"],
          "the application bar shows the containers: %s" % state["applications"])
    check(state["markup"] == 0 and "Draft <i>letter</i>" in state["tabs"],
          "a tab's title is text, never markup: %s" % state["tabs"])
    check(state["theme"] == "dark" and state["center"] == "rgb(38, 41, 44)", "the workbench starts dark: %s" % state)

    # The left container with its two views, the second one folded.
    click(driver, '.application-bar [aria-label="Files"]')
    views = driver.wait_script("return document.querySelectorAll('.left-container .left-view').length === 2"
                               " && document.querySelector('.left-container iframe') ? true : null;")
    check(views, "Files opens the left container with its views: %s" % driver.script(
        "return document.querySelector('.left-container')?.outerHTML.slice(0, 600) ?? 'no left container';"))
    # Its view frame connects and shows the theme it was given.
    frame = driver.find(".left-container iframe")
    if frame:
        driver.command("POST", "/frame", {"id": {ELEMENT: frame}})
        connected = driver.wait_script("return document.getElementById('view')?.textContent.startsWith('connected')"
                                       " ? document.getElementById('view').textContent : null;")
        check(connected == "connected: tree", "the Tree view connects to its application: %s" % connected)
        driver.command("POST", "/frame/parent", {})
    # The centre container opens one tab per view.
    click(driver, '.application-bar [aria-label="Reports"]')
    check(driver.wait_script("return document.querySelector('.tab-bar [role=tab][aria-selected=true]')"
                             "?.textContent.includes('Summary') || null;"),
          "Reports opens its Summary tab, active")
    screenshot("journey-workbench-dark.png")

    # The draft tab asks before it closes: cancel keeps it, Discard closes it.
    click(driver, '.tab-bar [aria-label="Close Draft <i>letter</i> tab"]')
    dialog = driver.wait_script("return document.querySelector('[role=alertdialog]')?.textContent ?? null;")
    check(dialog is not None and "Discard the draft?" in dialog, "closing the draft asks first: %s" % dialog)
    screenshot("journey-close-asks.png")
    driver.press("Escape")
    kept = driver.wait_script("return !document.querySelector('[role=alertdialog]') &&"
                              " [...document.querySelectorAll('.tab-bar [role=tab]')].some((t) =>"
                              " t.textContent.includes('Draft'));")
    check(kept, "Escape cancels, and the draft stays")
    click(driver, '.tab-bar [aria-label="Close Draft <i>letter</i> tab"]')
    driver.wait_find("[role=alertdialog]")
    click(driver, "[role=alertdialog] button.danger, [role=alertdialog] button:last-of-type")
    closed = driver.wait_script("return ![...document.querySelectorAll('.tab-bar [role=tab]')].some((t) =>"
                                " t.textContent.includes('Draft'));")
    check(closed, "Discard closes the draft tab")



def desktop(driver, home, running):
    # The theme switch: the workbench and the connected views follow.
    click(driver, '.status-bar [aria-label="Switch to light theme"]')
    light = driver.wait_script("const s = (() => {%s})(); return s.theme === 'light' ? s : null;" % STATE)
    check(light is not None and light["center"] == "rgb(255, 255, 255)", "the light theme applies: %s" % light)
    screenshot("journey-workbench-light.png")
    theme_file = os.path.join(home, "XDG_DATA_HOME", "Quovanta", "application-data", "dev.quovanta.mount",
                              "command-window-theme.json")
    written = wait_for(lambda: os.path.exists(theme_file) and json.load(open(theme_file)).get("mode") == "light")
    check(written, "the command window's theme file follows the light theme")
    click(driver, '.status-bar [aria-label="Switch to dark theme"]')
    check(driver.wait_script("return document.documentElement.dataset.theme === 'dark';"), "and back to dark")

    # The Settings page: autostart off, saved.
    autostart = os.path.join(home, "XDG_CONFIG_HOME", "autostart", "quovanta.desktop")
    click(driver, '.application-bar [aria-label="Settings"]')
    # Each switch by its name; with no tray host on this session bus the
    # start in the tray is not offered.
    switches = driver.wait_script(
        "const s = [...document.querySelectorAll('.settings-page [role=switch]')];"
        " return s.length && document.querySelector('.settings-page').textContent.includes('1.1.24')"
        " ? s.map((e) => [document.getElementById(e.getAttribute('aria-labelledby'))?.textContent, e.checked]) : null;")
    named = dict(switches or [])
    check(list(named) == ["Start with OS"], "the Settings page shows its switches and the version: %s" % switches)
    cards = driver.wait_script("return document.querySelectorAll('.extension-card').length || null;")
    check(cards == 3, "the Settings page lists the three applications: %s" % cards)
    screenshot("journey-settings.png")
    if named.get("Start with OS"):
        driver.click(driver.script(
            "return [...document.querySelectorAll('.settings-page [role=switch]')].find((e) =>"
            " document.getElementById(e.getAttribute('aria-labelledby'))?.textContent === 'Start with OS');")[ELEMENT])
        click(driver, ".settings-footer button:last-of-type, .settings-page button.primary")
        check(wait_for(lambda: not os.path.exists(autostart)), "saving autostart off removes the autostart entry")
        click(driver, '.application-bar [aria-label="Settings"]')
    else:
        check(not os.path.exists(autostart), "autostart is off: no autostart entry")

    # Uninstalling asks first; the answer of the removal is shown.
    click(driver, '.extension-card [aria-label="Uninstall Spare journey"]')
    dialog = driver.wait_script("return document.querySelector('[role=alertdialog]')?.textContent ?? null;")
    check(dialog is not None and "Uninstall Spare journey?" in dialog, "Uninstall asks first: %s" % dialog)
    click(driver, "[role=alertdialog] button:last-of-type")
    outcome = driver.wait_script(
        "const cards = [...document.querySelectorAll('.extension-card')].map((c) => c.textContent);"
        " const error = document.querySelector('.extensions [role=alert]')?.textContent ?? '';"
        " return cards.length === 2 || error ? {cards, error} : null;")
    check(outcome is not None and len(outcome["cards"]) == 2 and not outcome["error"],
          "the uninstalled application is gone: %s" % outcome)
    screenshot("journey-uninstall.png")

    # A terminal tab: a typed command and its output.
    if not running:
        return
    click(driver, '.application-bar [aria-label="Help"]')
    click(driver, '.menu-dropdown [role=menuitem][data-id="dev.journey.shell:shell"], '
                  '.menu-dropdown [role=menuitem]:last-of-type')
    area = driver.wait_find(".xterm-helper-textarea")
    prompt = driver.wait_script("return (document.querySelector('.xterm-rows')?.textContent ?? '').includes('$')"
                                " || null;")
    check(area is not None and prompt, "the terminal tab shows the shell's prompt")
    if area:
        driver.type(area, "echo journey-$((6*7))\n")
        screen = driver.wait_script("const t = document.querySelector('.xterm-rows')?.textContent ?? '';"
                                    " return t.includes('journey-42') ? t : null;")
        check(screen is not None, "the typed command's output shows: %s"
              % driver.script("return document.querySelector('.xterm-rows')?.textContent ?? ''"))
        screenshot("journey-terminal.png")


def main():
    if shutil.which(ARGS.driver) is None:
        check.skip("the desktop journey: %s is missing (scripts/setup.sh installs webkit2gtk-driver)" % ARGS.driver)
        return 77
    home, env = private_environment("qv-journey-")
    env.update({"SHELL": "/bin/sh", "PS1": "$ "})
    install(os.path.join(env["XDG_DATA_HOME"], "Quovanta", "applications"))
    # Start with autostart on, as a user who had it.
    os.makedirs(os.path.join(env["XDG_DATA_HOME"], "Quovanta"), exist_ok=True)
    with open(os.path.join(env["XDG_DATA_HOME"], "Quovanta", "settings.json"), "w") as out:
        json.dump({"version": 1, "settings": {"autostart": True, "minimized": False}}, out)
    os.makedirs(ARGS.screens, exist_ok=True)
    driver = None
    try:
        driver = Driver(ARGS.driver, env, os.path.join(ARGS.screens, "journey-driver.log"))
        journey(driver, home)
    except WebDriverError as error:
        check(False, "the driver: %s" % error)
    finally:
        if driver:
            driver.close()
        shutil.rmtree(home, ignore_errors=True)
    return check.summary()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--quovanta", required=True)
    parser.add_argument("--screens", required=True)
    ARGS = parser.parse_args()
    sys.exit(main())
