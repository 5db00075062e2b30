#!/usr/bin/env python3
"""A stand-in for the engine's control socket, for tests of the macOS backend
on Linux: serves SOCKET, appends each request to LOG, answers "errno=0", and
stops once the socket file is removed (as the real engine does). A connection
that sends nothing is closed unanswered."""
import os
import socket
import sys

path, log = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(4)
server.settimeout(0.1)
while os.path.exists(path):
    try:
        conn, _ = server.accept()
    except socket.timeout:
        continue
    data = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    if not data:  # a caller that only looked whether anyone listens
        conn.close()
        continue
    with open(log, "ab") as f:
        f.write(data)
    conn.sendall(b"errno=0\n\n")
    conn.close()
