#!/usr/bin/env python3
"""A peer of a running mount's command, metadata and debug sockets.

    pipe_peers_check.py      (every input in PEER_* variables, below)

Speaks the three wires as their clients do (editor tools, the desktop's
command runner, the Explorer extension), from their description alone:
one JSON request line and one reply line a connection on the command and
metadata sockets, Content-Length frames on the debug socket. Each answer is
compared with the description and with what the drive shows (stat, listings)
and what the host holds (host-sim's IFS folder and its control requests);
then peers misbehave (frames split and joined, over their bound, lying,
broken, out of order, clients that leave, many clients, another user), and
after each the mount must still answer a plain request.

Variables: PEER_COMMAND_SOCKET, PEER_METADATA_SOCKET, PEER_DEBUG_SOCKET,
PEER_DEBUG_INSTANCE, PEER_MOUNT_ID (8 hex digits), PEER_MOUNT_POINT,
PEER_HOST_IFS (host-sim's IFS folder), PEER_HOST_CONTROL (its control
port), PEER_HOST_CONFIG (its libraries), PEER_COMMANDS (the catalogue),
PEER_ENVIRONMENT (the command environment).

Prints one line per failed check ("FAIL section: what") and a last line
"checks passed" or "N checks failed"; exit status 0 only when all passed.
"""

import json
import os
import re
import select
import socket
import stat
import struct
import sys
import threading
import time

import other_user as other_users

E = os.environ
COMMAND = E["PEER_COMMAND_SOCKET"]
METADATA = E["PEER_METADATA_SOCKET"]
DEBUG = E["PEER_DEBUG_SOCKET"]
DEBUG_INSTANCE = E["PEER_DEBUG_INSTANCE"]
DEBUG_STATUS = DEBUG.replace("/VODUZO.Debug.", "/VODUZO.DebugStatus.")
MOUNT_ID = E["PEER_MOUNT_ID"]
MNT = E["PEER_MOUNT_POINT"]
HOST_IFS = E["PEER_HOST_IFS"]
CONTROL_PORT = int(E["PEER_HOST_CONTROL"])
HOST = json.load(open(E["PEER_HOST_CONFIG"]))
CATALOGUE = json.load(open(E["PEER_COMMANDS"]))
ENVIRONMENT = json.loads(E["PEER_ENVIRONMENT"])

# Only guards against waiting for ever on an answer that never comes.
PATIENCE = 30.0
# Requests the command pipe serves at once.
COMMAND_PLACES = 24
REQUEST_FAILED = "Request missing, too large, incomplete, or timed out"
RUN_ID = "6f1c2a3b-9d4e-4f60-8a7b-0c1d2e3f4a5b"
OTHER_UID = other_users.OTHER_UID
# A drive path longer than a host path: the description's sentence is
# "expected a drive-relative path"; the mount names the bound instead.
TOO_LONG = object()


def refusal_is(error, want):
    if want is TOO_LONG:
        return error == "expected a drive-relative path" or (
            isinstance(error, str) and error.startswith("drive path exceeds 4096 bytes"))
    return error == want

failures = []
section = "start"


def fail(what):
    failures.append(f"{section}: {what}")
    print(f"FAIL {section}: {what}", flush=True)


def expect(condition, what):
    if not condition:
        fail(what)
    return bool(condition)


def expect_eq(got, want, what):
    if got != want:
        fail(f"{what}: got {got!r}, want {want!r}")
        return False
    return True


# ---------------------------------------------------------------- host-sim

def control(request):
    """One control request of host-sim; its answer object."""
    with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=PATIENCE) as s:
        s.sendall(json.dumps(request).encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return json.loads(answer)


def runs_of(command):
    counts = control({"commandCounts": True})
    return counts.get("commands", {}).get(command, 0)


def member_lines(library, file, member):
    answer = control({"memberRecords": {"library": library, "file": file, "member": member}})
    if not answer.get("ok"):
        return None
    return [r["text"] for r in answer["records"]]


# ------------------------------------------------------------------- wire

def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(PATIENCE)
    s.connect(path)
    return s


def read_all(s, limit=64 << 20):
    """Everything the peer sends until it closes (bounded)."""
    data = b""
    while len(data) < limit:
        try:
            chunk = s.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError):
            break
        if not chunk:
            break
        data += chunk
    return data


def send_pieces(s, data, pieces):
    for at in range(0, len(data), pieces):
        s.sendall(data[at:at + pieces])


