#!/usr/bin/env python3
"""The mount program's trust boundaries as a hostile local user meets them.

    trust_boundaries_check.py      (every input in TRUST_* variables, below)

Starts its own mounts of a running host-sim, each with a folder of its own
under TRUST_SCRATCH (its runtime folder, its temporary folder, its working
folder and its log, kept with `--verbose`), all under umask 0, and checks:

- modes: the runtime folder is 0700 and every socket in it 0600;
- another user: every socket, as user 65534 by `setpriv`, cannot be reached
  through the folder; with the folder and the socket opened up (so only the
  peer check stands in the way) the connection is closed unread, and the
  mount still takes its own user's connections;
- present: a file, a link to a file and a dangling link where a socket goes
  make the start fail with the path named, and are left as they were (the
  link's target too); a leftover socket of another user is replaced by the
  mount's own; a runtime folder that is open to others, a link or another
  user's is refused;
- secrets: the password is nowhere in the log, the command line or the
  environment of the mount and of its children, or in any file the mount
  left in its folders;
- yvo (the environment manager, `yvo-subsystem` started without a token,
  under umask 0, its log at trace): the token file is 0600 in the 0700
  runtime folder, also where a link stood in its place or in its temporary
  file's (whose targets stay untouched); requests carrying the token in the
  query, the Authorization header and the WebSocket subprotocol, wrong
  tokens, foreign origins and hosts: no reply, header or log line holds the
  token or a page's cookie, nor does its command line.

Variables: TRUST_SECTIONS ("mount", "yvo" or both, comma-separated),
TRUST_SCRATCH (a folder of the check's own); for the mount: TRUST_MOUNT (the
mount program; a FUSE mount, left out when TRUST_FUSE is not "1"),
TRUST_FAKE (the driver that mounts nothing), TRUST_PORTS (host-sim's ports
as its ready line gives them), TRUST_USER and TRUST_PASSWORD (a host user);
for yvo: TRUST_YVO (yvo-subsystem). The checks
of another user need root and setpriv and are left out otherwise
(an "INFO" line says so). TRUST_CHECK_BUDGET_S bounds each wait (30 s).

Prints one line per failed check ("FAIL section: what") and a last line
"checks passed" or "N checks failed"; exit status 0 only when all passed.
"""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import time

E = os.environ
SECTIONS = E.get("TRUST_SECTIONS", "mount").split(",")
PORTS = json.loads(E.get("TRUST_PORTS", "{}"))
USER = E.get("TRUST_USER", "")
PASSWORD = E.get("TRUST_PASSWORD", "")
SCRATCH = E["TRUST_SCRATCH"]
BUDGET = float(E.get("TRUST_CHECK_BUDGET_S", "30"))
OTHER_UID = 65534

failures = 0
section = ""


def fail(what):
    global failures
    failures += 1
    print(f"FAIL {section}: {what}", flush=True)


def expect(condition, what):
    if not condition:
        fail(what)
    return condition


def expect_eq(got, want, what):
    if got != want:
        fail(f"{what}: got {got!r}, expected {want!r}")
    return got == want


class Mount:
    """One mount program in a folder of its own: runtime folder `run`,
    temporary folder `tmp`, working folder `cwd`, standard error in `log`."""

    def __init__(self, name, program, mount_id, prepare=None, env=None):
        self.folder = os.path.join(SCRATCH, name)
        for sub in ("run", "tmp", "cwd", "drive"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        os.chmod(os.path.join(self.folder, "run"), 0o700)
        self.runtime = os.path.join(self.folder, "run", "voduzo")
        self.mount_id = "%08X" % int(mount_id, 16)
        if prepare:
            prepare(self)
        self.log_path = os.path.join(self.folder, "log")
        environment = {"PATH": E.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TZ": "UTC",
                       "ZEZUZ_PASSWORD": PASSWORD, "XDG_RUNTIME_DIR": os.path.join(self.folder, "run"),
                       "TMPDIR": os.path.join(self.folder, "tmp"), "HOME": self.folder}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if key in E:
                environment[key] = E[key]
        environment.update(env or {})
        args = [program, "--verbose", "--host", "127.0.0.1", "--user", USER,
                "--signon-port", str(PORTS["signon"]), "--command-port", str(PORTS["command"]),
                "--file-port", str(PORTS["file"]), "--mount-id", mount_id,
                "--mount-point", os.path.join(self.folder, "drive")]
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, env=environment, cwd=os.path.join(self.folder, "cwd"),
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.log,
                                        preexec_fn=lambda: os.umask(0))

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_started(self):
        """True once the banner's last line is there; False when it ended first."""
        deadline = time.monotonic() + BUDGET
        while time.monotonic() < deadline:
            if "SQL instance ID: " in self.text():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def wait_ended(self):
        try:
            return self.process.wait(timeout=BUDGET)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"stop\n")
                self.process.stdin.flush()
            except BrokenPipeError:
                pass
        status = self.wait_ended()
        self.log.close()
        return status

    def sockets(self):
        return sorted(os.path.join(self.runtime, n) for n in os.listdir(self.runtime)
                      if stat.S_ISSOCK(os.lstat(os.path.join(self.runtime, n)).st_mode))


