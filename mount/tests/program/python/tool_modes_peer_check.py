#!/usr/bin/env python3
"""The mount program's line-protocol tool modes as their driver meets them.

Starts `voduzo-mount --archive-export`, `--archive-import` and
`--library-copy` against two host-sims (a source on 127.0.0.1, a destination
on 127.0.0.2, the same ports), serves the source mount's command pipe
itself, and speaks to the modes one JSON request a line as the desktop's
command runner does. Every line on standard output must be one compact JSON
object with its keys in byte order, of the shapes the modes document; the
packages an export writes are read with zipfile and `unzip -t` against their
manifest; packages built here to lie are refused before anything is
restored. Then the host connections are cut at seeded points of an export,
an import and a library copy, and every final report is compared with what
the host-sims hold.

Standard library only. Environment: PEER_MOUNT_BINARY, PEER_SIGNON_PORT,
PEER_COMMAND_PORT, PEER_FILE_PORT, PEER_SOURCE_CONTROL,
PEER_DESTINATION_CONTROL, PEER_MEMBERS, PEER_LINES, PEER_MEMBER_COPY_LIBRARIES, PEER_USER,
PEER_PASSWORD; QV_TOOL_MODES_CUT_ROUNDS (cuts per operation, 2 by default),
QV_TOOL_MODES_CUT_SEED, QV_TOOL_MODES_TRACE=1 (every line read and sent, and
each cut; a path instead of 1 writes them to that file),
QV_TOOL_MODES_BUDGET_S (the longest wait for one line, 120 by default:
reached only when a mode hangs), QV_TOOL_MODES_KEEP=1 (the packages are
kept, their folder printed). Prints "FAIL section: what" per failed
check and exits 1 when any failed.
"""

import hashlib
import json
import os
import queue
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import warnings
import zipfile

MOUNT = os.environ["PEER_MOUNT_BINARY"]
PORTS = {name: os.environ["PEER_%s_PORT" % name.upper()] for name in ("signon", "command", "file")}
CONTROL = {"source": int(os.environ["PEER_SOURCE_CONTROL"]),
           "destination": int(os.environ["PEER_DESTINATION_CONTROL"])}
MEMBERS = ["M%03d" % m for m in range(int(os.environ.get("PEER_MEMBERS", "12")))]
USER = os.environ.get("PEER_USER", "TESTUSER")
PASSWORD = os.environ.get("PEER_PASSWORD", "Secret1")
ROUNDS = int(os.environ.get("QV_TOOL_MODES_CUT_ROUNDS", "2"))
SEED = int(os.environ.get("QV_TOOL_MODES_CUT_SEED", "20261229"))
TRACE = os.environ.get("QV_TOOL_MODES_TRACE", "")
TRACE_FILE = open(TRACE, "a") if TRACE not in ("", "1") else sys.stdout
BUDGET = float(os.environ.get("QV_TOOL_MODES_BUDGET_S", "120"))
MOUNT_ID = 0x00C0FFEE
LIMIT = 4294967296

failures = []


def fail(section, what):
    failures.append((section, what))
    print("FAIL %s: %s" % (section, what), flush=True)


def check(condition, section, what):
    if not condition:
        fail(section, what)
    return condition


def trace(text):
    if TRACE:
        print(text, file=TRACE_FILE, flush=True)


# --- the hosts -------------------------------------------------------------

def control(side, request):
    with socket.create_connection(("127.0.0.1", CONTROL[side]), timeout=30) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    answer = json.loads(data)
    if not answer.get("ok"):
        raise RuntimeError("control %s %s: %s" % (side, request, answer))
    return answer


def records(side, library, file, member):
    """A member's records as the host holds them, or None when it has none."""
    try:
        answer = control(side, {"memberRecords": {"library": library, "file": file, "member": member}})
    except RuntimeError:
        return None
    return answer["records"]


def staging_directories(side):
    return set(control(side, {"leftovers": True})["directories"])


def request_counts(side):
    requests = control(side, {"requestCounts": True})["requests"]
    return {(server, point): n for server, points in requests.items() for point, n in points.items()}


SOURCE_RECORDS = {}


def source_records(member):
    if member not in SOURCE_RECORDS:
        SOURCE_RECORDS[member] = records("source", "SRCLIB", "QRPGLESRC", member)
    return SOURCE_RECORDS[member]


def members_at(library):
    """The members of QRPGLESRC in `library` at the destination: name ->
    equal to the source's (True), or not (False); absent members left out."""
    found = {}
    for member in MEMBERS:
        held = records("destination", library, "QRPGLESRC", member)
        if held is not None:
            found[member] = held == source_records(member)
    return found


# --- the source mount's command pipe --------------------------------------

class SourceMountPipe:
    """The command pipe of a running source mount, as the tool modes look it
    up in the runtime directory: one request line, one answer line."""

    def __init__(self, runtime):
        directory = os.path.join(runtime, "voduzo")
        os.makedirs(directory, mode=0o700, exist_ok=True)
        self.path = os.path.join(directory, "VODUZO.Command.%08X" % MOUNT_ID)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(16)
        self.selections = {}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            with client:
                line = b""
                while not line.endswith(b"\n"):
                    chunk = client.recv(65536)
                    if not chunk:
                        break
                    line += chunk
                try:
                    request = json.loads(line)
                except ValueError:
                    continue
                reply = self.answer(request)
                if reply is not None:
                    reply.update({"id": request.get("id"), "version": 1, "zizirUr": request.get("zizirUr")})
                    client.sendall((json.dumps(reply) + "\n").encode())

    def answer(self, request):
        kind = request.get("type")
        if kind == "getCopyContext":
            # A ticket's answers in turn, the last one for good.
            answers = self.selections.get(request.get("ticket"))
            selection = answers.pop(0) if answers and len(answers) > 1 else (answers[0] if answers else None)
            if selection is None:
                return {"type": "copyContext", "ok": False, "error": "The copy selection has expired"}
            return {"type": "copyContext", "ok": True, "selection": selection}
        if kind == "getLibraryCopyContext":
            return {"type": "libraryCopyContext", "ok": True,
                    "selection": {"library": "SRCLIB", "host": "127.0.0.1", "user": USER}}
        return None


# --- a tool mode as its own process ---------------------------------------

def keys_sorted(value):
    if isinstance(value, dict):
        keys = list(value.keys())
        encoded = [k.encode("utf-8") for k in keys]
        return encoded == sorted(encoded) and all(keys_sorted(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted(v) for v in value)
    return True


def strict_object(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise ValueError("duplicate key " + key)
        seen.add(key)
    return dict(pairs)


class Tool:
    """One run of the mount program in a tool mode."""

    def __init__(self, section, mode, variables, arguments=None):
        self.section = section
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("VODUZO_", "ZEZUZ_", "PEER_", "QV_"))}
        environment.update(variables)
        command = [MOUNT, mode, "--signon-port", PORTS["signon"], "--command-port", PORTS["command"],
                   "--file-port", PORTS["file"]] + (arguments or [])
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment)
        self.lines = queue.Queue()
        self.all_lines = []
        self.err = b""
        self.stdout_thread = threading.Thread(target=self._read_out, daemon=True)
        self.stderr_thread = threading.Thread(target=self._read_err, daemon=True)
        self.stdout_thread.start()
        self.stderr_thread.start()
        self.input_open = True

    def _read_out(self):
        for raw in self.process.stdout:
            self.lines.put(raw)
        self.lines.put(None)

    def _read_err(self):
        self.err = self.process.stderr.read()

    def send(self, text):
        trace("  > " + text[:200].rstrip("\n"))
        try:
            self.process.stdin.write(text.encode() if isinstance(text, str) else text)
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def request(self, **fields):
        self.send(json.dumps(fields) + "\n")

    def close_input(self):
        if self.input_open:
            self.input_open = False
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass

    def next(self):
        """The next message as an object (its line checked), or None at the
        end of output."""
        try:
            raw = self.lines.get(timeout=BUDGET)
        except queue.Empty:
            fail(self.section, "no line within %s s (the mode hangs); killed" % BUDGET)
            self.process.kill()
            return None
        if raw is None:
            self.lines.put(None)
            return None
        trace("  < " + raw.decode("utf-8", "replace")[:300].rstrip("\n"))
        self.all_lines.append(raw)
        if not check(raw.endswith(b"\n"), self.section, "a last line without a newline: %r" % raw[:200]):
            return None
        text = raw[:-1].decode("utf-8")
        try:
            message = json.loads(text, object_pairs_hook=strict_object)
        except ValueError as error:
            fail(self.section, "a line that is not strict JSON (%s): %r" % (error, text[:300]))
            return None
        if not check(isinstance(message, dict) and isinstance(message.get("type"), str), self.section,
                     "a line that is no typed object: %r" % text[:300]):
            return None
        check(keys_sorted(message), self.section, "keys not in byte order: %r" % text[:300])
        check(json.dumps(message, separators=(",", ":"), ensure_ascii=False) == text, self.section,
              "a line not written compactly: %r" % text[:300])
        shape_check(self.section, message)
        return message

    def until(self, *types):
        """Messages up to and including the first of one of `types`; the
        list, whose last item is that message (or ends early at the end of
        output)."""
        seen = []
        while True:
            message = self.next()
            if message is None:
                return seen
            seen.append(message)
            if message["type"] in types:
                return seen

    def rest(self):
        seen = []
        while True:
            message = self.next()
            if message is None:
                return seen
            seen.append(message)

    def finish(self):
        """Reads what is left, waits for the exit; (messages, status, err)."""
        self.close_input()
        seen = self.rest()
        try:
            status = self.process.wait(timeout=BUDGET)
        except subprocess.TimeoutExpired:
            fail(self.section, "the mode did not exit after its output ended; killed")
            self.process.kill()
            status = self.process.wait()
        self.stderr_thread.join()
        return seen, status, self.err.decode("utf-8", "replace")