def read_line(s, limit=64 << 20):
    """The peer's bytes up to and including its first line feed, or all it
    sent before it closed."""
    data = b""
    while not data.endswith(b"\n") and len(data) < limit:
        try:
            chunk = s.recv(1)
        except (ConnectionResetError, BrokenPipeError):
            break
        if not chunk:
            break
        data += chunk
        if not data.endswith(b"\n"):
            try:
                more = s.recv(1 << 20, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except BlockingIOError:
                more = b""
            except (ConnectionResetError, BrokenPipeError):
                break
            at = more.find(b"\n")
            take = len(more) if at < 0 else at + 1
            if take:
                data += s.recv(take)
    return data


def exchange(path, data, pieces=None):
    """Sends `data` (in writes of `pieces` bytes when given), reads the
    mount's reply line (or what it sent before it closed) and closes: the
    mount waits for its client to close after the reply."""
    with connect(path) as s:
        try:
            if pieces:
                send_pieces(s, data, pieces)
            else:
                s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_line(s)


def sorted_pairs(pairs):
    """object_pairs_hook that notes objects whose keys are not in ascending
    byte order, or repeat."""
    keys = [k.encode() for k, _ in pairs]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        unsorted.append([k for k, _ in pairs])
    return dict(pairs)


unsorted = []
request_counter = [0]


def command_line(members, request_id=None):
    if request_id is None:
        request_counter[0] += 1
        request_id = f"peer-{os.getpid()}-{request_counter[0]}"
    request = {"version": 1, "zizirUr": MOUNT_ID, "id": request_id}
    request.update(members)
    return request_id, (json.dumps(request, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def reply_of(raw, request_id, what):
    """The one reply line of a command socket answer, checked against the
    envelope, framing and key-order rules; {} when unusable."""
    if not expect(raw.endswith(b"\n") and raw.count(b"\n") == 1, f"{what}: one line ending in one line feed: {raw[:200]!r}"):
        return {}
    del unsorted[:]
    try:
        reply = json.loads(raw.decode("utf-8"), object_pairs_hook=sorted_pairs)
    except (UnicodeDecodeError, ValueError) as error:
        fail(f"{what}: reply is not JSON ({error}): {raw[:200]!r}")
        return {}
    expect(not unsorted, f"{what}: members not in ascending byte order: {unsorted}")
    compact = json.dumps(reply, separators=(",", ":"), ensure_ascii=False, sort_keys=True).encode() + b"\n"
    expect(compact == raw, f"{what}: reply is not compact JSON: {raw[:300]!r}")
    expect_eq(reply.get("version"), 1, f"{what}: version")
    expect_eq(reply.get("zizirUr"), MOUNT_ID, f"{what}: zizirUr")
    expect_eq(reply.get("id"), request_id, f"{what}: id")
    return reply


def ask(members, what=None, pieces=None):
    request_id, line = command_line(members)
    raw = exchange(COMMAND, line, pieces)
    return reply_of(raw, request_id, what or members.get("type", "request"))


def refused(members, message, what, request_id=None):
    """A request the command socket answers with its request-level failure."""
    rid, line = command_line(members, request_id)
    reply = reply_of(exchange(COMMAND, line), rid, what)
    expect_eq(reply, {"type": "captureResult", "ok": False, "output": "", "error": message,
                      "version": 1, "zizirUr": MOUNT_ID, "id": rid}, what)


def raw_refused(data, message, request_id, what):
    reply = reply_of(exchange(COMMAND, data), request_id, what)
    expect_eq({k: reply.get(k) for k in ("type", "ok", "output", "error")},
              {"type": "captureResult", "ok": False, "output": "", "error": message}, what)


def still_served(what):
    config = ask({"type": "getCommandsConfig"}, f"{what}: then a plain request")
    expect_eq(config.get("type"), "commandsConfigResult", f"{what}: the mount still answers")
    reply = metadata_line(json.dumps({"version": 1, "method": "getItemContext", "path": "peer"}).encode() + b"\n")
    expect_eq(reply.get("ok"), True, f"{what}: the metadata socket still answers")


def metadata_line(data, what="metadata", pieces=None):
    raw = exchange(METADATA, data, pieces)
    if not expect(raw.endswith(b"\n") and raw.count(b"\n") == 1, f"{what}: one reply line: {raw[:200]!r}"):
        return {}
    try:
        reply = json.loads(raw, object_pairs_hook=lambda pairs: dict(pairs))
    except ValueError as error:
        fail(f"{what}: reply is not JSON ({error})")
        return {}
    compact = json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"
    expect(compact == raw, f"{what}: reply is not compact JSON in its members' order: {raw[:300]!r}")
    keys = list(reply)
    want = ["version", "zizirUr", "ok"] + (["result"] if reply.get("ok") is True else ["code", "error"])
    expect_eq(keys, want, f"{what}: reply members")
    expect_eq(reply.get("version"), 1, f"{what}: version")
    expect_eq(reply.get("zizirUr"), MOUNT_ID, f"{what}: zizirUr")
    return reply


def metadata(method, path, what=None):
    line = json.dumps({"version": 1, "method": method, "path": path}).encode() + b"\n"
    return metadata_line(line, what or f"{method} {path}")


# --------------------------------------------------------- the host's items

LIBRARIES = {lib["name"]: lib for lib in HOST["libraries"]}


def source_files(library):
    return {f["name"]: f for f in LIBRARIES[library].get("sourceFiles", [])}


def member_path(library, file, member):
    """The drive path of a member, as the drive lists it (its source type as
    the name's extension)."""
    folder = os.path.join(MNT, "QSYS", library, file)
    for name in os.listdir(folder):
        if os.path.splitext(name)[0].upper() == member:
            return f"QSYS/{library}/{file}/{name}"
    fail(f"member {library}/{file}({member}) is not listed on the drive: {os.listdir(folder)}")
    return f"QSYS/{library}/{file}/{member}"


def object_path(library, name, kind):
    """The drive path of an object, listed as NAME[.attribute].type."""
    folder = os.path.join(MNT, "QSYS", library)
    for entry in os.listdir(folder):
        parts = entry.split(".")
        if len(parts) > 1 and parts[0].upper() == name and parts[-1].upper() == kind.lstrip("*"):
            return f"QSYS/{library}/{entry}"
    fail(f"{library}/{name} {kind} is not listed on the drive: {os.listdir(folder)}")
    return f"QSYS/{library}/{name}.{kind.lstrip('*')}"


def native(drive_path):
    """The host's native form of a QSYS drive path."""
    parts = drive_path.split("/")[1:]
    out = "/QSYS.LIB"
    if parts:
        out += f"/{parts[0]}.LIB"
    if len(parts) > 1:
        pieces = parts[1].split(".")
        out += f"/{parts[1]}.FILE" if len(pieces) == 1 else f"/{pieces[0].upper()}.{pieces[-1].upper()}"
    if len(parts) > 2:
        out += f"/{os.path.splitext(parts[2])[0].upper()}.MBR"
    return out


# Each selection: the item behind it as the host holds it.
def member_item(library, file, member):
    entry = next(m for m in source_files(library)[file]["members"] if m["name"] == member)
    return {"type": "*MBR", "qsys": True,
            "vars": {"LIB": library, "OBJ": member, "MEMBER": member, "SOURCEFILE": file,
                     "SOURCETYPE": entry["type"], "PDM_LIB": library, "PDM_FILE": file,
                     "PDM_TYPE": entry["type"], "PDM_ATTRIBUTE": "*NULL"}}


def object_item(library, name, kind, attribute):
    return {"type": kind, "qsys": True,
            "vars": {"LIB": library if kind != "*LIB" else name, "OBJ": name, "PDM_LIB": library,
                     "PDM_FILE": "*NULL", "PDM_TYPE": kind, "ATTRIBUTE": attribute,
                     "PDM_ATTRIBUTE": attribute if kind != "*LIB" else "*NULL"}}


def ifs_item(path):
    directory, _, name = path.rpartition("/")
    stem, dot, extension = name.rpartition(".")
    return {"type": "*IFS", "qsys": False,
            "vars": {"IFS_PATH": path, "IFS_DIR": directory or "/", "IFS_NAME": name,
                     "IFS_EXT": extension if dot and stem else ""}}


def applies(command, item):
    """Whether a catalogue command is offered for an item."""
    if command["objectType"] not in ("*ALL", item["type"]):
        return False
    attributes = command.get("attribute", [])
    if not attributes:
        return True
    kind = {"*MBR": "SOURCETYPE", "*IFS": "IFS_EXT"}.get(item["type"], "ATTRIBUTE")
    for entry in attributes:
        if entry.strip().upper() == "*ALL":
            return True
        if kind in item["vars"] and item["vars"][kind].strip().upper() == entry.strip().upper():
            return True
    return False


SHORT = {"L": "LIB", "N": "OBJ", "F": "SOURCEFILE", "T": "SOURCETYPE", "A": "ATTRIBUTE"}
SELECTION = {"LIB", "OBJ", "MEMBER", "SOURCEFILE", "SOURCETYPE", "ATTRIBUTE", "PDM_LIB", "PDM_FILE",
             "PDM_TYPE", "PDM_ATTRIBUTE", "IFS_PATH", "IFS_DIR", "IFS_NAME", "IFS_EXT"}


def references(command):
    """The item's variables a command's template reads."""
    names = set()
    for name in re.findall(r"&((?:ENV\.)?[A-Za-z][A-Za-z0-9_]*)", command["cmd"]):
        upper = name.upper()
        if upper.startswith("ENV."):
            continue
        names.add(SHORT.get(upper, upper))
    return names & SELECTION


def expected_actions(item):
    """The ids of the actions the catalogue offers for an item, in order."""
    if item is None:
        return []
    commands = CATALOGUE["commands"]
    passes = [c for c in commands if c["objectType"] == "*ALL"]
    if item["type"] != "*ALL":
        passes += [c for c in commands if c["objectType"] == item["type"]]
    return [c["id"] for c in passes
            if applies(c, item) and references(c) <= set(item["vars"])]


# ================================================================ checks

def check_catalogue_reply():
    global section
    section = "command catalogue"
    reply = ask({"type": "getCommandsConfig"})
    written = []
    for c in CATALOGUE["commands"]:
        w = {"cmd": c["cmd"], "id": c["id"], "objectType": c["objectType"], "prompt": c.get("prompt", True),
             "title": c["title"], "type": "cmd"}
        if c.get("compile"):
            w["compile"] = True
        if c.get("attribute"):
            w["attribute"] = c["attribute"]
        written.append(w)
    expect_eq(reply.get("config"), {"version": 1, "commands": written}, "the catalogue as loaded")
    for flag in ("libraryCopy", "objectCopy", "saveToFile", "ok"):
        expect_eq(reply.get(flag), True, flag)
    expect_eq(reply.get("type"), "commandsConfigResult", "type")
    expect_eq(reply.get("nativeDebugger"), True, "a signed-on mount offers the native debugger")
    expect_eq(reply.get("mountLayoutVersion"), 1, "mountLayoutVersion")
    root = reply.get("remoteRoot")
    expect_eq(reply.get("mountPaths"), [{"mountAt": "/", "path": root, "readOnly": False}],
              "one mount path at the drive's root")
    return reply


def check_descriptions():
    global section
    section = "descriptions"
    debug = ask({"type": "getDebugInfo"})
    expect_eq(debug.get("ok"), True, "getDebugInfo")
    described = debug.get("debug", {})
    expect_eq(described.get("instanceId"), DEBUG_INSTANCE, "the debug instance printed at start")
    expect_eq(described.get("pipe"), f"\\\\.\\pipe\\VODUZO.Debug.{MOUNT_ID}.{DEBUG_INSTANCE}", "the debug pipe's name")
    expect_eq(described.get("zizirUr"), MOUNT_ID, "its zizirUr")
    # The process the descriptions name is the one that serves the sockets.
    with connect(COMMAND) as s:
        server = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[0]
    expect_eq(described.get("processId"), server, "the debug description's process")
    sql = ask({"type": "getSqlInfo"})
    expect_eq((sql.get("type"), sql.get("ok")), ("sqlInfoResult", True), "getSqlInfo")
    expect_eq(sql.get("sql", {}).get("processId"), server, "the SQL description's process")
    commands = ask({"type": "getCommandInfo"})
    expect_eq(commands.get("commands", {}).get("processId"), server, "the MCP command description's process")
    # An instance id that differs only in letter case is another mount's.
    other = DEBUG_INSTANCE.lower() if DEBUG_INSTANCE.lower() != DEBUG_INSTANCE else DEBUG_INSTANCE[:-1] + "0"
    mismatch = ask({"type": "getDebugProgramInterface", "instanceId": other,
                    "program": {"library": "PEERLIB", "name": "ORDERS", "kind": "PGM"}})
    expect_eq({k: mismatch.get(k) for k in ("type", "ok", "instanceId", "error")},
              {"type": "debugProgramInterfaceResult", "ok": False, "instanceId": DEBUG_INSTANCE,
               "error": "The debugger mount changed; start again."}, "an instance id of another mount")


def check_actions(revision_holder):
    global section
    section = "actions"
    payroll = member_path("PEERLIB", "QRPGLESRC", "PAYROLL")
    cases = [
        ("a library", "QSYS/PEERLIB", object_item("QSYS", "PEERLIB", "*LIB", None),
         {"libraryCopy": True, "objectCopy": False, "saveToFile": True}, None),
        ("a source file", "QSYS/PEERLIB/QRPGLESRC", object_item("PEERLIB", "QRPGLESRC", "*FILE", None),
         {"libraryCopy": False, "objectCopy": True, "saveToFile": True}, None),
        ("an RPG member", payroll, member_item("PEERLIB", "QRPGLESRC", "PAYROLL"),
         {"libraryCopy": False, "objectCopy": True, "saveToFile": True}, ("PEERLIB", "PAYROLL", "PGM")),
        ("a CL member (the catalogue's attribute in lower case)", member_path("PEERLIB", "QCLSRC", "START"),
         member_item("PEERLIB", "QCLSRC", "START"),
         {"libraryCopy": False, "objectCopy": True, "saveToFile": True}, ("PEERLIB", "START", "PGM")),
        ("a text member", member_path("PEERLIB", "QTXTSRC", "README"), member_item("PEERLIB", "QTXTSRC", "README"),
         {"libraryCopy": False, "objectCopy": True, "saveToFile": True}, ("PEERLIB", "README", "PGM")),
        ("a program", object_path("PEERLIB", "ORDERS", "*PGM"), object_item("PEERLIB", "ORDERS", "*PGM", "RPGLE"),
         {"libraryCopy": False, "objectCopy": True, "saveToFile": True}, ("PEERLIB", "ORDERS", "PGM")),
        ("a service program", object_path("PEERLIB", "UTILS", "*SRVPGM"),
         object_item("PEERLIB", "UTILS", "*SRVPGM", "RPGLE"),
         {"libraryCopy": False, "objectCopy": True, "saveToFile": True}, ("PEERLIB", "UTILS", "SRVPGM")),
        ("a data area", object_path("PEERLIB", "COUNTER", "*DTAARA"),
         object_item("PEERLIB", "COUNTER", "*DTAARA", ""),
         {"libraryCopy": False, "objectCopy": True, "saveToFile": True}, None),
        ("an IFS text file", "peer/notes.txt", ifs_item("/peer/notes.txt"),
         {"libraryCopy": False, "objectCopy": False, "saveToFile": False}, None),
        ("an IFS script", "peer/build.sh", ifs_item("/peer/build.sh"),
         {"libraryCopy": False, "objectCopy": False, "saveToFile": False}, None),
        ("an IFS file without an extension", "peer/.profile", ifs_item("/peer/.profile"),
         {"libraryCopy": False, "objectCopy": False, "saveToFile": False}, None),
    ]
    offered = {}
    for name, path, item, flags, program in cases:
        reply = ask({"type": "getActions", "path": path}, f"getActions of {name}")
        if not expect_eq(reply.get("ok"), True, f"{name}: ok ({reply.get('error')})"):
            continue
        ids = [a.get("id") for a in reply.get("actions", [])]
        expect_eq(ids, expected_actions(item), f"{name}: the actions offered")
        for flag, value in flags.items():
            expect_eq(reply.get(flag), value, f"{name}: {flag}")
        want_program = None if program is None else dict(zip(("library", "name", "kind"), program))
        expect_eq(reply.get("debugProgram"), want_program, f"{name}: debugProgram")
        expect_eq(reply.get("debugProgramSourceMember"), program is not None and item["type"] == "*MBR",
                  f"{name}: debugProgramSourceMember")
        compile_ids = [i for i in ids if any(c["id"] == i and c.get("compile") for c in CATALOGUE["commands"])]
        expect_eq(reply.get("compileActionIds"), compile_ids, f"{name}: compileActionIds")
        expect_eq((reply.get("compileOutputVersion"), reply.get("compileDiagnosticsVersion")), (1, 1),
                  f"{name}: compile versions")
        for action in reply.get("actions", []):
            expect("kind" not in action, f"{name}: a configured action has no kind")
            revision_holder.setdefault("revision", action.get("revision"))
            expect_eq(action.get("revision"), revision_holder["revision"], f"{name}: one catalogue revision")
            command = next(c for c in CATALOGUE["commands"] if c["id"] == action.get("id"))
            expect_eq((action.get("title"), action.get("prompt")), (command["title"], command.get("prompt", True)),
                      f"{name}: {command['id']}'s title and prompt")
            for argument in action.get("args", []):
                expect_eq((argument.get("type"), argument.get("readOnly"), argument.get("options")),
                          ("text", False, []), f"{name}: argument {argument.get('name')}")
                expect_eq(sorted(argument), sorted(["name", "title", "required", "value", "readOnly", "type",
                                                    "options"]), f"{name}: argument members")
            values = [a.get("value") for a in action.get("args", [])]
            # Fields fed by the item carry its values, the environment's by
            # its variables.
            for variable in references(command):
                expect(item["vars"][variable] in values,
                       f"{name}: {command['id']} offers {variable} {item['vars'][variable]!r}: {values}")
            if "&ENV.TOOLS" in command["cmd"]:
                expect("TOOLLIB" in values, f"{name}: the environment's variable fills its field: {values}")
            offered[(path, action.get("id"))] = action
        revision = revision_holder.get("revision") or ""
        expect(re.fullmatch(r"[0-9a-f]{64}", revision) is not None, f"the revision is 64 hex digits: {revision!r}")

    # Paths that are no item of the drive, and paths off it.
    for name, path, error in [
            ("a file the host does not have", "peer/missing.txt", "The selected item is unavailable"),
            ("an object the host does not have", "QSYS/PEERLIB/NOSUCH.PGM", "The selected item is unavailable"),
            ("a path that climbs out of the drive", "peer/../../etc", "local path contains an invalid or traversal component"),
            ("a path of two separators", "//elsewhere/share", "expected a drive-relative path"),
            ("a path longer than a host path", "peer/" + "x" * 4100, TOO_LONG)]:
        reply = ask({"type": "getActions", "path": path}, f"getActions of {name}")
        expect_eq({k: reply.get(k) for k in ("type", "ok")}, {"type": "actionsResult", "ok": False}, name)
        expect(refusal_is(reply.get("error"), error), f"{name}: {reply.get('error')!r}")
    folder = ask({"type": "getActions", "path": "peer/sub"}, "getActions of an IFS folder")
    print(f"INFO getActions of an IFS folder: {folder}")
    return offered


def check_action_runs(revision, offered):
    global section
    section = "action runs"
    notes = "peer/notes.txt"
    base = {"type": "executeAction", "revision": revision, "values": {}}
    # A file tagged by the host command: the host holds the tag.
    ran = ask({**base, "path": notes, "commandId": "tag"}, "tag")
    expect_eq(ran.get("command"), "CHGATR OBJ('/peer/notes.txt') ATR(*CCSID) VALUE(1208)", "the built command")
    expect_eq((ran.get("type"), ran.get("ok"), ran.get("returnCode")), ("captureResult", True, 0), f"tag ran: {ran}")
    expect_eq(control({"streamCcsid": "/peer/notes.txt"}).get("ccsid"), 1208, "the host's file is tagged")
    # A value the user gave replaces the field's default.
    mkdir = offered.get(("peer/build.sh", "mkdir"), {})
    field = (mkdir.get("args") or [{}])[0]
    expect_eq((field.get("value"), field.get("required")), ("/peer/made", True), "mkdir's field and its default")
    made = ask({**base, "path": "peer/build.sh", "commandId": "mkdir", "values": {field.get("name", "DIR"): "/peer/made2"}},
               "mkdir")
    expect_eq((made.get("ok"), made.get("command")), (True, "CRTDIR DIR('/peer/made2')"), f"mkdir ran: {made}")
    expect(os.path.isdir(os.path.join(HOST_IFS, "peer/made2")), "the host has the folder")
    expect(stat.S_ISDIR(os.stat(os.path.join(MNT, "peer/made2")).st_mode), "the drive shows the folder")
    # Names and values with a quote or outside ASCII reach the host as
    # written: the quote doubled inside the command's CL string.
    for name in ("it's.txt", "caf\u00e9 \u00fc.txt"):
        listed = ask({"type": "getActions", "path": f"peer/{name}"}, f"getActions of {name}")
        tag = next((a for a in listed.get("actions", []) if a.get("id") == "tag"), {})
        expect_eq([a.get("value") for a in tag.get("args", [])], [f"/peer/{name}", "*CCSID", "1208"],
                  f"the tag action of {name} offers its path: {tag}")
        tagged = ask({**base, "path": f"peer/{name}", "commandId": "tag"}, f"tag of {name}")
        expect_eq((tagged.get("ok"), tagged.get("command")),
                  (True, "CHGATR OBJ('/peer/" + name.replace("'", "''") + "') ATR(*CCSID) VALUE(1208)"),
                  f"tag of {name}: {tagged}")
        expect_eq(control({"streamCcsid": f"/peer/{name}"}).get("ccsid"), 1208, f"the host tagged {name}")
    quoted = ask({**base, "path": "peer/build.sh", "commandId": "mkdir", "values": {field.get("name", "DIR"): "/peer/o'brien"}},
                 "a value with a quote")
    expect_eq((quoted.get("ok"), quoted.get("command")), (True, "CRTDIR DIR('/peer/o''brien')"),
              f"a value with a quote: {quoted}")
    expect(os.path.isdir(os.path.join(HOST_IFS, "peer/o'brien")), "the host made the folder with the quote")
    # A field named twice among the values: the last value counts.
    rid = "twice-1"
    line = (f'{{"version":1,"zizirUr":"{MOUNT_ID}","id":"{rid}","type":"executeAction","revision":"{revision}",'
            f'"path":"peer/build.sh","commandId":"mkdir","values":{{"{field.get("name", "DIR")}":"/peer/first",'
            f'"{field.get("name", "DIR")}":"/peer/made3"}}}}\n').encode()
    twice = reply_of(exchange(COMMAND, line), rid, "a field named twice")
    expect_eq((twice.get("ok"), twice.get("command")), (True, "CRTDIR DIR('/peer/made3')"), f"the last value: {twice}")
    expect(os.path.isdir(os.path.join(HOST_IFS, "peer/made3")) and not os.path.exists(os.path.join(HOST_IFS, "peer/first")),
           "the host made the folder of the last value")
    # Refusals, none of which reaches the host.
    before = runs_of("CRTDIR")
    program = object_path("PEERLIB", "ORDERS", "*PGM")
    for name, members, error in [
            ("an argument the command does not have", {"path": "peer/build.sh", "commandId": "mkdir",
                                                       "values": {field.get("name", "DIR").lower(): "/peer/x"}},
             "Unexpected command argument"),
            ("a value longer than 16,000 bytes", {"path": "peer/build.sh", "commandId": "mkdir",
                                                 "values": {field.get("name", "DIR"): "/" + "x" * 16000}},
             f"Invalid value for {field.get('title', 'DIR')}"),
            ("a blank value of a required field", {"path": "peer/build.sh", "commandId": "mkdir",
                                                   "values": {field.get("name", "DIR"): "   "}},
             f"Invalid value for {field.get('title', 'DIR')}"),
            ("another catalogue's revision", {"revision": "0" * 64, "path": "peer/build.sh", "commandId": "mkdir"},
             "The command catalogue changed; reopen the action"),
            ("a command of another object type", {"path": "peer/build.sh", "commandId": "build"},
             "This command is not available for the selected item"),
            ("a command the item has no value for", {"path": "peer/build.sh", "commandId": "note"},
             "The selected item does not provide the required context"),
            ("an item the host does not have", {"path": "peer/missing.txt", "commandId": "mkdir"},
             "The selected item is unavailable"),
            ("a path off the drive", {"path": "peer/../../x", "commandId": "mkdir"},
             "local path contains an invalid or traversal component")]:
        reply = ask({**base, **members}, name)
        expect_eq({k: reply.get(k) for k in ("type", "ok", "output", "error", "command")},
                  {"type": "captureResult", "ok": False, "output": "", "error": error, "command": None}, name)
    expect_eq(runs_of("CRTDIR"), before, "no refused action reached the host")

    # A program's action with the environment's variable.
    note = ask({**base, "path": program, "commandId": "note"}, "note on a program")
    expect(note.get("command", "").startswith("SNDMSG MSG(") and "ORDERS" in note.get("command", "")
           and "TOUSR(TOOLLIB)" in note.get("command", ""), f"note's command: {note.get('command')!r}")

    # Captured commands.
    checked = ask({"type": "capture", "command": "CHKOBJ OBJ(QSYS/PEERLIB) OBJTYPE(*LIB)"}, "capture")
    expect_eq((checked.get("type"), checked.get("ok"), checked.get("returnCode"), checked.get("output")),
              ("captureResult", True, 0, checked.get("output")), f"a library the host has: {checked}")
    expect("command" not in checked, "a capture's reply carries no command")
    missing = ask({"type": "capture", "command": "CHKOBJ OBJ(QSYS/NOLIB) OBJTYPE(*LIB)"}, "capture of a failure")
    expect(missing.get("ok") is False and missing.get("returnCode") not in (None, 0) and missing.get("messages"),
           f"a library the host does not have: {missing}")
    print(f"INFO a failed capture: {missing}")
    refused({"type": "capture", "command": " \t "}, "usage: /capture <cmd>", "a blank command")
    refused({"type": "capture", "command": "CHKOBJ OBJ(QSYS/PEERLIB)\nOBJTYPE(*LIB)"},
            "capture requires one command line without null bytes", "a command of two lines")


def check_compiles(revision):
    global section
    section = "compiles"
    control({"compileScript": {"command": "CRTBNDRPG", "diagnostics": [
        {"id": "RNF7030", "text": "The name AMOUNT is not defined.", "severity": 30, "match": "amount"},
        {"id": "RNF7031", "text": "TOTAL is not referenced.", "severity": 0, "match": "dcl-s"}]}})
    payroll = member_path("PEERLIB", "QRPGLESRC", "PAYROLL")
    identity = "PEERLIB/QRPGLESRC(PAYROLL)"
    request = {"type": "executeCompileAction", "revision": revision, "path": payroll, "commandId": "build",
               "values": {}, "diagnosticsVersion": 1, "runId": RUN_ID}
    # The member as the host holds it, first as it was made, then as an
    # editor saved it through the drive: the diagnostics follow its lines.
    located_compile(request, identity, payroll)
    with open(os.path.join(MNT, payroll), "w") as out:
        out.write("**FREE\n// totals\n\n// of the pay roll\ndcl-s total packed(9:2);\ntotal = amount * 2;\n"
                  "dsply total;\nreturn;\n")
    expect_eq(member_lines("PEERLIB", "QRPGLESRC", "PAYROLL"),
              ["**FREE", "// totals", "", "// of the pay roll", "dcl-s total packed(9:2);", "total = amount * 2;",
               "dsply total;", "return;"], "the host holds the text saved through the drive")
    located_compile(request, identity, payroll)
    check_other_compiles(request, revision)


def located_compile(request, identity, payroll):
    lines = member_lines("PEERLIB", "QRPGLESRC", "PAYROLL") or []
    want = []
    for number, text in enumerate(lines, 1):
        if "dcl-s" in text.lower():
            want.append((number, "information", "RNF7031"))
        if "amount" in text.lower():
            want.append((number, "error", "RNF7030"))
    before = runs_of("CRTBNDRPG")
    reply = ask(request, "a located compile")
    expect_eq(reply.get("type"), "compileResult", "type")
    expect("ok" not in reply and "error" not in reply, "a compile result has no ok or error of its own")
    execution = reply.get("execution", {})
    expect(execution.get("status") == "completed" and execution.get("returnCode", 0) != 0,
           f"the compile ran and failed: {execution}")
    state = reply.get("locations", {})
    expect_eq({k: state.get(k) for k in ("version", "runId", "zizirUr", "requestPath", "actionId", "catalogueRevision")},
              {"version": 1, "runId": RUN_ID, "zizirUr": MOUNT_ID, "requestPath": payroll, "actionId": "build",
               "catalogueRevision": request["revision"]}, "the run's identity")
    expect_eq(state.get("status"), "complete", f"located diagnostics: {state.get('reason')}")
    source = state.get("selectedSource", {})
    expect_eq((source.get("identity"), source.get("lineKind")), (identity, "physical"), "the compiled member")
    expect(re.fullmatch(r"[0-9a-f]{64}", source.get("digest", "")) is not None, "the source digest")
    got = [(r.get("line"), r.get("severity"), r.get("code")) for r in state.get("records", [])
           if r.get("lineKind") == "physical" and r.get("sourceIdentity") == identity]
    expect_eq(sorted(got), sorted(want), "each diagnostic on the member's line that has it")
    expect_eq(runs_of("CRTBNDRPG"), before + 1, "one compile ran")
    expect_eq(reply.get("warnings"), [], "no warnings")


def check_other_compiles(request, revision):
    # A clean member compiles; the program is then on the host.
    hello = member_path("PEERLIB", "QRPGLESRC", "HELLO")
    clean = ask({**request, "path": hello, "runId": RUN_ID}, "a clean compile")
    expect_eq((clean.get("execution", {}).get("status"), clean.get("execution", {}).get("returnCode")),
              ("completed", 0), f"a clean member compiles: {clean.get('execution')}")
    expect_eq(clean.get("locations", {}).get("records"), [], "no diagnostics")
    made = metadata("getFileProperties", "QSYS/PEERLIB/HELLO.PGM", "the compiled program")
    properties = made.get("result", {}).get("properties", {})
    expect_eq((properties.get("object"), properties.get("objectType")), ("HELLO", "*PGM"),
              f"the program the compile made: {made}")

    # An evidence compile (no located diagnostics asked for).
    evidence = ask({k: v for k, v in request.items() if k not in ("diagnosticsVersion", "runId")}, "an evidence compile")
    expect_eq(evidence.get("locations"), {"code": "notCollected", "status": "unavailable"}, "no locations collected")
    expect_eq(evidence.get("rpgEvidence", {}).get("status"), "observed", f"RPG evidence: {evidence.get('rpgEvidence')}")
    fields = evidence.get("rpgEvidence", {}).get("fields", {})
    expect_eq((fields.get("sourceStatements"), fields.get("highestDiagnosticSeverity"), fields.get("moduleCreated")),
              (len(member_lines("PEERLIB", "QRPGLESRC", "PAYROLL") or []), 30, False),
              f"the compiler's summary of the member the host holds: {fields}")
    cl = ask({**request, "path": member_path("PEERLIB", "QCLSRC", "START"), "commandId": "clbuild"}, "a CL compile")
    expect_eq(cl.get("execution", {}).get("status"), "completed", f"the CL compile ran: {cl.get('execution')}")

    # Not submitted: nothing reaches the host.
    before = runs_of("CRTBNDRPG")
    for name, members, error in [
            ("an action not marked for compiles", {"commandId": "note"},
             "This configured action is not marked for compile output"),
            ("another catalogue's revision", {"revision": "f" * 64},
             "The command catalogue changed; reopen the action"),
            ("a compile of an IFS file", {"path": "peer/notes.txt"},
             "This configured action is not marked for compile output")]:
        located = ask({**request, **members}, name)
        expect_eq(located.get("execution"), {"status": "notSubmitted", "error": error}, f"{name}: execution")
        expect_eq(located.get("rpgEvidence"), {"status": "unavailable", "error": "The command was not submitted."},
                  f"{name}: evidence")
        expect_eq((located.get("locations", {}).get("status"), located.get("locations", {}).get("reason")),
                  ("unavailable", "The compile request was not submitted; see command output."), f"{name}: locations")
        plain = ask({k: v for k, v in {**request, **members}.items() if k not in ("diagnosticsVersion", "runId")},
                    f"{name}, plain")
        expect_eq(plain.get("locations"), {"code": "notCollected", "status": "unavailable"}, f"{name}: plain form")
    expect_eq(runs_of("CRTBNDRPG"), before, "no compile ran")
    refused({**request, "runId": RUN_ID[:14] + "5" + RUN_ID[15:]}, "Invalid compile diagnostics request",
            "a run id that is not a version 4 UUID")
    refused({"type": "executeAction", "revision": revision, "path": request["path"], "commandId": "note", "values": {},
             "diagnosticsVersion": 1, "runId": RUN_ID}, "Invalid compile diagnostics request",
            "diagnostics asked of a plain action")


def check_copy_contexts(revision):
    global section
    section = "copy contexts"
    payroll = member_path("PEERLIB", "QRPGLESRC", "PAYROLL")
    hello = member_path("PEERLIB", "QRPGLESRC", "HELLO")
    program = object_path("PEERLIB", "ORDERS", "*PGM")
    service = object_path("PEERLIB", "UTILS", "*SRVPGM")
    selections = [
        ("two members of one source file", [payroll, hello],
         {"kind": "members", "library": "PEERLIB", "sourceFile": "QRPGLESRC"}),
        ("a library", ["QSYS/PEERLIB"], {"kind": "library", "library": "PEERLIB"}),
        ("two objects of one library", [program, service], {"kind": "objects", "library": "PEERLIB"})]
    tickets = {}
    for name, paths, want in selections:
        reply = ask({"type": "getCopyContext", "paths": paths, "ticket": None}, name)
        expect_eq((reply.get("type"), reply.get("ok")), ("copyContext", True), f"{name}: {reply.get('error')}")
        selection = reply.get("selection", {})
        for key, value in want.items():
            expect_eq(selection.get(key), value, f"{name}: {key}")
        expect_eq(selection.get("relativePaths"), paths, f"{name}: the paths as sent")
        expect_eq([p.upper() for p in selection.get("paths", [])], [native(p) for p in paths],
                  f"{name}: the host's paths")
        expect_eq(selection.get("host"), "127.0.0.1", f"{name}: host")
        expect_eq(str(selection.get("user", "")).upper(), "TESTUSER", f"{name}: user")
        ticket = selection.get("ticket", "")
        expect(re.fullmatch(r"[0-9A-F]{32}", ticket) is not None, f"{name}: the ticket {ticket!r}")
        tickets[name] = (ticket, selection)
        for again in range(2):
            resolved = ask({"type": "getCopyContext", "ticket": ticket}, f"{name}: the ticket")
            expect_eq(resolved.get("selection"), selection, f"{name}: the ticket gives the selection ({again})")
    ticket, _ = tickets["two members of one source file"]
    for name, members, error in [
            ("a ticket in lower case", {"ticket": ticket.lower()}, "Copy selection expired. Reopen the copy action"),
            ("a ticket never issued", {"ticket": "0123456789ABCDEF0123456789ABCDEF"},
             "Copy selection expired. Reopen the copy action"),
            ("a library and one of its objects", {"paths": ["QSYS/PEERLIB", program]}, "Select exactly one library"),
            ("a member and an IFS file", {"paths": [payroll, "peer/notes.txt"]}, "Select QSYS items to copy"),
            ("an IFS file", {"paths": ["peer/notes.txt"]}, "Select QSYS items to copy"),
            ("an item the host does not have", {"paths": ["QSYS/PEERLIB/NOSUCH.PGM"]},
             "The selected item is unavailable"),
            ("a path off the drive", {"paths": ["peer/../../x"]},
             "local path contains an invalid or traversal component")]:
        reply = ask({"type": "getCopyContext", **members}, name)
        expect_eq({k: reply.get(k) for k in ("type", "ok", "error")},
                  {"type": "copyContext", "ok": False, "error": error}, name)
    mixed = ask({"type": "getCopyContext", "paths": [payroll, member_path("PEERLIB", "QCLSRC", "START")]},
                "members of two source files")
    expect(mixed.get("ok") is False and mixed.get("error"), f"members of two source files are refused: {mixed}")
    mixed = ask({"type": "getCopyContext", "paths": [program, payroll]}, "an object and a member")
    expect(mixed.get("ok") is False and mixed.get("error"), f"an object and a member are refused: {mixed}")
    refused({"type": "getCopyContext", "paths": [payroll] * 301}, "Unsupported command request", "301 paths")
    refused({"type": "getCopyContext", "paths": []}, "Unsupported command request", "no path")
    refused({"type": "getCopyContext", "paths": [payroll], "ticket": ticket}, "Unsupported command request",
            "paths and a ticket")
    refused({"type": "getActions", "path": payroll, "ticket": ticket}, "Unexpected copy selection",
            "a ticket on another request")

    # The table keeps 64 tickets: 64 more push the earlier ones out.
    newer = [ask({"type": "getCopyContext", "paths": ["QSYS/PEERLIB"]}, "one of 64 tickets").get("selection", {})
             for _ in range(64)]
    expect_eq(len({n.get("ticket") for n in newer}), 64, "64 tickets, each its own")
    expect_eq(ask({"type": "getCopyContext", "ticket": newer[0].get("ticket", "")}, "the oldest of 64").get("selection"),
              newer[0], "the oldest of the 64 still resolves")
    evicted = ask({"type": "getCopyContext", "ticket": ticket}, "a ticket pushed out")
    expect_eq({k: evicted.get(k) for k in ("ok", "error")},
              {"ok": False, "error": "Copy selection expired. Reopen the copy action"}, "a ticket pushed out")
    # A ticket whose first item the host no longer has: derived again, it
    # is refused.
    before = ask({"type": "getCopyContext", "paths": [hello, payroll]}, "a selection before its member goes")
    expect_eq(before.get("ok"), True, f"a selection before its member goes: {before.get('error')}")
    control({"memberDelete": {"library": "PEERLIB", "file": "QRPGLESRC", "member": "HELLO"}})
    gone = ask({"type": "getCopyContext", "ticket": before.get("selection", {}).get("ticket", "0" * 32)},
               "the ticket once its member went")
    expect_eq({k: gone.get(k) for k in ("ok", "error")}, {"ok": False, "error": "The selected item is unavailable"},
              "the ticket once its member went")
    # Runs ask the host again: a member the drive listed before the host
    # dropped it is not compiled.
    compiles = runs_of("CRTBNDRPG")
    stale = ask({"type": "executeCompileAction", "revision": revision, "path": hello, "commandId": "build",
                 "values": {}}, "a compile of a member the host dropped")
    expect_eq(stale.get("execution"), {"status": "notSubmitted", "error": "The selected item is unavailable"},
              f"a compile of a member the host dropped: {stale}")
    expect_eq(runs_of("CRTBNDRPG"), compiles, "nothing compiled")
    # The library copy context and the refresh of a destination.
    library = ask({"type": "getLibraryCopyContext", "path": "QSYS/PEERLIB"}, "getLibraryCopyContext")
    expect_eq((library.get("ok"), library.get("selection", {}).get("library")), (True, "PEERLIB"),
              f"a library's copy context: {library}")
    for path in ("QSYS/PEERLIB/QRPGLESRC", "peer/notes.txt", "QSYS/NOLIB"):
        reply = ask({"type": "getLibraryCopyContext", "path": path}, f"getLibraryCopyContext of {path}")
        expect_eq({k: reply.get(k) for k in ("type", "ok", "error")},
                  {"type": "libraryCopyContext", "ok": False, "error": "Select an available library to copy"}, path)
    refreshed = ask({"type": "refreshCopyTarget", "path": "/QSYS.LIB/PEERLIB.LIB"}, "refreshCopyTarget")
    expect_eq((refreshed.get("type"), refreshed.get("ok"), refreshed.get("refreshed")), ("copyRefreshed", True, True),
              f"a library's folder refreshed: {refreshed}")


def check_metadata():
    global section
    section = "metadata"
    payroll = member_path("PEERLIB", "QRPGLESRC", "PAYROLL")
    readme = member_path("PEERLIB", "QTXTSRC", "README")
    # Backslashes separate a drive path's parts as slashes do.
    expect_eq(metadata("getFileProperties", "QSYS\\PEERLIB").get("result", {}).get("properties"),
              metadata("getFileProperties", "QSYS/PEERLIB").get("result", {}).get("properties"),
              "a path written with a backslash")
    reply = metadata("getItemContext", "peer/a\u0000b")
    expect_eq((reply.get("code"), reply.get("error")),
              ("invalidRequest", "local path contains an invalid or traversal component"), "a path with a NUL")
    for path, library, file, member in [(payroll, "PEERLIB", "QRPGLESRC", "PAYROLL"),
                                        (readme, "PEERLIB", "QTXTSRC", "README")]:
        entry = next(m for m in source_files(library)[file]["members"] if m["name"] == member)
        described = source_files(library)[file]
        reply = metadata("getFileProperties", path)
        result = reply.get("result", {})
        expect_eq(list(result), ["path", "properties"], f"{path}: result members")
        expect_eq(result.get("path"), "/" + path, f"{path}: the host path asked for")
        properties = result.get("properties", {})
        expect_eq(list(properties.items()),
                  [("path", native(path)), ("library", library), ("sourceFile", file), ("member", member),
                   ("sourceType", entry["type"]), ("ccsid", described["ccsid"]),
                   ("recordLength", described["recordLength"]), ("description", entry.get("text", ""))],
                  f"{path}: the member's properties")
        expect(stat.S_ISREG(os.stat(os.path.join(MNT, path)).st_mode), f"{path}: a file on the drive")
        context = metadata("getItemContext", path)
        expect_eq(context.get("result"), {"kind": "sourceMember", "member": member}, f"{path}: item context")

    object_keys = ["path", "library", "object", "objectType", "attribute", "owner", "asp", "created", "changed",
                   "description"]
    for path, library, name, kind, attribute, text in [
            ("QSYS/PEERLIB", "QSYS", "PEERLIB", "*LIB", None, "Peer checks"),
            ("QSYS/PEERLIB/QRPGLESRC", "PEERLIB", "QRPGLESRC", "*FILE", None, "RPG sources"),
            (object_path("PEERLIB", "ORDERS", "*PGM"), "PEERLIB", "ORDERS", "*PGM", "RPGLE", "Order entry"),
            (object_path("PEERLIB", "UTILS", "*SRVPGM"), "PEERLIB", "UTILS", "*SRVPGM", "RPGLE", "Utilities"),
            (object_path("PEERLIB", "COUNTER", "*DTAARA"), "PEERLIB", "COUNTER", "*DTAARA", None, "Counter")]:
        reply = metadata("getFileProperties", path)
        expect_eq(reply.get("result", {}).get("path"), "/" + path, f"{path}: the host path asked for")
        properties = reply.get("result", {}).get("properties", {})
        keys = list(properties)
        expect(keys[:10] == object_keys and set(keys[10:]) <= {"sourceFile", "sourceLibrary", "sourceMember"}
               and keys[10:] == [k for k in ("sourceFile", "sourceLibrary", "sourceMember") if k in keys],
               f"{path}: the object's members in their order: {keys}")
        expect_eq((properties.get("path"), properties.get("library"), properties.get("object"),
                   properties.get("objectType"), properties.get("description")),
                  (native(path), library, name, kind, text), f"{path}: the object's properties")
        if attribute is not None:
            expect_eq(properties.get("attribute"), attribute, f"{path}: attribute")
        expect(isinstance(properties.get("asp"), int) and properties.get("asp") >= 0, f"{path}: asp")
        mode = os.stat(os.path.join(MNT, path)).st_mode
        expect(stat.S_ISDIR(mode) == (kind in ("*LIB", "*FILE")), f"{path}: the drive shows it as a folder or file")
        context = metadata("getItemContext", path)
        expect_eq(context.get("result"), {"kind": "other"}, f"{path}: item context")
        print(f"INFO {path}: {properties}")

    # IFS files and folders have no host properties.
    for path in ("peer/notes.txt", "peer/sub", "peer"):
        reply = metadata("getFileProperties", path)
        expect_eq((reply.get("ok"), reply.get("code"), reply.get("error")),
                  (False, "noMetadata", "This item has no ZID i metadata"),
                  f"{path}: no ZID i properties")
        expect_eq(metadata("getItemContext", path).get("result"), {"kind": "other"}, f"{path}: item context")
    for path in ("QSYS/PEERLIB/NOSUCH.PGM", "QSYS/NOLIB", "peer/missing.txt"):
        expect_eq(metadata("getFileProperties", path).get("code"), "notFound", f"{path}: not on the host")
    for path, error in [("peer/../../etc", "local path contains an invalid or traversal component"),
                        ("//elsewhere/share", "expected a drive-relative path"),
                        ("peer/" + "x" * 4100, TOO_LONG)]:
        for method in ("getFileProperties", "getItemContext"):
            reply = metadata(method, path, f"{method} of a path off the drive")
            expect_eq(reply.get("code"), "invalidRequest", f"{method} {path[:20]}")
            expect(refusal_is(reply.get("error"), error), f"{method} {path[:20]}: {reply.get('error')!r}")

    # The request's own rules.
    def refused_metadata(data, error, what):
        reply = metadata_line(data, what)
        expect_eq((reply.get("ok"), reply.get("code")), (False, "invalidRequest"), what)
        if error is not None:
            expect_eq(reply.get("error"), error, what)
        return reply

    refused_metadata(b'{"version":2,"method":"getFileProperties","path":"peer"}\n',
                     "unsupported metadata protocol version 2", "version 2")
    refused_metadata(b'{"version":2,"method":"Nope","path":"peer"}\n',
                     "unsupported metadata protocol version 2", "the version before the method")
    refused_metadata(b'{"version":1,"method":"GetFileProperties","path":"peer"}\n',
                     "unsupported metadata method GetFileProperties", "a method in other letter case")
    refused_metadata(b'{"version":1,"method":"getItemContext"}\n', None, "no path")
    refused_metadata(b'{"version":1,"method":"getItemContext","path":"a","path":"b"}\n', None, "a repeated key")
    refused_metadata(b'{"version":1,"method":"getItemContext","path":"peer"} {}\n', None, "a second value")
    refused_metadata(b'{"version":1,"method":"getItemContext","path":"\xff\xfe"}\n', None, "invalid UTF-8")
    refused_metadata(b'{"version":1,"method":"getItemContext","path":\n', None, "a request cut short")
    refused_metadata(b'[1,"getItemContext","peer"]\n', None, "an array")
    expect_eq(metadata_line(b'{"version":1,"method":"getItemContext","path":"peer"}\n', "written a byte at a time",
                            pieces=1).get("result"), {"kind": "other"}, "a request written a byte at a time")
    served = metadata_line(b'{"path":"peer","method":"getItemContext","version":1,"extra":[1,{"a":2}]}\n',
                           "members in another order and one more")
    expect_eq(served.get("result"), {"kind": "other"}, "an extra member is ignored")
    head = b'{"version":1,"method":"getItemContext","path":"peer"}'
    line = head + b" " * (65535 - len(head)) + b"\n"
    expect_eq(metadata_line(line, "a request of 65,536 bytes").get("ok"), True, "65,536 bytes are read")
    refused_metadata(head + b" " * (65536 - len(head)) + b"\n", "metadata request is too large", "65,537 bytes")
    refused_metadata(b"x" * 70000, "metadata request is too large", "70,000 bytes without a line feed")
    with connect(METADATA) as s:
        s.sendall(b'{"version":1,"method":"getItemContext","path":"peer"}\n'
                  b'{"version":1,"method":"getItemContext","path":"QSYS/PEERLIB/QRPGLESRC"}\n')
        first = read_line(s)
        rest = read_all(s)
    expect(b'"result":{"kind":"other"}' in first and rest == b"",
           f"two requests in one write: the first answered, alone: {first!r} {rest!r}")
    with connect(METADATA) as s:
        s.sendall(head)
        s.shutdown(socket.SHUT_WR)
        raw = read_line(s)
    expect(raw.startswith(b'{"version":1,') and b'"ok":true' in raw, f"a request ended by the close: {raw!r}")
    with connect(METADATA) as s:
        s.shutdown(socket.SHUT_WR)
        raw = read_all(s)
    print(f"INFO an empty metadata request: {raw!r}")


# ------------------------------------------------------- misbehaving peers

def check_framing():
    global section
    section = "framing"
    rid, line = command_line({"type": "getCommandsConfig"})
    reply_of(exchange(COMMAND, line, pieces=1), rid, "a request written a byte at a time")
    # Two requests in one write: the first is answered, the connection ends.
    first, one = command_line({"type": "getSqlInfo"})
    _, two = command_line({"type": "getDebugInfo"})
    with connect(COMMAND) as s:
        s.sendall(one + two)
        raw = read_line(s)
        rest = read_all(s)
    expect_eq(reply_of(raw, first, "two requests in one write").get("type"), "sqlInfoResult", "the first is answered")
    expect_eq(rest, b"", "the second request of the write is not answered")
    # Bounds of a line and of a request.
    with connect(COMMAND) as s:
        try:
            s.sendall(b"x" * (8 * 1024 * 1024 + 1))
        except (BrokenPipeError, ConnectionResetError):
            pass
        raw = read_line(s)
    reply = reply_of(raw, None, "a line over 8 MiB")
    expect_eq(reply.get("error"), REQUEST_FAILED, "a line over 8 MiB")
    # A copy context of exactly 8 MiB with its line feed reaches its handler.
    rid, line = command_line({"type": "getCopyContext", "paths": ["p"] * 300})
    pad = 8 * 1024 * 1024 - len(line)
    each, rest = divmod(pad, 300)
    paths = ["p" + "q" * each] * 299 + ["p" + "q" * (each + rest)]
    rid, line = command_line({"type": "getCopyContext", "paths": paths}, rid)
    expect_eq(len(line), 8 * 1024 * 1024, "the line's size")
    reply = reply_of(exchange(COMMAND, line), rid, "a line of 8 MiB")
    expect_eq((reply.get("type"), reply.get("ok")), ("copyContext", False), f"8 MiB reach the copy context: {str(reply)[:200]}")
    rid, over = command_line({"type": "getCopyContext", "paths": paths[:-1] + [paths[-1] + "q"]}, rid)
    expect_eq(len(over), 8 * 1024 * 1024 + 1, "the line's size")
    reply = reply_of(exchange(COMMAND, over), rid, "a line of 8 MiB and a byte")
    expect_eq(reply.get("error"), REQUEST_FAILED, "a line of 8 MiB and a byte, its line feed included")
    rid, line = command_line({"type": "getActions", "path": "p" * 65400})
    pad = 65536 - len(line)
    rid, exact = command_line({"type": "getActions", "path": "p" * (65400 + pad)}, rid)
    reply = reply_of(exchange(COMMAND, exact), rid, "getActions of 64 KiB")
    expect_eq((reply.get("type"), len(exact)), ("actionsResult", 65536), "64 KiB of getActions are read")
    rid, over = command_line({"type": "getActions", "path": "p" * (65401 + pad)}, rid)
    raw_refused(over, "Request is too large", rid, "getActions of 64 KiB and a byte")
    raw_refused(b"{" + b" " * 100000 + b"\n", "Invalid command request", None, "100,000 bytes that are not JSON")
    # A line without its line feed, ended by the close of the client's side.
    rid, line = command_line({"type": "getSqlInfo"})
    with connect(COMMAND) as s:
        s.sendall(line[:-1])
        s.shutdown(socket.SHUT_WR)
        raw = read_line(s)
    raw_refused_reply = reply_of(raw, rid, "a line without its line feed")
    expect_eq(raw_refused_reply.get("error"), REQUEST_FAILED, "a line without its line feed")
    with connect(COMMAND) as s:
        s.shutdown(socket.SHUT_WR)
        raw = read_all(s)
    print(f"INFO a client that sends nothing: {raw!r}")
    still_served("framing")


def check_broken_requests():
    global section
    section = "broken requests"
    header = f'"version":1,"zizirUr":"{MOUNT_ID}"'
    invalid, mismatch = "Invalid command request", "Mount identity or protocol version mismatch"
    unsupported = "Unsupported command request"

    def envelope(version="1", mount=MOUNT_ID):
        return f'"version":{version},"zizirUr":"{mount}"'

    # Each line: its members after the envelope (the envelope's own when
    # given), what the mount answers and the id it echoes.
    for name, members, message, request_id in [
            ("JSON cut short", '"id":"cut","type":"getActions","path":', invalid, None),
            ("an unknown member", '"id":"k1","type":"getSqlInfo","extra":1', invalid, "k1"),
            ("a repeated member", '"id":"k2","type":"getSqlInfo","type":"getSqlInfo"', invalid, "k2"),
            ("a version of 1.0", envelope("1.0") + ',"id":"v1","type":"getSqlInfo"', invalid, "v1"),
            ("a version past 64 bits", envelope("18446744073709551617") + ',"id":"v3","type":"getSqlInfo"', invalid, "v3"),
            ("a version with an exponent", envelope("1e0") + ',"id":"v4","type":"getSqlInfo"', invalid, "v4"),
            ("a negative version", envelope("-1") + ',"id":"v5","type":"getSqlInfo"', invalid, "v5"),
            ("a diagnostics version past 32 bits",
             f'"id":"d1","type":"executeCompileAction","path":"p","commandId":"build","values":{{}},'
             f'"revision":"{"0" * 64}","diagnosticsVersion":4294967296,"runId":"{RUN_ID}"', invalid, "d1"),
            ("version 2", envelope("2") + ',"id":"v2","type":"getSqlInfo"', mismatch, "v2"),
            ("another mount's id", envelope(mount=MOUNT_ID + "0") + ',"id":"z1","type":"getSqlInfo"', mismatch, "z1"),
            ("the mount id in lower case", envelope(mount=MOUNT_ID.lower()) + ',"id":"z2","type":"getSqlInfo"',
             mismatch, "z2"),
            ("an empty id", '"id":"","type":"getSqlInfo"', "Invalid request ID", ""),
            ("an id of 129 bytes", f'"id":"{"i" * 129}","type":"getSqlInfo"', "Invalid request ID", None),
            ("a type in other letter case", '"id":"t1","type":"GetSqlInfo"', unsupported, "t1"),
            ("a path where none belongs", '"id":"t2","type":"getSqlInfo","path":"peer"', unsupported, "t2"),
            ("a revision on a capture", f'"id":"t3","type":"capture","command":"X","revision":"{"0" * 64}"',
             "Unexpected action revision", "t3"),
            ("an instance on a capture", f'"id":"t4","type":"capture","command":"X","instanceId":"{"0" * 32}"',
             "Unexpected debugger program selection", "t4"),
            ("nesting 30,000 levels deep", '"id":"n1","type":"getSqlInfo","values":' + "[" * 30000 + "]" * 30000,
             invalid, None)]:
        own = members.startswith('"version"')
        data = ("{" + (members if own else header + "," + members) + "}\n").encode()
        if name == "JSON cut short":
            data = data[:-2] + b"\n"
        raw_refused(data, message, request_id, name)
    raw_refused(f'{{{header},"id":"u8","type":"getActions","path":"\xff"}}\n'.encode("latin-1"), invalid, None,
                "invalid UTF-8")
    # Ids are echoed as sent, counted in bytes.
    for name, request_id in [("quotes, a backslash and a control character", 'a"b\\c\u0001d'),
                             ("128 bytes of two-byte characters", "\u00e9" * 64)]:
        for asked, answered in (("getSqlInfo", "sqlInfoResult"), ("getCommandsConfig", "commandsConfigResult"),
                                ("getActions", "actionsResult")):
            members = {"type": asked, "path": "peer/notes.txt"} if asked == "getActions" else {"type": asked}
            reply = reply_of(exchange(COMMAND, command_line(members, request_id)[1]), request_id, f"{asked}, {name}")
            expect_eq(reply.get("type"), answered, f"{asked} with an id of {name}")
    raw_refused(command_line({"type": "getSqlInfo"}, "\u00e9" * 65)[1], "Invalid request ID", None,
                "an id of 130 bytes in 65 characters")
    raw_refused(f'{{{header},"id":"nul","type":"getSqlInfo"\x00}}\n'.encode(), "Invalid command request", None,
                "a NUL byte in the line")
    rid, line = command_line({"type": "getSqlInfo"})
    reply = reply_of(exchange(COMMAND, line[:-1] + b"\r\n"), rid, "a line ending in CR LF")
    expect_eq(reply.get("type"), "sqlInfoResult", "a line ending in CR LF")
    # The members in any order; the array form in the members' order.
    rid = "order-1"
    reply = reply_of(exchange(COMMAND, f'{{"type":"getSqlInfo","id":"{rid}","zizirUr":"{MOUNT_ID}","version":1}}\n'.encode()),
                     rid, "members in reverse order")
    expect_eq(reply.get("type"), "sqlInfoResult", "members in reverse order")
    # Its reply's id: the description gives one only for an object's line;
    # the mount echoes a valid request's id in either form.
    values = [1, MOUNT_ID, "arr-1", "getSqlInfo"] + [None] * 11
    raw = exchange(COMMAND, json.dumps(values).encode() + b"\n")
    reply = reply_of(raw, json.loads(raw or b"{}").get("id"), "the array form")
    expect(reply.get("id") in (None, "arr-1"), f"the array form's id: {reply.get('id')!r}")
    expect_eq((reply.get("type"), reply.get("ok")), ("sqlInfoResult", True), "the array form is read")
    swapped = [1, MOUNT_ID, "getSqlInfo", "arr-2"] + [None] * 11
    raw_refused(json.dumps(swapped).encode() + b"\n", "Unsupported command request", None, "two values swapped")
    raw_refused(json.dumps(values[:14]).encode() + b"\n", "Invalid command request", None, "fourteen values")
    still_served("broken requests")


def check_leaving_clients(revision):
    global section
    section = "clients that leave"
    # The answer's reader gone before the answer is written.
    for members in ({"type": "getCommandsConfig"}, {"type": "getActions", "path": "QSYS/PEERLIB"}):
        _, line = command_line(members)
        with connect(COMMAND) as s:
            s.sendall(line)
    _, line = command_line({"type": "getCommandsConfig"})
    with connect(COMMAND) as s:
        s.sendall(line)
        s.recv(10)
    for path in ("QSYS/OTHERLIB", "QSYS/OTHERLIB/QRPGLESRC"):
        with connect(METADATA) as s:
            s.sendall(json.dumps({"version": 1, "method": "getFileProperties", "path": path}).encode() + b"\n")
    # A capture and a compile whose clients leave before their replies: each
    # request is ended with its client (its host job too), so each runs at
    # most once on the host, and never holds the pipe.
    before = runs_of("CRTDTAARA")
    _, line = command_line({"type": "capture", "command": "CRTDTAARA DTAARA(PEERLIB/LEFT) TYPE(*CHAR) LEN(10)"})
    with connect(COMMAND) as s:
        s.sendall(line)
    other = member_path("OTHERLIB", "QRPGLESRC", "OTHER")
    compiles = runs_of("CRTBNDRPG")
    _, line = command_line({"type": "executeCompileAction", "revision": revision, "path": other, "commandId": "build",
                            "values": {}, "diagnosticsVersion": 1, "runId": RUN_ID})
    with connect(COMMAND) as s:
        s.sendall(line)
    still_served("clients that leave, at once")
    expect(runs_of("CRTDTAARA") <= before + 1, "the capture ran at most once")
    expect(runs_of("CRTBNDRPG") <= compiles + 1, "the compile ran at most once")
    still_served("clients that leave")


def check_many_clients():
    global section
    section = "many clients"
    def admitted(path, request, served, turned_away_reads=b""):
        """`served` + 1 connections, each with the start of its request: the
        one the mount turned away reads `turned_away_reads` and is closed,
        the others are answered once their requests are complete."""
        until = time.monotonic() + PATIENCE
        while True:
            held = [connect(path) for _ in range(served + 1)]
            # The one turned away may be closed before its first bytes go.
            turned = []
            for s in held:
                try:
                    s.sendall(request[:5])
                except (BrokenPipeError, ConnectionResetError):
                    turned.append(s)
            # Those in service wait for the rest of their request; the one
            # turned away ends without it.
            waiting = [s for s in held if s not in turned]
            ready, _, _ = select.select(waiting, [], [], 0 if turned else PATIENCE)
            turned += ready
            # The rest of the request goes to all the others. On a slow
            # machine a connection of an earlier check may hold its slot a
            # moment longer, so that a second one is turned away whose close
            # had not come yet at the look above: it ends unanswered here,
            # and all try again.
            answers = {}
            for s in held:
                if s in turned:
                    continue
                try:
                    s.sendall(request[5:])
                    answers[s] = read_line(s)
                except (BrokenPipeError, ConnectionResetError):
                    answers[s] = b""
            late = [s for s, answer in answers.items() if not answer]
            if (len(turned) + len(late) <= 1 and turned) or time.monotonic() >= until:
                break
            for s in held:
                s.close()
            time.sleep(0.05)
        expect_eq(len(turned), 1, f"{path}: one of {served + 1} clients turned away before its request ended")
        expect_eq(late, [], f"{path}: the clients in service are answered")
        for s in turned:
            expect_eq(read_all(s), turned_away_reads, f"{path}: what the client turned away reads")
        for s in held:
            s.close()
        return [answer for answer in answers.values() if answer]

    # The command pipe's places (the broker's commands and description beside
    # the desktop's); one beyond them is told the mount is busy.
    rid, line = command_line({"type": "getSqlInfo"})
    busy = ('{"code":"busy","error":"The Mount is busy, try again","ok":false,"outcomeKnown":true,'
            '"submitted":false,"version":1,"zizirUr":"' + MOUNT_ID + '"}\n').encode()
    for raw in admitted(COMMAND, line, COMMAND_PLACES, busy):
        reply_of(raw, rid, "one of those in service")
    reply_of(exchange(COMMAND, line), rid, "a client after those in service")
    request = b'{"version":1,"method":"getItemContext","path":"peer"}\n'
    for raw in admitted(METADATA, request, 16):
        expect(b'"ok":true' in raw, f"one of sixteen in service: {raw!r}")

    # Many clients at once, each asking again when it was turned away.
    errors = []

    def asked_again(path, line):
        until = time.monotonic() + PATIENCE
        while True:
            raw = exchange(path, line)
            if (raw and b'"code":"busy"' not in raw) or time.monotonic() > until:
                return raw
            time.sleep(0.001)

    def client(number):
        for round in range(6):
            rid, line = command_line({"type": "getActions", "path": "QSYS/PEERLIB"}, f"many-{number}-{round}")
            raw = asked_again(COMMAND, line)
            if not raw.endswith(b"\n"):
                errors.append(f"client {number}: no answer")
                continue
            reply = json.loads(raw)
            if reply.get("id") != rid or reply.get("ok") is not True or \
                    [a["id"] for a in reply.get("actions", [])] != ["note", "libcheck"]:
                errors.append(f"client {number}: {raw[:200]!r}")
            meta = b'{"version":1,"method":"getItemContext","path":"QSYS/PEERLIB/QRPGLESRC"}\n'
            raw = asked_again(METADATA, meta)
            if b'"result":{"kind":"other"}' not in raw:
                errors.append(f"metadata client {number}: {raw[:200]!r}")

    def capturer(number):
        # Captures of concurrent clients each get their own command's output.
        for round in range(3):
            library = "PEERLIB" if (number + round) % 2 else f"NOLIB{number}"
            rid, line = command_line({"type": "capture", "command": f"CHKOBJ OBJ(QSYS/{library}) OBJTYPE(*LIB)"},
                                     f"capture-{number}-{round}")
            raw = asked_again(COMMAND, line)
            try:
                reply = json.loads(raw)
            except ValueError:
                errors.append(f"capture {number}: {raw[:200]!r}")
                continue
            want_ok = library == "PEERLIB"
            if reply.get("id") != rid or reply.get("ok") is not want_ok or \
                    (not want_ok and f"Object {library} in library QSYS not found" not in reply.get("output", "")) or \
                    (want_ok and reply.get("output") not in ("", None)):
                errors.append(f"capture {number}/{round} of {library}: {raw[:300]!r}")

    threads = [threading.Thread(target=client, args=(n,)) for n in range(24)]
    threads += [threading.Thread(target=capturer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expect_eq(errors, [], "every client answered right")
    still_served("many clients")



def other_user(path, request, how):
    return other_users.other_user(path, request, how, PATIENCE)


def check_other_user():
    global section
    section = "another user"
    if os.geteuid() != 0:
        print("INFO not root: the checks of another user's peer are left out")
        return
    for name in (COMMAND, METADATA, DEBUG, DEBUG_STATUS):
        folder = os.path.dirname(name)
        expect_eq(stat.S_IMODE(os.stat(folder).st_mode), 0o700, f"{folder}: the socket folder's mode")
        expect_eq(stat.S_IMODE(os.stat(name).st_mode), 0o600, f"{name}: the socket's mode")
    before = runs_of("CRTDTAARA")
    _, capture = command_line({"type": "capture", "command": "CRTDTAARA DTAARA(PEERLIB/FOREIGN) TYPE(*CHAR) LEN(10)"})
    metadata_request = b'{"version":1,"method":"getItemContext","path":"peer"}\n'
    greeting = json.dumps({"version": 1, "zizirUr": MOUNT_ID, "instanceId": DEBUG_INSTANCE}).encode()
    frame = b"Content-Length: %d\r\n\r\n" % len(greeting) + greeting
    status_request = json.dumps({"version": 1, "zizirUr": MOUNT_ID, "id": "q1", "type": "getDebugSessionStatus",
                                 "instanceId": DEBUG_INSTANCE, "debugSessionId": "0" * 32}).encode() + b"\n"
    for name, path, request in [("command", COMMAND, capture), ("metadata", METADATA, metadata_request),
                                ("debug", DEBUG, frame), ("debug status", DEBUG_STATUS, status_request)]:
        expect_eq(other_user(path, request, "setuid"), b"refused", f"{name}: another user cannot reach the socket")
        expect_eq(other_user(path, request, "fsuid"), b"closed", f"{name}: another user's connection is closed unread")
    expect_eq(runs_of("CRTDTAARA"), before, "another user's capture did not run")
    still_served("another user")


def send_and_end(s, data, close_writing):
    """Sends what a misbehaving peer sends, then ends its writing side when
    asked; the mount may close first."""
    try:
        s.sendall(data)
        if close_writing:
            s.shutdown(socket.SHUT_WR)
    except (BrokenPipeError, ConnectionResetError):
        pass


def frame(body):
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def read_frame(s):
    """One Content-Length frame's body, or None at the end of the stream."""
    try:
        return read_frame_or_fail(s)
    except (ConnectionResetError, BrokenPipeError):
        return None


def read_frame_or_fail(s):
    header = b""
    while not header.endswith(b"\r\n\r\n"):
        byte = s.recv(1)
        if not byte:
            return None
        header += byte
    length = int(re.search(rb"Content-Length: *(\d+)", header).group(1))
    body = b""
    while len(body) < length:
        chunk = s.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return body


def check_debug_framing():
    global section
    section = "debug frames"
    greeting = json.dumps({"version": 1, "zizirUr": MOUNT_ID, "instanceId": DEBUG_INSTANCE}).encode()
    cases = [
        ("a length longer than the body, then the end", b"Content-Length: %d\r\n\r\n" % (len(greeting) + 40) + greeting,
         True),
        ("a length shorter than the body", b"Content-Length: %d\r\n\r\n" % (len(greeting) - 10) + greeting, False),
        ("a length of zero", b"Content-Length: 0\r\n\r\n" + greeting, False),
        ("a length with a sign", b"Content-Length: +%d\r\n\r\n" % len(greeting) + greeting, False),
        ("two lengths", b"Content-Length: %d\r\nContent-Length: %d\r\n\r\n" % (len(greeting), len(greeting)) + greeting,
         False),
        ("a length past the greeting's bound", b"Content-Length: 3000\r\n\r\n" + b" " * 3000, False),
        ("a length past 64 bits", b"Content-Length: 99999999999999999999999\r\n\r\n" + greeting, False),
        ("a header over 4 KiB", b"Content-Type: " + b"x" * 4100 + b"\r\n" + frame(greeting), False),
        ("another header", b"X-Peer: 1\r\n" + frame(greeting), False),
        ("a header line without a colon", b"Content-Length %d\r\n\r\n" % len(greeting) + greeting, False),
        ("a header that is not UTF-8", b"Content-Type: \xff\r\n" + frame(greeting), False),
        ("no length", b"Content-Type: application/json\r\n\r\n" + greeting, False),
        ("a greeting that is not JSON", frame(b"{\"version\":1,"), False),
        ("a greeting of invalid UTF-8", frame(b'{"version":1,"zizirUr":"\xff","instanceId":"x"}'), False),
        ("a greeting with a member more", frame(json.dumps({"version": 1, "zizirUr": MOUNT_ID,
                                                            "instanceId": DEBUG_INSTANCE, "mode": "native"}).encode()),
         False),
        ("another instance's greeting", frame(json.dumps({"version": 1, "zizirUr": MOUNT_ID,
                                                          "instanceId": DEBUG_INSTANCE.lower()}).encode()), False),
        ("a DAP request before the greeting", frame(json.dumps({"seq": 1, "type": "request", "command": "initialize",
                                                                "arguments": {}}).encode()), False),
        ("a greeting cut in its header", b"Content-Len", True),
    ]
    for name, data, close_writing in cases:
        with connect(DEBUG) as s:
            send_and_end(s, data, close_writing)
            got = read_all(s)
        expect_eq(got, b"", f"{name}: closed without a word")
    # Four connections in service (each waiting for its greeting), the
    # fifth closed unanswered.
    # A connection of the cases above may hold its slot a moment longer:
    # then more are turned away, and all try again.
    until = time.monotonic() + PATIENCE
    while True:
        held = [connect(DEBUG) for _ in range(5)]
        ready, _, _ = select.select(held, [], [], PATIENCE)
        if len(ready) <= 1 or time.monotonic() >= until:
            break
        for s in held:
            s.close()
        time.sleep(0.05)
    expect_eq(len(ready), 1, "one of five debug clients turned away")
    for s in ready:
        expect_eq(read_all(s), b"", "the debug client turned away is closed unanswered")
    for s in held:
        s.close()
    # A greeting written a byte at a time is answered (once the four have
    # gone), and the session ends with the client's disconnect.
    described = ask({"type": "getDebugInfo"}).get("debug")
    until = time.monotonic() + PATIENCE
    while True:
        s = connect(DEBUG)
        # While the four just closed still hold their slots, this one is
        # turned away, maybe before its greeting has all gone: then again.
        try:
            send_pieces(s, frame(greeting), 1)
            body = read_frame(s)
        except (BrokenPipeError, ConnectionResetError):
            body = None
        if body is not None or time.monotonic() > until:
            break
        s.close()
        time.sleep(0.05)
    with s:
        try:
            ready = json.loads(body or b"{}")
        except ValueError:
            ready = {}
        expect_eq(ready.get("type"), "debugReady", f"the greeting is answered: {body!r}")
        expect_eq(ready.get("debug"), described, "debugReady describes the pipe as getDebugInfo does")
        session = ready.get("session", {})
        expect(re.fullmatch(r"[0-9A-F]{32}", session.get("debugSessionId", "")) is not None,
               f"the debug session id: {session}")
        expect_eq((session.get("nativeExecutionAllowed"), session.get("statusPipe")),
                  (False, f"\\\\.\\pipe\\VODUZO.DebugStatus.{MOUNT_ID}.{DEBUG_INSTANCE}"),
                  "a first-generation greeting's session")
        s.sendall(frame(json.dumps({"seq": 1, "type": "request", "command": "disconnect", "arguments": {}}).encode()))
        messages = []
        while not any(m.get("event") == "terminated" for m in messages):
            body = read_frame(s)
            if body is None:
                break
            messages.append(json.loads(body))
        answer = next((m for m in messages if m.get("command") == "disconnect"), {})
        expect_eq((answer.get("type"), answer.get("success")), ("response", True), f"disconnect: {messages}")
    # The session's receipt on the status socket, once its cleanup is done.
    request = json.dumps({"version": 1, "zizirUr": MOUNT_ID, "id": "q1", "type": "getDebugSessionStatus",
                          "instanceId": DEBUG_INSTANCE, "debugSessionId": session.get("debugSessionId")}).encode()
    receipt = {}
    while time.monotonic() < until:
        del unsorted[:]
        raw = exchange(DEBUG_STATUS, request + b"\n")
        receipt = json.loads(raw or b"{}", object_pairs_hook=sorted_pairs)
        if receipt.get("phase") == "terminal":
            break
        time.sleep(0.01)
    expect(not unsorted, f"the receipt's keys in ascending order: {unsorted}")
    expect_eq((receipt.get("ok"), receipt.get("phase"), receipt.get("cleanupState"), receipt.get("transport")),
              (True, "terminal", "complete", receipt.get("transport")), f"the session's receipt: {receipt}")
    expect(receipt.get("transport") != "failed", f"a client that closed after the session ended: {receipt}")
    still_served("debug frames")


def open_session(greeting):
    """A debug connection whose greeting was answered: the socket and the
    session id (None when no debugReady came within the patience)."""
    until = time.monotonic() + PATIENCE
    while time.monotonic() < until:
        s = connect(DEBUG)
        s.sendall(frame(greeting))
        body = read_frame(s)
        if body is not None:
            return s, json.loads(body).get("session", {}).get("debugSessionId")
        s.close()  # turned away while earlier sessions end: ask again
    return None, None


def receipt_of(session_id):
    request = json.dumps({"version": 1, "zizirUr": MOUNT_ID, "id": "r", "type": "getDebugSessionStatus",
                          "instanceId": DEBUG_INSTANCE, "debugSessionId": session_id}).encode() + b"\n"
    until = time.monotonic() + PATIENCE
    receipt = {}
    while time.monotonic() < until:
        receipt = json.loads(exchange(DEBUG_STATUS, request) or b"{}")
        if receipt.get("phase") == "terminal":
            break
        time.sleep(0.01)
    return receipt


def check_debug_sessions():
    global section
    section = "debug sessions"
    greeting = json.dumps({"version": 1, "zizirUr": MOUNT_ID, "instanceId": DEBUG_INSTANCE}).encode()

    def request(seq, command, arguments=None):
        return frame(json.dumps({"seq": seq, "type": "request", "command": command,
                                 "arguments": arguments or {}}).encode())

    initialize = request(5, "initialize", {"adapterID": "peer", "clientID": "peer"})
    cases = [
        ("a sequence number that does not rise", initialize + request(5, "threads"), False),
        ("a sequence number that falls", initialize + request(3, "threads"), False),
        ("a message over 1 MiB", b"Content-Length: 1048577\r\n\r\n" + b" " * 1048577, False),
        ("a body that is not JSON", frame(b"{\"seq\":1,"), False),
        ("a message that is not a DAP message", frame(b"[1,2,3]"), False),
        ("a length longer than the message, then the end",
         b"Content-Length: 400\r\n\r\n" + json.dumps({"seq": 1, "type": "request", "command": "threads"}).encode(),
         True),
        ("a message after the disconnect", request(1, "disconnect") + request(2, "threads"), False),
        ("a client that leaves without a disconnect", b"", True),
    ]
    for name, data, close_writing in cases:
        s, session_id = open_session(greeting)
        if not expect(s is not None, f"{name}: a session to misbehave in"):
            continue
        with s:
            send_and_end(s, data, close_writing)
            # The mount ends the connection (after what the session still
            # says).
            while read_frame(s) is not None:
                pass
        receipt = receipt_of(session_id)
        expect_eq((receipt.get("phase"), receipt.get("cleanupState")), ("terminal", "complete"),
                  f"{name}: the session is cleaned up: {receipt}")
    # Clients that leave while the mount writes to them: before debugReady
    # and before the answer to their first request.
    for data in (frame(greeting), frame(greeting) + initialize):
        with connect(DEBUG) as s:
            s.sendall(data)
    s, session_id = open_session(greeting)
    if expect(s is not None, "a session after clients that left"):
        s.close()
        expect_eq(receipt_of(session_id).get("cleanupState"), "complete", "a session after clients that left")
    still_served("debug sessions")


def check_mount_folders(revision):
    """The second mount: its drive shows /QSYS/PEERLIB at lib and /peer,
    read-only, at work."""
    global section, COMMAND, METADATA, MOUNT_ID
    section = "mount folders"
    saved = COMMAND, METADATA, MOUNT_ID
    COMMAND, METADATA, MOUNT_ID = E["PEER_FOLDERS_COMMAND_SOCKET"], E["PEER_FOLDERS_METADATA_SOCKET"], "0000C0DF"
    try:
        config = ask({"type": "getCommandsConfig"})
        expect_eq(config.get("remoteRoot"), None, "no remote root when the first folder is not the root")
        expect_eq(config.get("mountPaths"), [{"mountAt": "/lib", "path": "/QSYS/PEERLIB", "readOnly": False},
                                             {"mountAt": "/work", "path": "/peer", "readOnly": True}],
                  "the mount folders")
        payroll = "lib/QRPGLESRC/PAYROLL.RPGLE"
        actions = ask({"type": "getActions", "path": payroll}, "a member under a mount folder")
        expect_eq([a.get("id") for a in actions.get("actions", [])],
                  expected_actions(member_item("PEERLIB", "QRPGLESRC", "PAYROLL")), "its actions")
        root = ask({"type": "getActions", "path": ""}, "the drive's root")
        expect_eq((root.get("ok"), root.get("actions"), root.get("libraryCopy")), (True, [], False),
                  "the root of several mount folders is no item")
        nowhere = ask({"type": "getActions", "path": "elsewhere/x"}, "a folder the drive does not have")
        expect_eq({k: nowhere.get(k) for k in ("ok", "error")}, {"ok": False, "error": "mount folder does not exist"},
                  "a folder the drive does not have")
        # The same catalogue without the command environment: another
        # revision.
        own = (actions.get("actions") or [{}])[0].get("revision")
        expect(own and own != revision, f"the revision tells the environments apart: {own} {revision}")
        tagged = ask({"type": "executeAction", "revision": own, "path": "work/notes.txt", "commandId": "tag",
                      "values": {}}, "an action under a read-only folder")
        expect_eq(tagged.get("command"), "CHGATR OBJ('/peer/notes.txt') ATR(*CCSID) VALUE(1208)",
                  f"the host path behind the folder: {tagged}")
        library = ask({"type": "getLibraryCopyContext", "path": "lib"}, "the folder of a library")
        expect_eq(library.get("selection", {}).get("library"), "PEERLIB", f"the folder of a library: {library}")
        selection = ask({"type": "getCopyContext", "paths": [payroll]}, "a member's copy context").get("selection", {})
        expect_eq((selection.get("kind"), selection.get("relativePaths"), [p.upper() for p in selection.get("paths", [])]),
                  ("members", [payroll], ["/QSYS.LIB/PEERLIB.LIB/QRPGLESRC.FILE/PAYROLL.MBR"]), "a member's copy context")
        outside = ask({"type": "refreshCopyTarget", "path": "/QSYS.LIB/OTHERLIB.LIB"}, "a destination outside")
        expect_eq({k: outside.get(k) for k in ("type", "ok", "error")},
                  {"type": "copyRefreshed", "ok": False, "error": "Destination is outside this mount"},
                  "a library no folder shows")
        beside = ask({"type": "refreshCopyTarget", "path": "/QSYS.LIB/PEERLIBX.LIB"}, "a library of a longer name")
        expect_eq(beside.get("error"), "Destination is outside this mount", "a library whose name only begins alike")
        inside = ask({"type": "refreshCopyTarget", "path": "/QSYS.LIB/PEERLIB.LIB/QRPGLESRC.FILE"}, "inside")
        expect(inside.get("ok") is True or inside.get("error") == "Destination refresh is unavailable",
               f"a source file under a folder: {inside}")
        for method, want in (("getFileProperties", "noMetadata"), ("getItemContext", None)):
            reply = metadata(method, "")
            if want:
                expect_eq(reply.get("code"), want, f"{method} of the root of several folders")
            else:
                expect_eq(reply.get("result"), {"kind": "other"}, f"{method} of the root of several folders")
        folder = metadata("getFileProperties", "lib").get("result", {})
        expect_eq((folder.get("path"), folder.get("properties", {}).get("object"),
                   folder.get("properties", {}).get("objectType")), ("/QSYS/PEERLIB", "PEERLIB", "*LIB"),
                  f"a folder's library: {folder}")
        member = metadata("getItemContext", payroll).get("result")
        expect_eq(member, {"kind": "sourceMember", "member": "PAYROLL"}, "a member under a folder")
        missing = metadata("getItemContext", "elsewhere/x")
        expect_eq((missing.get("code"), missing.get("error")), ("invalidRequest", "mount folder does not exist"),
                  "a folder the drive does not have")
    finally:
        COMMAND, METADATA, MOUNT_ID = saved


def check_capture_files():
    global section
    section = "host clean-up"
    left = [name for name in os.listdir(os.path.join(HOST_IFS, "tmp")) if name.startswith("zezuz-")] \
        if os.path.isdir(os.path.join(HOST_IFS, "tmp")) else []
    expect_eq(left, [], "no capture file left on the host")


def main():
    global section
    for path, text in [("/peer/notes.txt", "notes\n"), ("/peer/build.sh", "make\n"), ("/peer/.profile", "x\n"),
                       ("/peer/it's.txt", "quoted\n"), ("/peer/caf\u00e9 \u00fc.txt", "accents\n"),
                       ("/peer/sub/inner.txt", "inner\n")]:
        control({"ifsFile": {"path": path, "text": text}})
    steps = [check_catalogue_reply, check_descriptions]
    revision = {}
    for step in steps:
        step()
    offered = check_actions(revision)
    check_action_runs(revision.get("revision", ""), offered)
    check_compiles(revision.get("revision", ""))
    check_copy_contexts(revision.get("revision", ""))
    check_metadata()
    check_framing()
    check_broken_requests()
    check_leaving_clients(revision.get("revision", ""))
    check_many_clients()
    check_other_user()
    check_debug_framing()
    check_debug_sessions()
    if E.get("PEER_FOLDERS_COMMAND_SOCKET"):
        check_mount_folders(revision.get("revision", ""))
    check_capture_files()
    section = "end"
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
