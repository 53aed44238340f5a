#!/usr/bin/env python3
"""A stand-in for the host program, scripted through its environment:

FAKE_HOST_LOG      append one JSON line {"argv", "cwd", "env", "stdin"} here
FAKE_HOST_EXIT     exit code (default 0)
FAKE_HOST_PRINT    one more line for standard output
FAKE_HOST_SLEEP    seconds to wait before ending (default 0)
FAKE_HOST_RESTART  when set and this file does not exist yet: create it, start
                   VT_RESTART_COMMAND (split with the Windows rules, no shell)
                   with this environment and folder, and end with 0 at once
"""
import json
import os
import subprocess
import sys
import time


def split_command(line):
    """The Windows command-line rules: the program name with quotes only,
    then arguments with the backslash-quote rules."""
    args, i, n = [], 0, len(line)
    while i < n and line[i] in " \t":
        i += 1
    program, quoted = "", False
    while i < n:
        c = line[i]
        if c == '"':
            quoted = not quoted
        elif not quoted and c in " \t":
            break
        else:
            program += c
        i += 1
    args.append(program)
    while True:
        while i < n and line[i] in " \t":
            i += 1
        if i >= n:
            return args
        arg, quoted = "", False
        while i < n:
            slashes = 0
            while i < n and line[i] == "\\":
                slashes += 1
                i += 1
            if i < n and line[i] == '"':
                arg += "\\" * (slashes // 2)
                if slashes % 2:
                    arg += '"'
                elif quoted and i + 1 < n and line[i + 1] == '"':
                    arg += '"'
                    i += 1
                else:
                    quoted = not quoted
                i += 1
                continue
            arg += "\\" * slashes
            if i >= n or (not quoted and line[i] in " \t"):
                break
            arg += line[i]
            i += 1
        args.append(arg)


def main():
    log = os.environ.get("FAKE_HOST_LOG")
    if log:
        record = {"argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ),
                  "stdin": sys.stdin.read(), "pid": os.getpid()}
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
    print("fake host: standard output", flush=True)
    print("fake host: standard error", file=sys.stderr, flush=True)
    marker = os.environ.get("FAKE_HOST_RESTART")
    if marker and not os.path.exists(marker):
        open(marker, "w").close()
        print("Runtime: restarting through run.py")
        sys.stdout.flush()
        subprocess.Popen(split_command(os.environ["VT_RESTART_COMMAND"]), stdin=subprocess.DEVNULL)
        sys.exit(0)
    if os.environ.get("FAKE_HOST_PRINT"):
        print(os.environ["FAKE_HOST_PRINT"], flush=True)
    time.sleep(float(os.environ.get("FAKE_HOST_SLEEP", "0")))
    sys.exit(int(os.environ.get("FAKE_HOST_EXIT", "0")))


if __name__ == "__main__":
    main()