# The documented members of every message, by type (some types have more
# than one form, each its own key set).
SHAPES = {
    "archiveExportStarted": [{"operationId", "path", "type"}],
    "archiveExportProgress": [{"bytesCopied", "phase", "totalBytes", "type"}, {"phase", "type"}],
    "archiveExportNotice": [{"message", "type"}],
    "archiveExportResult": [{"file", "ok", "report", "type"}, {"error", "ok", "report", "type"}],
    "archiveExportError": [{"error", "type"}],
    "archiveImportOpened": [{"package", "type"}],
    "archiveImportClosed": [{"cancelled", "type"}, {"report", "type"}, {"operationId", "report", "type"}],
    "archiveImportNotice": [{"message", "type"}],
    "archiveImportProgress": [{"bytesCopied", "operationId", "phase", "totalBytes", "type"}],
    "archiveImportResult": [{"category", "error", "ok", "report", "type"}],
    "archiveImportStarted": [{"operationId", "type"}],
    "archiveImportPreview": [{"canExecute", "destination", "destinationLibrary", "inspection", "items",
                              "memberContainer", "operationId", "overwrite", "packageId", "pendingChecks", "type"}],
    "archiveImportLibraries": [{"cleanupWarnings", "entries", "type", "warnings"}],
    "archiveImportError": [{"category", "error", "type"}],
    "libraryCopyPreview": [{"canExecute", "destinationHost", "destinationLibrary", "destinationLibraryPreview",
                            "destinationPath", "destinationUser", "items", "kind", "maximumArchiveBytes",
                            "memberContainer", "operationId", "overwrite", "sourceHost", "sourceLibrary",
                            "sourcePaths", "sourceUser", "targetRelease", "type"}],
    # A refused request, the mode's last line, and a preview's failure report.
    "libraryCopyError": [{"error", "operationId", "type"}, {"category", "error", "type"},
                         {"category", "cleanupWarning", "error", "type"}],
    "libraryCopyClosed": [{"operationId", "type"}],
    "libraryCopyCancelling": [{"operationId", "type"}],
    "libraryCopyProgress": [{"bytesCopied", "operationId", "phase", "totalBytes", "type"}],
    "libraryCopyResult": [{"category", "error", "ok", "operationId", "report", "type"}],
}
EXPORT_REPORT = {"bytesExported", "cleanupWarnings", "commands", "operationId", "phase", "remoteOutcomeUnknown",
                 "sourceJob", "warnings"}
TRANSFER_REPORT = {"archiveSha256", "bytesCopied", "cleanupWarnings", "commands", "createdDestinationLibrary",
                   "createdMemberContainer", "destinationJob", "destinationLibrary", "destinationState", "items",
                   "memberCount", "objectCount", "operationId", "phase", "recoveryPaths", "remoteOutcomeUnknown",
                   "restoreWarnings", "sourceJob", "sourceLibrary"}
CATEGORIES = {"Connection", "Authentication", "Protocol", "RemotePath", "Permission", "Conflict", "InvalidInput",
              "Unsupported", "Data", "Unknown"}
PHASES = {"Validating", "Saving", "Exporting", "Transferring", "CheckingArchive", "Importing", "Restoring",
          "CreatingLibrary", "Verifying", "CleaningUp"}


def shape_check(section, message):
    kind = message["type"]
    keys = set(message.keys())
    if not check(kind in SHAPES, section, "a message of an undocumented type: %s" % kind):
        return
    check(keys in SHAPES[kind], section, "%s with the members %s" % (kind, sorted(keys)))
    if "report" in message and isinstance(message["report"], dict):
        expected = EXPORT_REPORT if kind.startswith("archiveExport") else TRANSFER_REPORT
        check(set(message["report"].keys()) == expected, section,
              "%s report with the members %s" % (kind, sorted(message["report"].keys())))
    if "category" in message and message["category"] is not None:
        check(message["category"] in CATEGORIES, section, "%s category %r" % (kind, message["category"]))
    if "phase" in message and kind.endswith("Progress") and "bytesCopied" in message:
        check(message["phase"] in PHASES, section, "%s phase %r" % (kind, message["phase"]))
        total = message["totalBytes"]
        check(total is None or 0 <= message["bytesCopied"] <= total, section,
              "%s of %s bytes of %s" % (kind, message["bytesCopied"], total))
    if "operationId" in message and not kind.endswith("Error"):
        identifier = message["operationId"]
        check(isinstance(identifier, str) and len(identifier) == 32 and all(c in "0123456789abcdef" for c in identifier),
              section, "%s operation id %r" % (kind, identifier))
    if kind == "archiveExportResult" and message.get("ok"):
        check(set(message["file"].keys()) == {"archiveBytes", "packageBytes", "path", "sha256"}, section,
              "archiveExportResult file members %s" % sorted(message["file"].keys()))


def ended_with_error(section, messages, status, err, error_type):
    """A run that ended with its mode's error line: exit 1, the line last,
    and the same text after "Error: " on standard error."""
    if not check(messages and messages[-1]["type"] == error_type, section,
                 "last line %s, not %s" % (messages[-1] if messages else None, error_type)):
        return None
    check(status == 1, section, "exit status %s after %s" % (status, error_type))
    check(err == "Error: %s\n" % messages[-1]["error"], section, "standard error %r" % err)
    return messages[-1]["error"]


def ended_cleanly(section, messages, status, err):
    check(status == 0, section, "exit status %s after %s" % (status, messages[-1] if messages else None))
    check(err == "", section, "standard error %r" % err)


# --- the archive export ----------------------------------------------------

def export_variables(runtime, ticket):
    return {"XDG_RUNTIME_DIR": runtime, "ZEZUZ_HOST": "127.0.0.1", "ZEZUZ_USER": USER, "ZEZUZ_PASSWORD": PASSWORD,
            "VODUZO_COPY_SOURCE_MOUNT_ID": "%x" % MOUNT_ID, "VODUZO_COPY_SELECTION_TICKET": ticket}


def temporaries(directory):
    return [name for name in os.listdir(directory) if name.startswith(".quovanta-")]


def check_package(section, path, result=None):
    """A package as another ZIP reader sees it, against its manifest and the
    export's file object; its id."""
    with zipfile.ZipFile(path) as archive:
        names = [info.filename for info in archive.infolist()]
        check(names == ["objects.savf", "manifest.json"], section, "entries %s" % names)
        check(archive.testzip() is None, section, "an entry whose CRC-32 does not match")
        for info in archive.infolist():
            check(info.compress_type == zipfile.ZIP_STORED, section, "%s compressed" % info.filename)
        manifest_bytes = archive.read("manifest.json")
        savf = archive.read("objects.savf")
    if shutil.which("unzip"):
        tested = subprocess.run(["unzip", "-tqq", path], capture_output=True)
        check(tested.returncode == 0, section, "unzip -t: %s %s" % (tested.stdout, tested.stderr))
    manifest = json.loads(manifest_bytes, object_pairs_hook=strict_object)
    check(json.dumps(manifest, separators=(",", ":"), ensure_ascii=False).encode() == manifest_bytes, section,
          "manifest.json not stored compactly")
    check(keys_sorted(manifest), section, "manifest.json keys not in byte order")
    digest = hashlib.sha256(savf).hexdigest()
    archive_record = manifest["archive"]
    check(archive_record == {"entry": "objects.savf", "sha256": digest, "sizeBytes": len(savf)}, section,
          "the manifest's archive %s, the entry %s bytes %s" % (archive_record, len(savf), digest))
    check(len(savf) > 0 and len(savf) % 528 == 0, section, "objects.savf of %d bytes" % len(savf))
    check(manifest["format"] == "quovanta-save", section, "format %r" % manifest["format"])
    check(manifest["selection"] == {"kind": "library", "sourceLibrary": "SRCLIB"} and manifest["version"] == 2,
          section, "selection %s version %s" % (manifest["selection"], manifest["version"]))
    if result is not None:
        file = result["file"]
        check(file["path"] == path and file["packageBytes"] == os.path.getsize(path)
              and file["archiveBytes"] == len(savf) and file["sha256"] == digest, section,
              "the result's file %s; the package holds %d bytes %s" % (file, len(savf), digest))
    return hashlib.sha256(manifest_bytes + archive_record["sha256"].encode()).hexdigest(), manifest_bytes, savf