# --- another user, by setpriv --------------------------------------------

PEER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(float(sys.argv[2]))
try:
    s.connect(sys.argv[1])
except PermissionError:
    print("refused"); sys.exit(0)
try:
    s.sendall(b'{"version":1}\n')
except OSError:
    pass
data = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except ConnectionResetError:
    pass
except socket.timeout:
    print("still open"); sys.exit(0)
print("closed" if not data else "answered " + repr(data[:200]))
"""


def as_other_user(path):
    run = subprocess.run(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
                          sys.executable, "-c", PEER, path, str(BUDGET)],
                         capture_output=True, text=True, timeout=BUDGET + 10)
    return run.stdout.strip() or run.stderr.strip()


def own_connection(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(BUDGET)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def check_modes_and_other_users(mount):
    global section
    section = "modes"
    expect_eq(stat.S_IMODE(os.lstat(mount.runtime).st_mode), 0o700, f"{mount.runtime}: the runtime folder's mode")
    sockets = mount.sockets()
    for kind in ("Command", "Metadata", "Debug", "Sql", "SqlMcp"):
        expect(any(os.path.basename(p).startswith(f"VODUZO.{kind}.{mount.mount_id}") for p in sockets),
               f"the {kind} socket is in {mount.runtime}: {sockets}")
    for name in os.listdir(mount.runtime):
        path = os.path.join(mount.runtime, name)
        st = os.lstat(path)
        expect(stat.S_ISSOCK(st.st_mode), f"{path}: only sockets in the runtime folder")
        expect_eq(stat.S_IMODE(st.st_mode), 0o600, f"{path}: the socket's mode")
        expect_eq(st.st_uid, os.geteuid(), f"{path}: the socket's owner")

    section = "another user"
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("INFO not root or no setpriv: the checks of another user's peer are left out", flush=True)
        return
    for path in sockets:
        name = os.path.basename(path)
        expect_eq(as_other_user(path), "refused", f"{name}: another user cannot reach the socket")
        # The folders passable and the socket writable for everyone: only
        # the peer check is left to turn the other user away.
        passable = [SCRATCH, mount.folder, os.path.dirname(mount.runtime), mount.runtime]
        modes = [stat.S_IMODE(os.stat(p).st_mode) for p in passable]
        for p in passable:
            os.chmod(p, 0o711)
        os.chmod(path, 0o666)
        try:
            expect_eq(as_other_user(path), "closed", f"{name}: another user's connection is closed unread")
        finally:
            os.chmod(path, 0o600)
            for p, mode in zip(passable, modes):
                os.chmod(p, mode)
        expect(own_connection(path), f"{name}: the user's own connection is still taken")


# --- what is already there ----------------------------------------------

def check_present():
    global section
    section = "present"
    command = "VODUZO.Command.0000C1D0"

    def file_there(m):
        os.makedirs(m.runtime, mode=0o700)
        with open(os.path.join(m.runtime, command), "w") as f:
            f.write("keep")

    def link_to_file(m):
        os.makedirs(m.runtime, mode=0o700)
        with open(os.path.join(m.folder, "target"), "w") as f:
            f.write("keep")
        os.symlink(os.path.join(m.folder, "target"), os.path.join(m.runtime, command))

    def dangling(m):
        os.makedirs(m.runtime, mode=0o700)
        os.symlink(os.path.join(m.folder, "nothing"), os.path.join(m.runtime, command))

    cases = [("a file", "p1", file_there), ("a link to a file", "p2", link_to_file), ("a dangling link", "p3", dangling)]
    for name, folder, prepare in cases:
        mount = Mount(folder, E["TRUST_FAKE"], "0xC1D0", prepare)
        status = mount.stop()
        path = os.path.join(mount.runtime, command)
        expect(status != 0, f"{name} where the command socket goes: the start fails")
        expect(path in mount.text(), f"{name}: the error names {path}: {mount.text()[-400:]!r}")
        st = os.lstat(path)
        if prepare is file_there:
            expect(stat.S_ISREG(st.st_mode) and open(path).read() == "keep", f"{name}: left as it was")
        else:
            expect(stat.S_ISLNK(st.st_mode), f"{name}: the link is left as it was")
        if prepare is link_to_file:
            expect_eq(open(os.path.join(mount.folder, "target")).read(), "keep", f"{name}: its target is untouched")
        expect_eq(sorted(os.listdir(mount.runtime)), [command], f"{name}: no socket of the failed start is left")

    if os.geteuid() == 0:
        def leftover(m):
            os.makedirs(m.runtime, mode=0o700)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(os.path.join(m.runtime, command))
            s.close()  # bound, never listened: a connect is refused
            os.chown(os.path.join(m.runtime, command), OTHER_UID, OTHER_UID)

        mount = Mount("p4", E["TRUST_FAKE"], "0xC1D0", leftover)
        if expect(mount.wait_started(), f"a leftover socket of another user: the mount starts: {mount.text()[-400:]!r}"):
            st = os.lstat(os.path.join(mount.runtime, command))
            expect(stat.S_ISSOCK(st.st_mode) and st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) == 0o600,
                   "a leftover socket of another user is replaced by the mount's own")
        expect_eq(mount.stop(), 0, "the mount over a leftover socket stops as asked")

    def open_folder(m):
        os.makedirs(m.runtime)
        os.chmod(m.runtime, 0o777)

    def linked_folder(m):
        os.makedirs(os.path.join(m.folder, "elsewhere"), mode=0o700)
        os.symlink(os.path.join(m.folder, "elsewhere"), m.runtime)

    def foreign_folder(m):
        os.makedirs(m.runtime, mode=0o700)
        os.chown(m.runtime, OTHER_UID, OTHER_UID)

    folders = [("open to others", "f1", open_folder, "open to other users"),
               ("a link", "f2", linked_folder, "symbolic link")]
    if os.geteuid() == 0:
        folders.append(("another user's", "f3", foreign_folder, "belongs to another user"))
    for name, folder, prepare, reason in folders:
        mount = Mount(folder, E["TRUST_FAKE"], "0xC1D1", prepare)
        status = mount.stop()
        expect(status != 0, f"a runtime folder {name}: the start fails")
        expect(reason in mount.text(), f"a runtime folder {name}: the reason is told: {mount.text()[-400:]!r}")
        target = os.path.join(mount.folder, "elsewhere") if prepare is linked_folder else mount.runtime
        expect_eq(os.listdir(target), [], f"a runtime folder {name}: nothing was made in it")


# --- secrets -------------------------------------------------------------

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def holds_password(data):
    forms = [PASSWORD.encode(), PASSWORD.encode().hex().encode(), PASSWORD.encode().hex().upper().encode()]
    return any(form in data for form in forms)


def check_secrets(mount):
    global section
    section = "secrets"
    for pid in descendants(mount.process.pid):
        for what in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{what}", "rb") as f:
                    data = f.read()
            except OSError:
                continue
            expect(not holds_password(data), f"process {pid}'s {what} holds the password")


def check_left_files(mount):
    global section
    section = "secrets"
    expect(not holds_password(mount.text().encode()), "the mount's log holds the password")
    for sub in ("run", "tmp", "cwd"):
        for root, _, names in os.walk(os.path.join(mount.folder, sub)):
            for name in names:
                path = os.path.join(root, name)
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as f:
                    expect(not holds_password(f.read()), f"{path} holds the password")
    expect_eq(os.listdir(os.path.join(mount.folder, "tmp")), [], "the mount leaves nothing in its temporary folder")


def check_running(program, name, mount_id):
    mount = Mount(name, program, mount_id)
    global section
    section = "start"
    if not expect(mount.wait_started(), f"{name} starts under umask 0: {mount.text()[-600:]!r}"):
        mount.stop()
        return
    check_modes_and_other_users(mount)
    check_secrets(mount)
    section = "stop"
    status = mount.stop()
    expect(status in (0, 1), f"{name} stops as asked: {status}: {mount.text()[-600:]!r}")
    check_left_files(mount)
    section = "stop"
    expect_eq(os.listdir(mount.runtime), [], f"{name}: its sockets are gone after the stop")


# --- the environment manager's token -------------------------------------

COOKIE = "sys_sesid=TrustCookie7f3a"


class Yvo:
    """yvo-subsystem in a folder of its own, started without a token."""

    def __init__(self, name, prepare=None):
        self.folder = os.path.join(SCRATCH, name)
        for sub in ("run", "data", "tmp"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        os.chmod(os.path.join(self.folder, "run"), 0o700)
        self.runtime = os.path.join(self.folder, "run", "voduzo")
        self.token_file = os.path.join(self.runtime, "yvo-access-token")
        if prepare:
            prepare(self)
        environment = {"PATH": E.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TZ": "UTC", "HOME": self.folder,
                       "XDG_RUNTIME_DIR": os.path.join(self.folder, "run"),
                       "XDG_DATA_HOME": os.path.join(self.folder, "data"), "TMPDIR": os.path.join(self.folder, "tmp"),
                       "YVO_BIND_ADDRESS": "127.0.0.1:0", "YVO_ALLOWED_ORIGINS": "http://allowed.invalid:8080",
                       "YVO_LOG": "trace", "YVO_OPENER": "/bin/false"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if key in E:
                environment[key] = E[key]
        self.log_path = os.path.join(self.folder, "log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([E["TRUST_YVO"]], env=environment, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, preexec_fn=lambda: os.umask(0))
        self.port = None
        for _ in range(8):
            line = self.process.stdout.readline()
            if not line:
                break
            event = json.loads(line)
            if event.get("event") == "ready":
                self.port = int(event["http"].rsplit(":", 1)[1])
                break

    def stop(self):
        try:
            self.process.stdin.write(b'["stop"]\n')
            self.process.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            self.process.stdout.read()
            status = self.process.wait(timeout=BUDGET)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.log.close()
        return status

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request(self, method, target, headers=None, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=BUDGET)
        try:
            c.request(method, target, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read(), r.getheaders()
        finally:
            c.close()

    def upgrade(self, protocols):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=BUDGET)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                       f"Sec-WebSocket-Protocol: {protocols}\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            return head
        finally:
            s.close()


def check_yvo():
    global section
    section = "yvo"
    elsewhere = os.path.join(SCRATCH, "y-target")

    def link_in_place(y):
        os.makedirs(y.runtime, mode=0o700)
        with open(elsewhere, "w") as f:
            f.write("keep")
        os.symlink(elsewhere, y.token_file)

    def link_as_temporary(y):
        os.makedirs(y.runtime, mode=0o700)
        with open(elsewhere, "w") as f:
            f.write("keep")
        os.symlink(elsewhere, y.token_file + ".partial")

    for name, folder, prepare in [("a fresh runtime folder", "y1", None),
                                  ("a link where the token file goes", "y2", link_in_place),
                                  ("a link where its temporary file goes", "y3", link_as_temporary)]:
        yvo = Yvo(folder, prepare)
        if not expect(yvo.port, f"{name}: yvo-subsystem starts: {yvo.text()[-400:]!r}"):
            yvo.stop()
            continue
        expect_eq(stat.S_IMODE(os.lstat(yvo.runtime).st_mode), 0o700, f"{name}: the runtime folder's mode")
        st = os.lstat(yvo.token_file)
        expect(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600,
               f"{name}: the token file is a file of mode 0600: {oct(st.st_mode)}")
        token = open(yvo.token_file).read()
        expect(re.fullmatch(r"[0-9a-f]{64}\n", token), f"{name}: the token file holds one token: {token!r}")
        token = token.strip()
        expect_eq(sorted(os.listdir(yvo.runtime)), ["yvo-access-token"], f"{name}: nothing else in the runtime folder")
        if prepare:
            expect_eq(open(elsewhere).read(), "keep", f"{name}: the link's target is untouched")
        if prepare is None:
            check_yvo_token_use(yvo, token)
            with open(f"/proc/{yvo.process.pid}/cmdline", "rb") as f:
                expect(token.encode() not in f.read(), "the command line holds the token")
        expect_eq(yvo.stop(), 0, f"{name}: yvo-subsystem stops as asked")
        log = yvo.text()
        expect(token not in log, f"{name}: the log holds the token")
        expect("TrustCookie7f3a" not in log, f"{name}: the log holds a page's cookie")
        expect_eq(os.listdir(os.path.join(yvo.folder, "tmp")), [], f"{name}: nothing is left in the temporary folder")
        if os.path.exists(elsewhere):
            os.remove(elsewhere)


def check_yvo_token_use(yvo, token):
    wrong = token[:-1] + ("0" if token[-1] != "0" else "1")
    cases = [
        ("the token in the query", "GET", f"/api/ready?token={token}", {}, None, 200),
        ("the token in the query, its name escaped", "GET", f"/api/ready?%74oken={token}", {}, None, 200),
        ("the token as a bearer", "GET", "/api/ready", {"Authorization": f"Bearer {token}"}, None, 200),
        ("a wrong token", "GET", f"/api/ready?token={wrong}", {}, None, 401),
        ("a token with more after it", "GET", "/api/ready", {"Authorization": f"Bearer {token}0"}, None, 401),
        ("a path not served", "GET", f"/api/none?token={token}&cookie={COOKIE}", {}, None, 404),
        ("a body that is not JSON", "POST", "/api/call", {"Content-Type": "application/json", "Authorization": f"Bearer {token}"},
         b'{"cookie":"' + COOKIE.encode() + b'"', 400),
        # A token in the query acts only with an Origin: a foreign page's
        # <img> or GET form sends none.
        ("a token in the query of an acting route without an Origin", "GET",
         f"/api/pco?token={token}&cmd=true", {}, None, 401),
        ("a foreign origin", "GET", f"/api/ready?token={token}", {"Origin": "http://evil.invalid"}, None, 403),
        ("a foreign host", "GET", f"/api/ready?token={token}", {"Host": "evil.invalid"}, None, 421),
        ("a host file from a foreign host", "GET",
         f"/api/file?file=/a/b&host=http://evil.invalid&cookie={COOKIE}", {"Authorization": f"Bearer {token}"}, None, 200),
    ]
    for name, method, target, headers, body, status in cases:
        got, reply, reply_headers = yvo.request(method, target, headers, body)
        expect_eq(got, status, f"{name}: the status")
        shown = reply + b"".join(k.encode() + b": " + v.encode() for k, v in reply_headers)
        expect(token.encode() not in shown and b"TrustCookie7f3a" not in shown, f"{name}: the reply holds a secret: {shown[:300]!r}")
    head = yvo.upgrade(f"quovanta, quovanta.token.{token}")
    expect(head.startswith(b"HTTP/1.1 101"), f"the token as a subprotocol: the upgrade: {head[:200]!r}")
    expect(token.encode() not in head, f"the token as a subprotocol: the answer holds it: {head[:300]!r}")
    head = yvo.upgrade(f"quovanta, quovanta.token.{wrong}")
    expect(head.startswith(b"HTTP/1.1 401") and wrong.encode() not in head,
           f"a wrong token as a subprotocol: {head[:300]!r}")


def main():
    if "mount" in SECTIONS:
        check_running(E["TRUST_FAKE"], "m1", "0xC1CE")
        if E.get("TRUST_FUSE") == "1":
            check_running(E["TRUST_MOUNT"], "m2", "0xC1CF")
        else:
            print("INFO no FUSE here: the FUSE mount's checks are left out", flush=True)
        check_present()
    if "yvo" in SECTIONS:
        check_yvo()
    print("checks passed" if failures == 0 else f"{failures} checks failed", flush=True)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
