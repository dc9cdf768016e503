#!/usr/bin/env python3
"""How long the managed modules make a run: the built updater against the loopback backend on a
simulated machine, with every module enabled, waits spent for real.

    module_run_times.py BUILD_DIR WORK_DIR [ROUNDS]

BUILD_DIR holds orvakagent-updater and tools/orvak-loopback. Binds the development ports: run it
in a network namespace of its own. Prints, per module, the duration its report entry gives for
the first installation (log shipping with td-agent, the shipper with the longest waits) and the
median of ROUNDS runs with nothing to do, with the whole run's wall time beside them. Measures
and asserts nothing.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import zlib
import base64

MODULES = ["hello-world", "system-monitor", "winrm", "tarnivex-agent", "nsclient", "vab"]


def main():
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    loopback = os.path.join(build, "tools", "orvak-loopback")
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run([loopback, "prepare", work], check=True, stdout=subprocess.DEVNULL)
    exe = os.path.join(work, "C", "Program Files", "OrvakAgent", "orvakagent-updater.exe")
    shutil.copy(os.path.join(build, "orvakagent-updater"), exe)
    os.makedirs(os.path.join(work, "backend", "publish", "production"))
    shutil.copy(exe, os.path.join(work, "backend", "publish", "production", "orvakagent-updater.exe"))
    td_conf = "<source>\n  @type windows_eventlog\n  channels application,system\n</source>\n"
    plan = {
        "active_modules": MODULES,
        "machine_enabled": True,
        "module_documents": {
            "tarnivex-agent": {"data": {"tdagentconf": base64.b64encode(zlib.compress(td_conf.encode())).decode()}}
        },
    }
    with open(os.path.join(work, "backend", "plan.json"), "w") as f:
        json.dump(plan, f)

    env = dict(os.environ, ORVAK_SIM_ROOT=work)
    backend_log = open(os.path.join(work, "backend.log"), "w")
    backend = subprocess.Popen([loopback, "serve", work], stdout=backend_log, stderr=subprocess.STDOUT)
    try:
        for _ in range(100):
            time.sleep(0.1)
            if "listening" in open(os.path.join(work, "backend.log")).read():
                break
        else:
            sys.exit("module_run_times: the loopback backend did not start")
        reports = os.path.join(work, "backend", "reports")

        def run():
            before = len(os.listdir(reports)) if os.path.isdir(reports) else 0
            start = time.monotonic()
            status = subprocess.run([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            wall = time.monotonic() - start
            if status != 0:
                sys.exit(f"module_run_times: a run ended with status {status}; see {work}")
            names = sorted(os.listdir(reports), key=lambda n: int(n.split("-")[1].split(".")[0])) if os.path.isdir(reports) else []
            if len(names) == before:
                return wall, {}
            with open(os.path.join(reports, names[-1])) as f:
                entries = json.load(f)["submodules"]
            return wall, {e["submodule"]: (e["duration"], e["exit_code"]) for e in entries}

        run()  # activation
        first_wall, first = run()
        idle = [run() for _ in range(rounds)]
    finally:
        backend.terminate()
        backend.wait()

    print(f"\nmodule run times (updater {build}; waits spent for real; idle: median of {rounds} runs)")
    print(f"  {'entry':16} {'first installation':>22} {'nothing to do':>16}")
    for name in ["orvakagent-core", "startup"] + MODULES:
        if name not in first:
            print(f"  {name:16} {'not in the report (module not built)':>40}")
            continue
        ms, code = first[name]
        idle_ms = statistics.median(r[1][name][0] for r in idle if name in r[1])
        print(f"  {name:16} {ms:>12} ms (code {code:>2}) {idle_ms:>13.0f} ms")
    print(f"  {'whole run (wall)':16} {first_wall * 1000:>12.0f} ms           {statistics.median(r[0] for r in idle) * 1000:>13.0f} ms")


if __name__ == "__main__":
    main()