def export_run(section, runtime, folder, name, before=None, after_start=None, ticket="T-LIB"):
    """One export into folder/name (the mode adds .savfx). `before` sends
    more lines right after the export request; `after_start(tool, message)`
    is called for each message until the result. Returns (messages,
    status, err, path)."""
    tool = Tool(section, "--archive-export", export_variables(runtime, ticket))
    tool.request(type="export", outputPath=os.path.join(folder, name), maximumArchiveBytes=LIMIT,
                 targetRelease="*CURRENT")
    if before:
        before(tool)
    seen = []
    while True:
        message = tool.next()
        if message is None:
            break
        seen.append(message)
        if after_start:
            after_start(tool, message)
        if message["type"] in ("archiveExportResult", "archiveExportError"):
            break
    rest, status, err = tool.finish()
    return seen + rest, status, err, os.path.join(folder, name + ".savfx")


def export_outcome(section, messages, status, err, path, folder, existed=None):
    """What an export's last line says, checked against the folder: a
    success has a package that is whole and matches its manifest, a failure
    none (or the one that was there, unchanged), and no temporary file is
    left either way. Returns the result message when it succeeded."""
    check(temporaries(folder) == [], section, "temporary files left: %s" % temporaries(folder))
    if not messages:
        fail(section, "no line at all")
        return None
    last = messages[-1]
    if last["type"] == "archiveExportResult":
        ended_cleanly(section, messages, status, err)
        # Notices may come before it: the session answers requests while
        # the operation signs on.
        first = [m for m in messages if m["type"] != "archiveExportNotice"][0]
        check(first["type"] == "archiveExportStarted" and first["path"] == path, section,
              "the first line %s" % first)
        kinds = [m.get("phase") for m in messages if m["type"] == "archiveExportProgress"]
        if "Packaging" in kinds:
            check(kinds.index("Packaging") == len(kinds) - 1, section, "byte progress after the packaging line")
        if last["ok"]:
            check("Packaging" in kinds, section, "a package written without its packaging line")
            check(os.path.isfile(path), section, "a success without a package")
            if os.path.isfile(path):
                check_package(section, path, last)
            return last
    else:
        ended_with_error(section, messages, status, err, "archiveExportError")
    if existed is None:
        check(not os.path.exists(path), section, "a failed export left a package: %s" % last)
    else:
        with open(path, "rb") as f:
            check(f.read() == existed, section, "a failed export changed the package that was there")
    return None


def library_selection(ticket, **changes):
    selection = {"kind": "library", "library": "SRCLIB", "sourceFile": None, "paths": ["/QSYS/SRCLIB"],
                 "relativePaths": [], "host": "127.0.0.1", "user": USER, "ticket": ticket}
    selection.update(changes)
    return selection


def export_checks(runtime, folder, pipe):
    section = "export"
    # Selections the export refuses: another source user (before any host is
    # asked), a ticket the mount no longer knows, and one whose selection
    # changed while the export was under way (after its announcement).
    pipe.selections["T-OTHER"] = [library_selection("T-OTHER", user="SOMEONE")]
    pipe.selections["T-CASE"] = [library_selection("T-CASE", host="127.0.0.1", user=USER.lower())]
    pipe.selections["T-CHANGES"] = [library_selection("T-CHANGES"),
                                    library_selection("T-CHANGES", paths=["/QSYS/SRCLIB", "/QSYS/OTHER"])]
    for ticket, started, text in [("T-OTHER", False, "Select an item on the expected source mount"),
                                  ("T-GONE", False, None),
                                  ("T-CHANGES", True, "The source selection changed; reopen Save to file")]:
        messages, status, err, path = export_run("%s %s" % (section, ticket), runtime, folder, ticket.lower(),
                                                 ticket=ticket)
        error = ended_with_error("%s %s" % (section, ticket), messages, status, err, "archiveExportError")
        check(text is None or error == text, section, "%s: %s" % (ticket, error))
        check([m["type"] for m in messages[:-1]] == (["archiveExportStarted"] if started else []), section,
              "%s: lines %s" % (ticket, messages))
        check(not os.path.exists(path) and temporaries(folder) == [], section, "%s: files left" % ticket)
    # A user named in other letter case is the same user.
    messages, status, err, path = export_run(section + " T-CASE", runtime, folder, "case", ticket="T-CASE")
    check(export_outcome(section + " T-CASE", messages, status, err, path, folder) is not None, section,
          "a selection of the user in small letters: %s" % (messages[-1] if messages else None))

    # Requests that come while the export runs are each answered with the
    # notice and change nothing: a second export, a line that is not JSON,
    # and a line over the bound.
    def more(tool):
        tool.request(type="export", outputPath=os.path.join(folder, "other"), maximumArchiveBytes=LIMIT,
                     targetRelease="*CURRENT")
        tool.send("{not json\n")
        tool.send('{"type":"cancel","pad":"' + "x" * 70000 + '"}\n')

    messages, status, err, path = export_run(section, runtime, folder, "first", before=more)
    result = export_outcome(section, messages, status, err, path, folder)
    check(result is not None, section, "the plain export did not succeed: %s" % (messages[-1] if messages else None))
    # (The rest of the line over the bound is discarded, not read as a line
    # of its own: at least the three.)
    notices = [m for m in messages if m["type"] == "archiveExportNotice"]
    check([m["message"] for m in notices][:3] == ["Export already started; request was not repeated"] * 3, section,
          "notices %s (a second export, bad JSON, a line over the bound)" % notices)
    check(not os.path.exists(os.path.join(folder, "other.savfx")), section, "the second export ran")
    package = path

    # An existing package is kept unless replacing it was confirmed.
    with open(package, "rb") as f:
        kept = f.read()
    tool = Tool(section, "--archive-export", export_variables(runtime, "T-LIB"))
    tool.request(type="export", outputPath=package, maximumArchiveBytes=LIMIT, targetRelease="*CURRENT")
    messages, status, err = tool.finish()
    check(ended_with_error(section, messages, status, err, "archiveExportError") ==
          "The destination exists; confirm replacement or choose another name", section, "overwrite refusal")

    # An archive over the byte limit the export was given is no package.
    tool = Tool(section, "--archive-export", export_variables(runtime, "T-LIB"))
    small = os.path.join(folder, "small.savfx")
    tool.request(type="export", outputPath=small, maximumArchiveBytes=528 * 16, targetRelease="*CURRENT")
    seen = tool.until("archiveExportResult", "archiveExportError")
    rest, status, err = tool.finish()
    check(export_outcome(section + " small", seen + rest, status, err, small, folder) is None, section,
          "an archive over its limit was packaged")
    trace("  over the limit: %s" % (seen[-1].get("error") if seen else None))

    # Two exports of the library at once (two jobs of the source host): both
    # packages are whole.
    # Each writes in a folder of its own: the other's temporary files are no
    # leftovers of the one that ended first.
    tools = [Tool("%s side by side %d" % (section, n), "--archive-export", export_variables(runtime, "T-LIB"))
             for n in range(2)]
    sides = [os.path.join(folder, "side%d" % n) for n in range(2)]
    for side in sides:
        os.makedirs(side, exist_ok=True)
    for n, tool in enumerate(tools):
        tool.request(type="export", outputPath=os.path.join(sides[n], "package"), maximumArchiveBytes=LIMIT,
                     targetRelease="*CURRENT")
    for n, tool in enumerate(tools):
        seen = tool.until("archiveExportResult", "archiveExportError")
        rest, status, err = tool.finish()
        path = os.path.join(sides[n], "package.savfx")
        check(export_outcome("%s side by side %d" % (section, n), seen + rest, status, err, path, sides[n])
              is not None, section, "one of two exports at once: %s" % (seen[-1] if seen else None))

    # The name taken by someone else while the export runs (a new file where
    # there was none, another file put in place of the confirmed one): the
    # export refuses to place its package and the other file stays.
    for name, existed in (("taken", False), ("swapped", True)):
        path = os.path.join(folder, name + ".savfx")
        if existed:
            with open(path, "wb") as f:
                f.write(b"confirmed")

        def meddle(tool, message, path=path):
            if message["type"] == "archiveExportStarted":
                with open(path + ".other", "wb") as f:
                    f.write(b"someone else's")
                os.replace(path + ".other", path)

        tool = Tool(section + " " + name, "--archive-export", export_variables(runtime, "T-LIB"))
        tool.request(type="export", outputPath=path, maximumArchiveBytes=LIMIT, targetRelease="*CURRENT",
                     overwrite=existed)
        seen = []
        while True:
            message = tool.next()
            if message is None:
                break
            seen.append(message)
            meddle(tool, message)
            if message["type"] in ("archiveExportResult", "archiveExportError"):
                break
        rest, status, err = tool.finish()
        last = (seen + rest)[-1] if seen + rest else {}
        check(last.get("type") == "archiveExportResult" and last.get("ok") is False and
              last.get("error") == "The destination changed during export; choose the file again", section,
              "%s: %s" % (name, last.get("error", last)))
        with open(path, "rb") as f:
            check(f.read() == b"someone else's", section, "%s: the other file was replaced" % name)
        check(temporaries(folder) == [], section, "%s: temporary files left" % name)

    # A destination that is a folder or a link (also one that leads nowhere)
    # is refused whatever the confirmation; nothing is written through it.
    target = os.path.join(folder, "target.bin")
    with open(target, "wb") as f:
        f.write(b"kept")
    os.mkdir(os.path.join(folder, "afolder.savfx"))
    os.symlink(target, os.path.join(folder, "alink.savfx"))
    os.symlink(os.path.join(folder, "nowhere"), os.path.join(folder, "dangling.savfx"))
    for name in ("afolder", "alink", "dangling"):
        tool = Tool(section, "--archive-export", export_variables(runtime, "T-LIB"))
        tool.request(type="export", outputPath=os.path.join(folder, name + ".savfx"), maximumArchiveBytes=LIMIT,
                     targetRelease="*CURRENT", overwrite=True)
        seen = tool.until("archiveExportResult", "archiveExportError")
        rest, status, err = tool.finish()
        check(ended_with_error(section, seen + rest, status, err, "archiveExportError") ==
              "The destination must be a regular file, not a directory or link", section, "%s refused" % name)
    with open(target, "rb") as f:
        check(f.read() == b"kept", section, "written through a link")
    check(not os.path.exists(os.path.join(folder, "nowhere")), section, "a dangling link's target was made")

    # Cancel, close and the end of input at each phase: whatever the result
    # says holds for the folder.
    def stop_at(phase, how):
        def react(tool, message):
            if message["type"] == phase[0] and (phase[1] is None or message.get("phase") == phase[1]
                                                or (phase[1] == "bytes" and "bytesCopied" in message)):
                if how == "cancel":
                    tool.request(type="cancel")
                elif how == "close":
                    tool.request(type="close")
                else:
                    tool.close_input()
        return react

    for number, (phase, how) in enumerate([(("archiveExportStarted", None), "cancel"),
                                           (("archiveExportProgress", "bytes"), "close"),
                                           (("archiveExportProgress", "Packaging"), "end"),
                                           (("archiveExportStarted", None), "end")]):
        name = "stopped%d" % number
        messages, status, err, path = export_run("%s %s at %s" % (section, how, phase), runtime, folder, name,
                                                 after_start=stop_at(phase, how))
        export_outcome("%s %s at %s" % (section, how, phase), messages, status, err, path, folder)
        if messages and messages[-1]["type"] == "archiveExportResult" and not messages[-1]["ok"]:
            check("cancel" in messages[-1]["error"].lower(), section,
                  "a stopped export failed with %r" % messages[-1]["error"])
    return package


