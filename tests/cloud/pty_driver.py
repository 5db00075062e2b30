#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and answers its prompts, as a person
at a terminal would: for each PROMPT=ANSWER pair, in order, waits until the
output shows PROMPT and then types ANSWER and Enter. Writes everything the
terminal showed to TRANSCRIPT and exits with the command's status (124 when a
prompt did not come within the time limit).

  pty_driver.py TRANSCRIPT SECONDS PROMPT=ANSWER... -- CMD ARG...
"""
import os
import pty
import select
import sys
import time


def main():
    transcript, limit = sys.argv[1], float(sys.argv[2])
    rest = sys.argv[3:]
    cut = rest.index("--")
    answers = [a.split("=", 1) for a in rest[:cut]]
    argv = rest[cut + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    seen = b""
    consumed = 0  # answers look only at output after the previous prompt
    deadline = time.time() + limit
    status = None
    while True:
        if answers and answers[0][0].encode() in seen[consumed:]:
            prompt, answer = answers.pop(0)
            consumed = seen.index(prompt.encode(), consumed) + len(prompt)
            time.sleep(0.2)  # the prompt's reader is set up after it prints
            os.write(fd, answer.encode() + b"\r")
            continue
        if time.time() > deadline:
            os.kill(pid, 9)
            status = 124
            break
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                break
            seen += data
    _, raw = os.waitpid(pid, 0)
    with open(transcript, "wb") as f:
        f.write(seen)
    if status is None:
        status = os.waitstatus_to_exitcode(raw)
    if answers:
        sys.stderr.write(f"pty_driver: never asked: {answers[0][0]}\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
