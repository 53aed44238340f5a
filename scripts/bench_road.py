#!/usr/bin/env python3
"""Measures the drawing guest's frame loop on the host: frames per second with the presenter
on against the same loop with presentation skipped (VT_SKIP_PRESENT=1), and each host thread's
share of CPU time per frame, printed as tables.

The guest is the window variant (600 frames). Vblank runs at VT_VBLANK_HZ (default here 1000)
so that pacing does not cap the loop. Without an X display a private Xvfb is started, and
Vulkan runs on lavapipe.

usage: bench_road.py [BUILD_DIR] [--vblank HZ]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

FRAMES = 600


def start_display():
    for n in range(130, 200):
        if os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "2560x1440x24", "-nolisten",
                                 "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or proc.poll() is not None:
                break
            time.sleep(0.1)
        if proc.poll() is None and os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return proc, f":{n}"
        proc.terminate()
        proc.wait()
    raise SystemExit("bench_road: no virtual display could be started")


def thread_times(pid):
    """{tid: (name, cpu seconds)} of the process's live threads."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


def run(host, guest, env, skip_present):
    env = dict(env)
    if skip_present:
        env["VT_SKIP_PRESENT"] = "1"
    with tempfile.TemporaryDirectory() as user:
        proc = subprocess.Popen([host, f"{guest}/variants/window.bin", "--app0", f"{guest}/app0",
                                 "--user", user], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        started = [None]
        seen = {}

        def sample():
            while proc.poll() is None:
                for tid, value in thread_times(proc.pid).items():
                    seen[tid] = value
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for line in proc.stdout:
            if started[0] is None and line.startswith("Entering original x86-64 code"):
                started[0] = time.monotonic()
        proc.wait()
        ended = time.monotonic()
        sampler.join()
    if proc.returncode != 42 or started[0] is None:
        raise SystemExit(f"bench_road: the guest failed (exit code {proc.returncode})")
    return FRAMES / (ended - started[0]), seen


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("build", nargs="?", default=os.path.join(root, "build"))
    parser.add_argument("--vblank", default="1000")
    args = parser.parse_args()
    host = os.path.join(args.build, "runtime", "Korvath8")
    guest = os.path.join(args.build, "tests", "data", "draw_guest")
    env = dict(os.environ, SDL_VIDEODRIVER="x11", VT_VBLANK_HZ=args.vblank)
    display = None
    if not env.get("DISPLAY"):
        display, env["DISPLAY"] = start_display()
        env.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
    try:
        fps_on, threads_on = run(host, guest, env, False)
        fps_off, threads_off = run(host, guest, env, True)
    finally:
        if display is not None:
            display.terminate()
            display.wait()
    print(f"frames per second over {FRAMES} frames (vblank {args.vblank} Hz)")
    print(f"  presenter on:         {fps_on:8.1f}")
    print(f"  presentation skipped: {fps_off:8.1f}")
    print(f"  ratio on / skipped:   {fps_on / fps_off:8.2f}")
    for title, threads in (("presenter on", threads_on), ("presentation skipped", threads_off)):
        by_name = {}
        for name, cpu in threads.values():
            by_name[name] = by_name.get(name, 0.0) + cpu
        total = sum(by_name.values()) or 1.0
        print(f"\nCPU time per frame by thread ({title})")
        print(f"  {'thread':<24} {'ms/frame':>9} {'share':>7}")
        for name, cpu in sorted(by_name.items(), key=lambda item: -item[1]):
            if cpu * 1000.0 / FRAMES < 0.01:
                continue
            print(f"  {name:<24} {cpu * 1000.0 / FRAMES:9.2f} {100.0 * cpu / total:6.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
