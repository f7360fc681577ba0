"""What the desktop program's Python checks share: the pass and fail count
with its "FAIL ..." lines and summary, a start's private XDG folders, the
stand-in subsystem packages, and the end of a helper process."""
import json
import os
import shutil
import subprocess
import tempfile
import time

# A bound on every wait of the checks, not a time budget.
WAIT = float(os.environ.get("QV_PROGRAM_WAIT_SECONDS", "120"))

_count = {"passed": 0, "failed": 0}


def check(ok, what):
    if ok:
        _count["passed"] += 1
    else:
        _count["failed"] += 1
        print("FAIL " + what, flush=True)


def summary():
    return "%d passed, %d failed" % (_count["passed"], _count["failed"])


def private_environment(prefix):
    """(a new home folder, this environment with private XDG folders in it
    and the program's logging, X11 and loopback settings)."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"):
        path = os.path.join(home, name)
        os.makedirs(path, mode=0o700)
        env[name] = path
    env.update({"QUOVANTA_LOG": "info", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                # The environment manager on a port of its own.
                "YVO_BIND_ADDRESS": "127.0.0.1:0"})
    return home, env


def write_package(root, fake, package_id, options, manifest_extra):
    """A subsystem package under `root` whose program is the stand-in
    `fake` with these options."""
    folder = os.path.join(root, package_id)
    os.makedirs(folder)
    shutil.copy(fake, os.path.join(folder, "fake-subsystem"))
    manifest = {"id": package_id, "name": package_id, "version": "0.0.1", "protocolVersion": 1,
                "executable": "./fake-subsystem", "messaging": True,
                "arguments": ["--id", package_id] + list(options)}
    manifest.update(manifest_extra)
    with open(os.path.join(folder, "quovanta.subsystem.json"), "w") as out:
        json.dump(manifest, out)


def end_process(process):
    """Ends a helper that stops at the end of its standard input; killed
    when it has not stopped within the wait's bound."""
    if process.stdin:
        process.stdin.close()
    try:
        process.wait(WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def web_processes(pid):
    """The WebKit web processes a program runs: the processes below it
    (through the sandbox's launcher too) that are WebKitWebProcess."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read()
        except OSError:
            continue
        # "pid (comm) state ppid ...": the name may hold spaces and brackets.
        names[int(entry)] = fields[fields.index("(") + 1:fields.rindex(")")]
        parents[int(entry)] = int(fields[fields.rindex(")") + 2:].split()[1])
    found = []
    for child in parents:
        above, depth = parents.get(child), 0
        while above and above != pid and depth < 64:
            above, depth = parents.get(above), depth + 1
        # The kernel keeps the first 15 bytes of a program's name.
        if above == pid and names[child] == "WebKitWebProces":
            found.append(child)
    return sorted(found)


def run_scenarios(scenarios, only=""):
    """Runs each scenario (only the one named `only`, when given) and
    prints the summary line; the check's exit code."""
    for scenario in scenarios:
        if not only or only == scenario.__name__:
            scenario()
    print(summary(), flush=True)
    return 0


def visible_window(name):
    """The X window id of a shown window whose whole title matches `name`
    (a regular expression; a plain title matches itself), or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^(" + name + ")$"],
                           capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[0] if ids else None


def wait_for(predicate):
    """The first true value of `predicate`, polled until the wait's bound;
    None after it."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return None
