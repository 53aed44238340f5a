#!/usr/bin/env python3
"""A stand-in for the launcher's external Python tools, scripted through
environment variables:

FAKE_TOOL_LOG     append one JSON line {"argv", "cwd", "env", "stdin"} to this file
FAKE_TOOL_LINES   JSON list of texts written to standard output as they are
                  (each text carries its own line end, or none)
FAKE_TOOL_STDERR  the same for standard error
FAKE_TOOL_BIG     write this many bytes of numbered 80-byte lines, alternating
                  between standard output and standard error
FAKE_TOOL_WRITE   JSON object path -> text: files to write (relative to the cwd)
FAKE_TOOL_EXIT    exit code (default 0)
"""
import json
import os
import sys


def out(stream, text):
    stream.buffer.write(text.encode("utf-8", "surrogateescape"))
    stream.buffer.flush()


def main():
    log = os.environ.get("FAKE_TOOL_LOG")
    if log:
        record = {
            "argv": sys.argv,
            "cwd": os.getcwd(),
            "env": dict(os.environ),
            "stdin": sys.stdin.read() if sys.stdin else None,
            "stdout_encoding": sys.stdout.encoding,
        }
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
    for text in json.loads(os.environ.get("FAKE_TOOL_LINES", "[]")):
        out(sys.stdout, text)
    for text in json.loads(os.environ.get("FAKE_TOOL_STDERR", "[]")):
        out(sys.stderr, text)
    big = int(os.environ.get("FAKE_TOOL_BIG", "0"))
    if big:
        line = 0
        written = 0
        while written < big:
            text = ("line %09d " % line).ljust(79, "x") + "\n"
            (sys.stdout if line % 2 == 0 else sys.stderr).write(text)
            written += len(text)
            line += 1
        sys.stdout.flush()
        sys.stderr.flush()
    for path, text in json.loads(os.environ.get("FAKE_TOOL_WRITE", "{}")).items():
        parent = os.path.dirname(path)
        if parent:
            os.makedirs(parent, exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    sys.exit(int(os.environ.get("FAKE_TOOL_EXIT", "0")))


if __name__ == "__main__":
    main()