def replace_export(runtime, folder):
    tool = Tool("export replace", "--archive-export", export_variables(runtime, "T-LIB"))
    path = os.path.join(folder, "first.savfx")
    tool.request(type="export", outputPath=path, maximumArchiveBytes=LIMIT, targetRelease="*CURRENT", overwrite=True)
    seen = tool.until("archiveExportResult", "archiveExportError")
    rest, status, err = tool.finish()
    messages = seen + rest
    export_outcome("export replace", messages, status, err, path, folder)


# --- the archive import ----------------------------------------------------

def import_variables(runtime):
    return {"XDG_RUNTIME_DIR": runtime, "ZEZUZ_HOST": "127.0.0.2", "ZEZUZ_USER": USER, "ZEZUZ_PASSWORD": PASSWORD}


def open_package(section, runtime, path, extra=None, budget=LIMIT):
    tool = Tool(section, "--archive-import", import_variables(runtime))
    tool.request(type="open", path=path, maximumArchiveBytes=budget)
    if extra:
        extra(tool)
    # Standard input stays open until the last line: its end cancels.
    seen = tool.until("archiveImportOpened", "archiveImportError", "archiveImportClosed")
    rest, status, err = tool.finish()
    return seen + rest, status, err


def import_run(section, runtime, path, package_id, library, react=None, execute=True, overwrite=False):
    """Preview `path` into `library` (created when missing) and execute it.
    `react(tool, message)` may answer each message; it returns True when it
    took over the execute. Returns (messages, status, err)."""
    tool = Tool(section, "--archive-import", import_variables(runtime))
    tool.request(type="preview", path=path, expectedPackageId=package_id, destination=library,
                 maximumArchiveBytes=LIMIT, overwrite=overwrite, libraryCreationPolicy="createIfMissing")
    return import_messages(tool, react, execute)


def import_messages(tool, react=None, execute=True):
    """An import's lines to its end: a preview that `react` leaves is
    executed when it can be (and `execute`), else the input closed."""
    seen = []
    while True:
        message = tool.next()
        if message is None:
            break
        seen.append(message)
        handled = react(tool, message) if react else False
        if message["type"] == "archiveImportPreview" and execute and not handled:
            if message["canExecute"]:
                tool.request(type="execute", operationId=message["operationId"])
            else:
                tool.close_input()
        if message["type"] in ("archiveImportResult", "archiveImportClosed", "archiveImportError"):
            break
    rest, status, err = tool.finish()
    return seen + rest, status, err


def restore_outcome(section, messages, status, err, library, ok_type, report=None):
    """The destination against a copy's or an import's last line: a success
    holds every member as the source does; a failure holds none that its
    destination state does not admit, and never a member that differs from
    the source."""
    found = members_at(library)
    wrong = sorted(m for m, equal in found.items() if not equal)
    check(not wrong, section, "members that differ from the source: %s" % wrong)
    if report is None:
        if not messages or messages[-1].get("report") is None:
            check(not found, section, "members restored without a report saying so: %s" % sorted(found))
            return None
        report = messages[-1]["report"]
    last = messages[-1]
    if last["type"] == ok_type and last.get("ok"):
        check(report["destinationState"] == "Verified", section, "a success in state %s" % report["destinationState"])
        check(sorted(found) == MEMBERS, section, "a success that holds the members %s" % sorted(found))
        check(last["error"] is None and last["category"] is None, section, "a success with an error %s" % last)
        return True
    state = report["destinationState"]
    if state in ("NotCreated", "CreateAttempted", "Reserved"):
        check(not found, section, "a failure in state %s with restored members %s" % (state, sorted(found)))
    if last["type"] == ok_type:
        check(last["error"] is not None or state != "Verified" or
              any(not item["verified"] for item in report["items"]), section, "a failure that says nothing: %s" % last)
    return False


