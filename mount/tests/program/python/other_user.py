"""A connection to one of the mount's sockets made as another user, in a
forked child, for the checks that the sockets turn other users away: with
`setuid` the child cannot reach the socket (its folder is the mounting
user's alone); with only its effective user changed and its file-system
user kept as root (`setfsuid`) it reaches the socket, and the server sees
the other user as its peer. Standard library only; run as root."""

import ctypes
import os
import socket

OTHER_UID = 65534


def other_user(path, request, how, patience):
    """Connects to `path` as another user (`how`: "setuid" or "setfsuid")
    and sends `request`; what the child saw: "refused" (the connect was not
    allowed), "closed" (connected, closed without a byte), or the bytes it
    read until the server closed."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        outcome = b"?"
        try:
            os.close(read_end)
            if how == "setuid":
                os.setgid(OTHER_UID)
                os.setuid(OTHER_UID)
            else:
                libc = ctypes.CDLL(None, use_errno=True)
                os.setegid(OTHER_UID)
                os.seteuid(OTHER_UID)
                libc.setfsuid(0)
                libc.setfsgid(0)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(patience)
            try:
                s.connect(path)
            except PermissionError:
                outcome = b"refused"
            else:
                try:
                    s.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                data = b""
                try:
                    while len(data) < 64 << 20:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            break
                        data += chunk
                except (ConnectionResetError, BrokenPipeError):
                    pass
                outcome = data if data else b"closed"
        except BaseException as error:  # the child reports whatever went wrong
            outcome = repr(error).encode()
        finally:
            os.write(write_end, outcome)
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        seen = r.read()
    os.waitpid(pid, 0)
    return seen
