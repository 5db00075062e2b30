#!/usr/bin/env python3
"""Carries TCP connections across network namespaces: listens on ADDRESS:PORT
in the namespace it is started in and joins each connection to ADDRESS:PORT
in the namespace of NETNS_FILE (/run/netns/NAME), so that a service on one
namespace's loopback answers on another's. Prints "ready" once it listens,
then serves until killed.

  netns_relay.py NETNS_FILE ADDRESS PORT
"""
import contextlib
import ctypes
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
there_file, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
here = os.open("/proc/self/ns/net", os.O_RDONLY)
there = os.open(there_file, os.O_RDONLY)


def enter(fd, what):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "entering " + what)


def connect_there():
    # A socket belongs to the namespace it was made in; only this thread
    # changes namespace, and only for that moment.
    enter(there, there_file)
    try:
        s = socket.socket()
    finally:
        enter(here, "this namespace")
    s.connect((address, port))
    return s


def pipe(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    with contextlib.suppress(OSError):
        dst.shutdown(socket.SHUT_WR)


def carry(a, b):
    back = threading.Thread(target=pipe, args=(b, a), daemon=True)
    back.start()
    pipe(a, b)
    back.join()
    a.close()
    b.close()


listener = socket.create_server((address, port))
print("ready", flush=True)
while True:
    conn, _ = listener.accept()
    try:
        upstream = connect_there()
    except OSError:
        conn.close()
        continue
    threading.Thread(target=carry, args=(conn, upstream), daemon=True).start()