def import_checks(runtime, folder, package):
    section = "import"
    # Two opens: the second is answered with the notice, then the package.
    messages, status, err = open_package(section, runtime, package,
                                         lambda tool: tool.request(type="open", path=package,
                                                                   maximumArchiveBytes=LIMIT))
    ended_cleanly(section, messages, status, err)
    package_id, _, _ = check_package(section, package)
    check([m["type"] for m in messages] == ["archiveImportNotice", "archiveImportOpened"], section,
          "lines of two opens: %s" % messages)
    if messages and messages[-1]["type"] == "archiveImportOpened":
        described = messages[-1]["package"]
        check(described.get("id") == package_id and described.get("path") == package, section,
              "the package described as %s, its id is %s" % (described, package_id))
    check(messages[0].get("message") == "Package validation is already running", section, "%s" % messages[0])

    # The browse of the destination's libraries: the QSYS root lists the
    # library restored above; a member is no place to restore to.
    for path, expected in (("/QSYS.LIB", None), ("/QSYS.LIB/TAKENLIB.LIB/QRPGLESRC.FILE", "error")):
        tool = Tool(section + " browse", "--archive-import", import_variables(runtime))
        tool.request(type="browse", path=path)
        seen = tool.until("archiveImportLibraries", "archiveImportError")
        rest, status, err = tool.finish()
        messages = seen + rest
        if expected is None:
            ended_cleanly(section + " browse", messages, status, err)
            listed = messages[-1] if messages else {}
            check(listed.get("type") == "archiveImportLibraries" and "TAKENLIB" in listed.get("entries", [])
                  and listed.get("cleanupWarnings") == [None, None], section, "the browse of QSYS: %s" % listed)
        else:
            check(ended_with_error(section + " browse", messages, status, err, "archiveImportError") ==
                  "Browse QSYS or one destination library", section, "the browse of a file")

    # A package whose archive is over the byte limit of the open.
    messages, status, err = open_package(section, runtime, package, None, budget=1024)
    error = ended_with_error(section, messages, status, err, "archiveImportError")
    trace("  open over the limit: %s" % error)

    # A preview of a package that changed since it was opened.
    tool = Tool(section, "--archive-import", import_variables(runtime))
    tool.request(type="preview", path=package, expectedPackageId="0" * 64, destination="NEVERLIB",
                 maximumArchiveBytes=LIMIT, libraryCreationPolicy="createIfMissing")
    seen = tool.until("archiveImportError", "archiveImportResult", "archiveImportClosed")
    rest, status, err = tool.finish()
    messages = seen + rest
    check(ended_with_error(section, messages, status, err, "archiveImportError") ==
          "The save package changed after opening; choose it again", section, "a stale package id")
    check(len(messages) == 1, section, "lines before the refusal: %s" % messages)

    # The whole way: requests out of turn at each state, then the restore.
    def react(tool, message):
        if message["type"] == "archiveImportStarted":
            tool.request(type="execute", operationId=message["operationId"])
        if message["type"] == "archiveImportPreview":
            identifier = message["operationId"]
            tool.request(type="execute", operationId=identifier.upper())
            tool.send("[1,2\n")
            tool.request(type="open", path=package, maximumArchiveBytes=LIMIT)
            # A key given twice makes the line no request, whichever wins.
            tool.send('{"type":"execute","operationId":"%s","operationId":"%s"}\n' % ("0" * 32, identifier))
            tool.request(type="execute", operationId=identifier)
            tool.send("garbage\n")
            return True
        return False

    before = staging_directories("destination")
    messages, status, err = import_run(section, runtime, package, package_id, "IMPLIB1", react=react)
    ended_cleanly(section, messages, status, err)
    notices = [m["message"] for m in messages if m["type"] == "archiveImportNotice"]
    check(notices == ["Inspection is already running; request was not repeated"] +
          ["Confirm the current executable preview before restoring"] * 4 +
          ["Restore is already running; request was not repeated"], section, "notices %s" % notices)
    check(restore_outcome(section, messages, status, err, "IMPLIB1", "archiveImportResult") is True, section,
          "the import did not succeed: %s" % (messages[-1] if messages else None))
    check(staging_directories("destination") <= before, section, "staging left on the destination")

    # The end of input after a preview, and a line over the bound (the
    # reader stops after it): the operation is closed, nothing restored.
    for how in ("end", "long"):
        def closing(tool, message, how=how):
            if message["type"] == "archiveImportPreview":
                if how == "end":
                    tool.close_input()
                else:
                    tool.send('{"type":"close","x":"' + "y" * 70000 + '"}\n')
                return True
            return False
        messages, status, err = import_run("%s %s after the preview" % (section, how), runtime, package, package_id,
                                           "IMPLIB2", react=closing)
        ended_cleanly(section, messages, status, err)
        kinds = [m["type"] for m in messages]
        expected = ["archiveImportStarted"] + ["archiveImportProgress"] * kinds.count("archiveImportProgress") + \
            ["archiveImportPreview"] + (["archiveImportNotice"] if how == "long" else []) + ["archiveImportClosed"]
        check(kinds == expected, section, "%s: lines %s" % (how, kinds))
        if messages and messages[-1]["type"] == "archiveImportClosed":
            check(set(messages[-1].keys()) == {"operationId", "report", "type"}, section,
                  "the closing line %s" % messages[-1])
        check(members_at("IMPLIB2") == {}, section, "%s: members restored by a closed preview" % how)
        check(staging_directories("destination") <= before, section, "%s: staging left" % how)

    # Cancel, close and the end of input while the restore runs: the result
    # is still written, and holds for the destination.
    for how in ("cancel", "close", "end"):
        def stopping(tool, message, how=how):
            if message["type"] == "archiveImportProgress" and tool.__dict__.get("executed") and \
                    not tool.__dict__.get("stopped"):
                tool.stopped = True
                if how == "end":
                    tool.close_input()
                else:
                    tool.request(type=how)
            if message["type"] == "archiveImportPreview":
                tool.executed = True
            return False
        library = "IMPST" + how[:2].upper()
        subsection = "%s %s while restoring" % (section, how)
        messages, status, err = import_run(subsection, runtime, package, package_id, library, react=stopping)
        ended_cleanly(subsection, messages, status, err)
        kinds = [m["type"] for m in messages]
        check(kinds[-1:] == ["archiveImportResult"] and "archiveImportNotice" not in kinds, subsection,
              "lines %s" % kinds)
        restore_outcome(subsection, messages, status, err, library, "archiveImportResult")
        new = staging_directories("destination") - before
        check(not new, subsection, "staging left: %s" % new)
    return package_id


# --- packages that lie ------------------------------------------------------

def zip_of(entries, zip64=False):
    """A ZIP archive built by zipfile from (name, bytes, external attributes)."""
    out = tempfile.SpooledTemporaryFile()
    with warnings.catch_warnings(), \
            zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
        # (zipfile warns of the duplicate name the case is made of.)
        warnings.simplefilter("ignore")
        for name, data, attributes in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = attributes
            with archive.open(info, "w", force_zip64=zip64) as entry:
                entry.write(data)
    out.seek(0)
    return out.read()


def with_zip64_end(data):
    """The same archive with a ZIP64 end record and locator before its end
    record, which then points at them."""
    end = data.rfind(b"PK\x05\x06")
    (_, disk, cd_disk, here, total, size, offset, comment) = struct.unpack("<IHHHHIIH", data[end:end + 22])
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, here, total, size, offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, end, 1)
    classic = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return data[:end] + record + locator + classic


def hostile_packages(manifest_bytes, savf):
    regular = 0o100644 << 16
    manifest = json.loads(manifest_bytes)

    def manifest_with(change):
        changed = json.loads(manifest_bytes)
        change(changed)
        return json.dumps(changed, separators=(",", ":"), sort_keys=True).encode()

    flipped = bytearray(savf)
    flipped[len(flipped) // 2] ^= 0x01
    good = zip_of([("objects.savf", savf, regular), ("manifest.json", manifest_bytes, regular)])
    return [
        ("a name that climbs out", zip_of([("../objects.savf", savf, regular),
                                           ("manifest.json", manifest_bytes, regular)])),
        ("an absolute name", zip_of([("/tmp/objects.savf", savf, regular),
                                     ("manifest.json", manifest_bytes, regular)])),
        ("the save file twice", zip_of([("objects.savf", savf, regular), ("objects.savf", savf, regular)])),
        ("the save file as a link", zip_of([("objects.savf", savf, 0o120777 << 16),
                                            ("manifest.json", manifest_bytes, regular)])),
        ("a third entry", zip_of([("objects.savf", savf, regular), ("manifest.json", manifest_bytes, regular),
                                  ("run.sh", b"#!/bin/sh\n", regular)])),
        ("a digest that lies", zip_of([("objects.savf", savf, regular),
                                       ("manifest.json", manifest_with(lambda m: m["archive"].update(
                                           sha256=hashlib.sha256(b"other").hexdigest())), regular)])),
        ("a size that lies", zip_of([("objects.savf", savf, regular),
                                     ("manifest.json", manifest_with(lambda m: m["archive"].update(
                                         sizeBytes=len(savf) - 528)), regular)])),
        ("a save file changed under its digest", zip_of([("objects.savf", bytes(flipped), regular),
                                                         ("manifest.json", manifest_bytes, regular)])),
        ("a truncated archive", good[:-40]),
        ("a stub in front", b"MZ" + b"\0" * 62 + good),
        ("a ZIP64 end whose directory does not reach it", with_zip64_end(good)[:-98] +
         b"\0" * 4 + with_zip64_end(good)[-98:]),
        ("a ZIP64 selector without its records", good[:-12] + struct.pack("<HIIH", 0xFFFF, 0xFFFFFFFF,
                                                                           0xFFFFFFFF, 0)),
    ], with_zip64_end(good), manifest


def hostile_checks(runtime, folder, package):
    section = "hostile packages"
    _, manifest_bytes, savf = check_package(section, package)
    cases, zip64_good, _ = hostile_packages(manifest_bytes, savf)
    before = staging_directories("destination")
    for number, (name, data) in enumerate(cases):
        path = os.path.join(folder, "hostile%d.savfx" % number)
        with open(path, "wb") as f:
            f.write(data)
        # An open must refuse it, or a preview of it must restore nothing.
        messages, status, err = open_package("%s: %s" % (section, name), runtime, path)
        library = "HOSTL%d" % number
        if messages and messages[-1]["type"] == "archiveImportOpened":
            identifier = messages[-1]["package"]["id"]
            messages, status, err = import_run("%s: %s" % (section, name), runtime, path, identifier, library)
            last = messages[-1] if messages else None
            check(last is not None and last["type"] != "archiveImportResult" or not last.get("ok"), section,
                  "%s was restored: %s" % (name, last))
        else:
            ended_with_error("%s: %s" % (section, name), messages, status, err, "archiveImportError")
        check(members_at(library) == {}, section, "%s: members restored" % name)
        check(staging_directories("destination") <= before, section, "%s: staging left" % name)
        trace("  %s: %s" % (name, messages[-1].get("error") if messages else None))
    # A package in the ZIP64 form of another writer is not hostile: opened,
    # previewed and restored as the plain one.
    path = os.path.join(folder, "zip64.savfx")
    with open(path, "wb") as f:
        f.write(zip64_good)
    messages, status, err = open_package(section + ": ZIP64", runtime, path)
    check(messages and messages[-1]["type"] == "archiveImportOpened", section,
          "a ZIP64 package was refused: %s" % (messages[-1] if messages else None))
    # A link to a package, and a name of another extension, are refused.
    link = os.path.join(folder, "link.savfx")
    os.symlink(package, link)
    fifo = os.path.join(folder, "fifo.savfx")
    os.mkfifo(fifo)
    directory = os.path.join(folder, "folder.savfx")
    os.mkdir(directory)
    for name, path, text in [("a link", link, "Save package must be a regular file"),
                             ("a fifo", fifo, "Save package must be a regular file"),
                             ("a folder", directory, "Save package must be a regular file"),
                             ("another extension", package[:-len(".savfx")] + ".zip",
                              "Choose an absolute .savfx package path"),
                             ("a relative path", "first.savfx", "Choose an absolute .savfx package path")]:
        messages, status, err = open_package(section + ": " + name, runtime, path)
        check(ended_with_error(section + ": " + name, messages, status, err, "archiveImportError") == text,
              section, "%s: %s" % (name, messages[-1] if messages else None))


# --- the library copy ------------------------------------------------------

def copy_variables(runtime):
    return {"XDG_RUNTIME_DIR": runtime, "ZEZUZ_HOST": "127.0.0.1", "ZEZUZ_USER": USER, "ZEZUZ_PASSWORD": PASSWORD,
            "VODUZO_COPY_SOURCE_MOUNT_ID": "%X" % MOUNT_ID, "VODUZO_COPY_SOURCE_PATH": "QSYS/SRCLIB",
            "VODUZO_COPY_DESTINATION_PASSWORD": PASSWORD, "VODUZO_COPY_DESTINATION_HOST": "127.0.0.2",
            "VODUZO_COPY_DESTINATION_USER": USER}


def copy_run(section, runtime, library, react=None):
    tool = Tool(section, "--library-copy", copy_variables(runtime))
    tool.request(type="preview", sourceLibrary="SRCLIB", destinationLibrary=library, maximumArchiveBytes=LIMIT,
                 targetRelease="*CURRENT")
    return copy_messages(tool, react)


def copy_messages(tool, react=None):
    """A copy's lines to its end: a preview that `react` leaves is executed
    when it can be, else the input closed; the tool's status and errors."""
    seen = []
    while True:
        message = tool.next()
        if message is None:
            break
        seen.append(message)
        handled = react(tool, message) if react else False
        if message["type"] == "libraryCopyPreview" and not handled:
            if message["canExecute"]:
                tool.request(type="execute", operationId=message["operationId"])
            else:
                tool.close_input()
        if message["type"] in ("libraryCopyResult", "libraryCopyClosed") or \
                (message["type"] == "libraryCopyError" and "category" in message):
            break
    rest, status, err = tool.finish()
    return seen + rest, status, err


def copy_checks(runtime):
    section = "library copy"
    before = {side: staging_directories(side) for side in CONTROL}

    def react(tool, message):
        if message["type"] == "libraryCopyPreview":
            identifier = message["operationId"]
            tool.request(type="preview", sourceLibrary="SRCLIB", destinationLibrary="ELSEWHERE",
                         maximumArchiveBytes=LIMIT, targetRelease="*CURRENT")
            tool.request(type="cancel", operationId=identifier.upper())
            tool.send('{"type":"execute","operationId":"%s","operationId":"%s"}\n' % ("0" * 32, identifier))
            tool.request(type="execute", operationId=identifier)
            tool.send("\n")
            tool.request(type="cancel", operationId="0" * 32)
            tool.request(type="pause", operationId=identifier)
            return True
        return False

    messages, status, err = copy_run(section, runtime, "COPYLIB1", react)
    ended_cleanly(section, messages, status, err)
    refusals = [m["error"] for m in messages if m["type"] == "libraryCopyError"]
    check(refusals == ["Confirm the current preview before executing"] * 3 + ["Library copy is already running"] * 3,
          section, "refusals %s" % refusals)
    check(restore_outcome(section, messages, status, err, "COPYLIB1", "libraryCopyResult") is True, section,
          "the copy did not succeed: %s" % (messages[-1] if messages else None))
    for side in CONTROL:
        check(staging_directories(side) <= before[side], section, "staging left on the %s" % side)

    # A cancel of the running copy, and a close: the result says what was
    # done, and the destination holds only what it admits.
    for how in ("cancel", "close", "end"):
        def stop(tool, message, how=how):
            if message["type"] == "libraryCopyProgress" and not tool.__dict__.get("stopped"):
                tool.stopped = True
                if how == "cancel":
                    tool.request(type="cancel", operationId=message["operationId"])
                elif how == "close":
                    tool.request(type="close")
                else:
                    tool.close_input()
            return False
        library = "COPYST" + how[:2].upper()
        messages, status, err = copy_run("%s %s" % (section, how), runtime, library, stop)
        ended_cleanly("%s %s" % (section, how), messages, status, err)
        check(messages and messages[-1]["type"] == "libraryCopyResult", section,
              "%s: the last line %s" % (how, messages[-1] if messages else None))
        kinds = [m["type"] for m in messages]
        check(("libraryCopyCancelling" in kinds) == (how == "cancel"), section, "%s: lines %s" % (how, kinds))
        restore_outcome("%s %s" % (section, how), messages, status, err, library, "libraryCopyResult")
        for side in CONTROL:
            new = staging_directories(side) - before[side]
            warned = messages and messages[-1].get("report", {}).get("cleanupWarnings")
            check(not new or warned, section, "%s: staging left on the %s without a warning: %s" % (how, side, new))


# --- a member copy over older members ---------------------------------------

# Selected members of SRCLIB/QRPGLESRC: the destination's source file (in
# each MCUTn library) holds older M000 and M001 and an unselected KEEP.
COPIED_MEMBERS = ["M000", "M001", "M002"]
UNSELECTED_MEMBERS = ["KEEP"]
MEMBER_COPY_LIBRARIES = int(os.environ.get("PEER_MEMBER_COPY_LIBRARIES", "0"))
# Each destination library's selected and unselected members before its
# run, and its run's operation id.
MEMBER_COPY_BEFORE = {}
MEMBER_COPY_IDS = {}
# The source mount's command pipe, whose tickets the checks add to.
SOURCE_MOUNT_PIPE = None
# The texts of a selection the host refused.
REFUSED_SELECTION = ("source path is not an ZID i library", "selected members require a source physical file")


def member_state(side, library, member):
    """A member of QRPGLESRC as the host holds it (records, source type and
    text), or None when there is none."""
    try:
        answer = control(side, {"memberRecords": {"library": library, "file": "QRPGLESRC", "member": member}})
    except RuntimeError:
        return None
    return answer["records"], answer["type"], answer["text"]


def member_selection(ticket):
    return {"kind": "members", "library": "SRCLIB", "sourceFile": "QRPGLESRC",
            "paths": ["/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/%s.MBR" % m for m in COPIED_MEMBERS],
            "relativePaths": [], "host": "127.0.0.1", "user": USER, "ticket": ticket}


def member_copy_run(section, runtime, library):
    """A member copy with overwrite into library/QRPGLESRC; the destination's
    members are read first, then the preview executed."""
    variables = copy_variables(runtime)
    variables["VODUZO_COPY_SELECTION_TICKET"] = "T-MBR"
    before = {m: member_state("destination", library, m) for m in COPIED_MEMBERS + UNSELECTED_MEMBERS}
    MEMBER_COPY_BEFORE[library] = before
    tool = Tool(section, "--library-copy", variables)
    tool.request(type="preview", sourceLibrary="SRCLIB", destinationLibrary="/QSYS.LIB/%s.LIB/QRPGLESRC.FILE" % library,
                 maximumArchiveBytes=LIMIT, targetRelease="*CURRENT", memberContainerPolicy="existingOnly",
                 overwrite=True)

    def keep_id(tool, message):
        if message["type"] == "libraryCopyPreview":
            MEMBER_COPY_IDS[library] = message["operationId"]
        return False

    return copy_messages(tool, keep_id)



def member_budget_checks(runtime):
    """A copy of every member of the source file where their verification
    data exceeds ZEZUZ_MAX_FILE_SIZE_MIB (1 MiB; the members hold about
    1.4 MB): the copy fails with the budget's error before anything is
    published, and leaves neither staging nor an operation-owned member."""
    section = "member copy over the file-size budget"
    library = "MBUDGET"
    everything = dict(member_selection("T-ALL"))
    everything["paths"] = ["/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/%s.MBR" % m for m in MEMBERS]
    SOURCE_MOUNT_PIPE.selections["T-ALL"] = [everything]
    before_staging = {side: staging_directories(side) for side in CONTROL}
    before = {m: member_state("destination", library, m) for m in MEMBERS + UNSELECTED_MEMBERS}
    variables = copy_variables(runtime)
    variables.update({"VODUZO_COPY_SELECTION_TICKET": "T-ALL", "ZEZUZ_MAX_FILE_SIZE_MIB": "1"})
    tool = Tool(section, "--library-copy", variables)
    tool.request(type="preview", sourceLibrary="SRCLIB", destinationLibrary="/QSYS.LIB/%s.LIB/QRPGLESRC.FILE" % library,
                 maximumArchiveBytes=LIMIT, targetRelease="*CURRENT", memberContainerPolicy="existingOnly",
                 overwrite=True)
    seen = tool.until("libraryCopyPreview", "libraryCopyError")
    identifier = seen[-1].get("operationId") if seen else None
    if seen and seen[-1]["type"] == "libraryCopyPreview" and seen[-1]["canExecute"]:
        tool.request(type="execute", operationId=identifier)
        seen += tool.until("libraryCopyResult")
    rest, status, err = tool.finish()
    messages = seen + rest
    ended_cleanly(section, messages, status, err)
    last = messages[-1] if messages else {}
    check(last.get("type") == "libraryCopyResult" and last.get("ok") is False and
          last.get("error") == "selected member verification data exceeds ZEZUZ_MAX_FILE_SIZE_MIB" and
          last.get("category") == "Data", section, "the last line %s" % str(last)[:300])
    report = last.get("report") or {}
    check(report.get("destinationState") not in ("RestoreAttempted", "Verified") and
          not report.get("recoveryPaths") and not report.get("cleanupWarnings"), section,
          "state %s, recovery paths %s, cleanup warnings %s" % (report.get("destinationState"),
                                                                 report.get("recoveryPaths"),
                                                                 report.get("cleanupWarnings")))
    now = {m: member_state("destination", library, m) for m in MEMBERS + UNSELECTED_MEMBERS}
    check(now == before, section, "members changed: %s" % sorted(m for m in now if now[m] != before[m]))
    if identifier:
        owned = [name for prefix in ("IC", "IB") for counter in range(32)
                 for name in ["%s%s%03X" % (prefix, identifier[:5].upper(), counter)]
                 if member_state("destination", library, name) is not None]
        check(not owned, section, "operation-owned members left: %s" % owned)
    for side in CONTROL:
        check(staging_directories(side) <= before_staging[side], section, "staging left on the %s" % side)


def member_import_run(section, runtime, package, package_id, library):
    """An import of the member package with overwrite into
    library/QRPGLESRC, the destination's members read first."""
    MEMBER_COPY_BEFORE[library] = {m: member_state("destination", library, m)
                                   for m in COPIED_MEMBERS + UNSELECTED_MEMBERS}
    tool = Tool(section, "--archive-import", import_variables(runtime))
    tool.request(type="preview", path=package, expectedPackageId=package_id,
                 destination="/QSYS.LIB/%s.LIB/QRPGLESRC.FILE" % library, maximumArchiveBytes=LIMIT, overwrite=True,
                 memberContainerPolicy="existingOnly")

    def keep_id(tool, message):
        if message["type"] == "archiveImportStarted":
            MEMBER_COPY_IDS[library] = message["operationId"]
        return False

    return import_messages(tool, keep_id)


def member_package(runtime, folder):
    """The member selection exported into a package: (path, id)."""
    section = "member package"
    messages, status, err, path = export_run(section, runtime, folder, "members", ticket="T-MBR")
    if not check(messages and messages[-1]["type"] == "archiveExportResult" and messages[-1]["ok"], section,
                 "the export failed: %s" % (messages[-1] if messages else None)):
        return None, None
    with zipfile.ZipFile(path) as archive:
        manifest_bytes = archive.read("manifest.json")
    manifest = json.loads(manifest_bytes)
    return path, hashlib.sha256(manifest_bytes + manifest["archive"]["sha256"].encode()).hexdigest()


def member_copy_outcome(section, messages, library, ok_type="libraryCopyResult"):
    """The destination file against the member copy's last line: a success
    holds every selected member as the source does and nothing else changed;
    a failure holds each selected member either as it was or as the source
    does, a member moved aside only under a name the report gives for
    recovery, and no operation-owned member that the report does not name."""
    before = MEMBER_COPY_BEFORE[library]
    now = {m: member_state("destination", library, m) for m in COPIED_MEMBERS + UNSELECTED_MEMBERS}
    source = {m: member_state("source", "SRCLIB", m) for m in COPIED_MEMBERS}
    last = messages[-1] if messages else {}
    report = last.get("report") or {}
    recovery = set(report.get("recoveryPaths") or [])
    identifier = MEMBER_COPY_IDS.get(library)
    # The operation's candidate ("IC") and backup ("IB") members that are
    # still there: its names are the prefix, the first five characters of
    # the operation id and a three-digit hexadecimal counter.
    owned = {}
    if identifier:
        for prefix in ("IC", "IB"):
            for counter in range(16):
                name = "%s%s%03X" % (prefix, identifier[:5].upper(), counter)
                held = member_state("destination", library, name)
                if held is not None:
                    owned[name] = held
    path = lambda name: "/QSYS.LIB/%s.LIB/QRPGLESRC.FILE/%s.MBR" % (library, name)
    for name in sorted(owned):
        check(path(name) in recovery, section, "an operation-owned member %s left without a recovery path "
              "(recovery paths %s, last line %s)" % (name, sorted(recovery), last.get("type")))
    for member in UNSELECTED_MEMBERS:
        check(now[member] == before[member], section, "the unselected member %s changed" % member)
    ok = last.get("type") == ok_type and last.get("ok")
    for member in COPIED_MEMBERS:
        if ok:
            check(now[member] == source[member], section, "a success whose %s differs from the source" % member)
            continue
        if now[member] is None and before[member] is not None:
            # The old member moved aside: it must be held, unchanged, under
            # a name given for recovery.
            kept = [name for name, held in owned.items() if held == before[member] and path(name) in recovery]
            check(kept, section, "the old %s is gone and no recovery path holds it (recovery paths %s)"
                  % (member, sorted(recovery)))
        else:
            check(now[member] in (before[member], source[member]), section,
                  "%s is neither as it was nor as the source holds it" % member)
    if ok:
        check(not owned and not recovery, section, "a success that leaves %s, recovery paths %s"
              % (sorted(owned), sorted(recovery)))
        check(report.get("destinationState") == "Verified", section,
              "a success in state %s" % report.get("destinationState"))
        return True
    changed = [m for m in COPIED_MEMBERS if now[m] != before[m]]
    if changed:
        check(report.get("destinationState") in ("RestoreAttempted", "Verified"), section,
              "a failure in state %s that changed %s" % (report.get("destinationState"), changed))
    return False


# --- a driver that goes away -------------------------------------------------

def reader_gone(section, mode, variables, requests, when):
    """Runs a mode whose driver stops reading its output (closes its end of
    the pipe) at the first line for which `when(message)` holds, then keeps
    standard input open. `requests(message)` gives the lines to send after
    each message read (and for None, at the start). The mode must end by
    itself; returns its exit status and standard error."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("VODUZO_", "ZEZUZ_", "PEER_", "QV_"))}
    environment.update(variables)
    command = [MOUNT, mode, "--signon-port", PORTS["signon"], "--command-port", PORTS["command"],
               "--file-port", PORTS["file"]]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment)
    err = []
    reader = threading.Thread(target=lambda: err.append(process.stderr.read()), daemon=True)
    reader.start()

    def send(lines):
        for line in lines:
            process.stdin.write((json.dumps(line) + "\n").encode())
        process.stdin.flush()

    send(requests(None))
    while True:
        raw = process.stdout.readline()
        if not raw:
            fail(section, "the output ended before the driver went away")
            break
        message = json.loads(raw)
        send(requests(message))
        if when(message):
            process.stdout.close()
            break
    try:
        status = process.wait(timeout=BUDGET)
    except subprocess.TimeoutExpired:
        fail(section, "the mode did not end after its reader went away; killed")
        process.kill()
        status = process.wait()
    reader.join()
    process.stdin.close()
    return status, err[0].decode("utf-8", "replace") if err else ""


def reader_gone_checks(runtime, folder):
    """The driver goes away mid-work: each mode stops its work through its
    cancel flag, cleans up, and ends with status 1 and its error on standard
    error, leaving no package, temporary file, member or staging."""
    before = {side: staging_directories(side) for side in CONTROL}
    section = "reader gone: export"
    path = os.path.join(folder, "gone.savfx")
    status, err = reader_gone(
        section, "--archive-export", export_variables(runtime, "T-LIB"),
        lambda m: [{"type": "export", "outputPath": path, "maximumArchiveBytes": LIMIT,
                    "targetRelease": "*CURRENT"}] if m is None else [],
        lambda m: m["type"] == "archiveExportStarted")
    check(status == 1 and err.startswith("Error: "), section, "status %s, standard error %r" % (status, err))
    check(not os.path.exists(path) and temporaries(folder) == [], section, "files left: %s" % os.listdir(folder))

    section = "reader gone: library copy"
    status, err = reader_gone(
        section, "--library-copy", copy_variables(runtime),
        lambda m: [{"type": "preview", "sourceLibrary": "SRCLIB", "destinationLibrary": "GONELIB",
                    "maximumArchiveBytes": LIMIT, "targetRelease": "*CURRENT"}] if m is None else
        [{"type": "execute", "operationId": m["operationId"]}] if m["type"] == "libraryCopyPreview" else [],
        lambda m: m["type"] == "libraryCopyPreview")
    check(status == 1 and err.startswith("Error: "), section, "status %s, standard error %r" % (status, err))
    check(members_at("GONELIB") == {}, section, "members copied for a driver that was gone")
    for side in CONTROL:
        new = staging_directories(side) - before[side]
        check(not new, section, "staging left on the %s: %s" % (side, new))


# --- the cut sweep ----------------------------------------------------------

def set_fault(side, fault):
    control(side, fault)


def clear_faults():
    for side in CONTROL:
        control(side, {"clearFaults": True})


def counted(sides, run):
    """The requests `run` makes of each host, by (server, point)."""
    before = {side: request_counts(side) for side in sides}
    run()
    counts = {}
    for side in sides:
        after = request_counts(side)
        for key, n in after.items():
            delta = n - before[side].get(key, 0)
            if delta > 0 and key[0] in ("file", "command"):
                counts[(side,) + key] = delta
    return counts


def choose_cuts(rng, counts, rounds):
    """`rounds` cuts among the counted points: the first, the last or a
    seeded request of a point (the point drawn evenly, or as often as it was
    asked, so that the many command runs of the restore get their share),
    cut on its way or its reply lost."""
    points = sorted(counts)
    weights = [counts[p] for p in points]
    cuts = []
    for _ in range(rounds):
        if rng.random() < 0.5:
            side, server, point = rng.choice(points)
        else:
            side, server, point = rng.choices(points, weights)[0]
        n = counts[(side, server, point)]
        index = rng.choice([0, n - 1, rng.randrange(n)])
        kind = rng.choice(["cut-request", "close"] if point != "exchange-seeds" else ["close"])
        if index == 0 and rng.random() < 0.25:
            kind = "truncate"  # the first reply there cut short (half of it)
        if kind == "cut-request" and server == "command" and point not in ("exchange-attributes", "run-command",
                                                                          "call-program"):
            kind = "close"
        fault = {"fault": kind, "server": server, "request": point, "once": True}
        if kind != "truncate":
            fault["value"] = index
        cuts.append((side, fault))
    return cuts


def cut_sweep(runtime, folder, package, package_id):
    rng = random.Random(SEED)
    print("cut sweep: seed %d, %d cuts per operation" % (SEED, ROUNDS), flush=True)
    counter = [0]

    def fresh(prefix):
        counter[0] += 1
        return "%s%d" % (prefix, counter[0])

    # How a cut copy or import ended (an error line of `error_type`, or a
    # clean end); its last line. A copy whose preview failed reports it with
    # its cleanup warning, and that session ends well.
    def judged_end(section, messages, status, err, error_type):
        last = messages[-1] if messages else {}
        failed = last.get("type") == error_type
        if failed and error_type == "libraryCopyError":
            failed = "category" in last and "cleanupWarning" not in last
        if failed:
            ended_with_error(section, messages, status, err, error_type)
        elif messages:
            ended_cleanly(section, messages, status, err)
        return last

    # Staging folders made on a host since `before` (side: folders) are left
    # only with a warning or an unknown outcome in the run's report.
    def staging_warned(section, last, before):
        report = last.get("report") or {}
        for side, was in before.items():
            new = staging_directories(side) - was
            check(not new or report.get("cleanupWarnings") or report.get("remoteOutcomeUnknown"), section,
                  "staging left on the %s without a warning: %s (last line %s)" % (side, new, last.get("type")))

    # One operation's sweep: a run without a cut on `sides` counts their
    # requests, then ROUNDS cuts among them, each a run of its own.
    def sweep(name, sides, once, succeeded=lambda outcome: outcome is True):
        counts = counted(sides, lambda: check(succeeded(once("cut %s baseline" % name)), "cut %s baseline" % name,
                                              "no success without a cut"))
        for side, fault in choose_cuts(rng, counts, ROUNDS):
            where = side + " " if len(sides) > 1 else ""
            section = "cut %s %s%s %s/%s #%d" % (name, where, fault["fault"], fault["server"], fault["request"],
                                                fault.get("value", 0))
            trace("cut " + section)
            once(section, (side, fault))

    # The export: cuts on the source host.
    def export_once(section, cut=None):
        before = staging_directories("source")
        if cut:
            set_fault(*cut)
        messages, status, err, path = export_run(section, runtime, folder, fresh("cut"))
        clear_faults()
        result = export_outcome(section, messages, status, err, path, folder)
        new = staging_directories("source") - before
        last = messages[-1] if messages else {}
        warned = last.get("report", {}).get("cleanupWarnings")
        check(not new or warned, section, "staging left on the source without a warning: %s" % new)
        return result

    sweep("export", ["source"], export_once, lambda outcome: outcome is not None)

    # The import: cuts on the destination host.
    def import_once(section, cut=None):
        before = {"destination": staging_directories("destination")}
        library = fresh("CUTI")
        if cut:
            set_fault(*cut)
        messages, status, err = import_run(section, runtime, package, package_id, library)
        clear_faults()
        last = judged_end(section, messages, status, err, "archiveImportError")
        outcome = restore_outcome(section, messages, status, err, library, "archiveImportResult")
        staging_warned(section, last, before)
        return outcome

    sweep("import", ["destination"], import_once)

    # The library copy: cuts on either host.
    def copy_once(section, cut=None):
        before = {side: staging_directories(side) for side in CONTROL}
        library = fresh("CUTC")
        if cut:
            set_fault(*cut)
        messages, status, err = copy_run(section, runtime, library)
        clear_faults()
        last = judged_end(section, messages, status, err, "libraryCopyError")
        outcome = restore_outcome(section, messages, status, err, library, "libraryCopyResult")
        staging_warned(section, last, before)
        return outcome

    sweep("copy", list(CONTROL), copy_once)

    # The member copy over older members: cuts on either host, each into a
    # library of its own.
    libraries = ["MCUT%d" % n for n in range(MEMBER_COPY_LIBRARIES)]

    def member_copy_once(section, cut=None):
        if not check(libraries, section, "no destination library left for the member copy"):
            return None
        library = libraries.pop(0)
        before = {side: staging_directories(side) for side in CONTROL}
        if cut:
            set_fault(*cut)
        messages, status, err = member_copy_run(section, runtime, library)
        clear_faults()
        last = judged_end(section, messages, status, err, "libraryCopyError")
        outcome = member_copy_outcome(section, messages, library)
        # The selection is valid on both hosts: a cut is never reported as
        # the host refusing it.
        check(last.get("error") not in REFUSED_SELECTION, section, "a cut reported as a refused selection: %s (%s)"
              % (last.get("error"), last.get("category")))
        staging_warned(section, last, before)
        return outcome

    sweep("member copy", list(CONTROL), member_copy_once)

    # The import of the same members from a package: cuts on the
    # destination.
    members_path, members_id = member_package(runtime, folder)
    if members_path is None:
        return

    def member_import_once(section, cut=None):
        if not check(libraries, section, "no destination library left for the member import"):
            return None
        library = libraries.pop(0)
        before = {"destination": staging_directories("destination")}
        if cut:
            set_fault(*cut)
        messages, status, err = member_import_run(section, runtime, members_path, members_id, library)
        clear_faults()
        last = judged_end(section, messages, status, err, "archiveImportError")
        outcome = member_copy_outcome(section, messages, library, "archiveImportResult")
        staging_warned(section, last, before)
        return outcome

    sweep("member import", ["destination"], member_import_once)


def main():
    work = tempfile.mkdtemp(prefix="tool-modes-peer-")
    try:
        runtime = os.path.join(work, "run")
        folder = os.path.join(work, "packages")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(folder)
        pipe = SourceMountPipe(runtime)
        pipe.selections["T-LIB"] = [library_selection("T-LIB")]
        pipe.selections["T-MBR"] = [member_selection("T-MBR")]
        global SOURCE_MOUNT_PIPE
        SOURCE_MOUNT_PIPE = pipe
        package = export_checks(runtime, folder, pipe)
        replace_export(runtime, folder)
        package_id = import_checks(runtime, folder, package)
        hostile_checks(runtime, folder, package)
        copy_checks(runtime)
        member_budget_checks(runtime)
        reader_gone_checks(runtime, folder)
        cut_sweep(runtime, folder, package, package_id)
    finally:
        if os.environ.get("QV_TOOL_MODES_KEEP") == "1":
            print("kept " + work, flush=True)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
