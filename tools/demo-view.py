#!/usr/bin/env python3
"""Shows the demo's records as a person reads them.

  demo-view.py log              the updater's output (JSON log lines) from standard input:
                                time, level, module, message, one line each, cut to the terminal
  demo-view.py report FILE      an execution report as an operator sees it: one line per entry
  demo-view.py inventory FILE   what an inventory holds, in a few lines
  demo-view.py event FILE       an error-tracking event: level and message
  demo-view.py machine ROOT     what the simulated machine runs now: its services, installed
                                products and the system monitor's driver
"""
import json
import os
import re
import shutil
import sys
import textwrap

COLOUR = sys.stdout.isatty() and os.environ.get("NO_COLOR") is None
LEVELS = {"debug": "2", "info": "32", "warning": "33", "error": "31", "fatal": "1;31", "panic": "1;31"}
WIDTH = shutil.get_terminal_size((120, 24)).columns


def paint(code, text):
    return f"\033[{code}m{text}\033[0m" if COLOUR and code else text


def cut(text, room):
    text = text.replace("\r", "\\r").replace("\n", "\\n")
    return text if len(text) <= room else text[: max(room - 1, 0)] + "…"


def show_log():
    running = ""
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        try:
            entry = json.loads(line)
        except ValueError:
            entry = None
        if not isinstance(entry, dict) or "msg" not in entry:
            print("  " + line)  # what a switch prints, not a log entry
            continue
        msg = str(entry["msg"])
        for start in ("Run ENABLED module: ", "Run DISABLED module: "):
            if msg.startswith(start):
                running = msg[len(start):]
        # Core lines carry RFC 3339 times, module logs RFC 1123 ones and no module tag: theirs is
        # the module the runner started last.
        time = str(entry.get("time", ""))
        clock = re.search(r"\d\d:\d\d:\d\d", time)
        clock = clock.group(0) if clock else time
        level = str(entry.get("level", ""))
        module = str(entry.get("agent_module", running))
        head = f"  {clock:8} {level:7} {module:16} "
        print(paint(LEVELS.get(level, ""), head[:-1]) + " " + cut(msg, WIDTH - len(head)))


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def show_report(path):
    report = load(path)
    print(f"  execution report {report.get('uuid', '?')} (updater {report.get('agent_version', '?')}):")
    for e in report.get("submodules") or []:
        error = e.get("err_message") or ""
        code = e.get("exit_code")
        text = f"    {e.get('submodule', '?'):16} {e.get('type', ''):1}  code {code:<3} {e.get('duration', 0):>6} ms  "
        print(paint("" if code in (0, 1) else "33", text) + cut(error, WIDTH - len(text)))


def show_inventory(path):
    inv = load(path)
    print(f"  inventory ({os.path.getsize(path)} bytes):")

    def fields(record):
        for key, value in record.items():
            yield f"{key} ({len(value)})" if isinstance(value, list) else f"{key}={json.dumps(value)}"

    for section, value in inv.items():
        text = ", ".join(fields(value)) if isinstance(value, dict) else json.dumps(value)
        print(textwrap.fill(text, WIDTH - 2, initial_indent=f"    {section}: ", subsequent_indent=" " * 6))


def show_event(path):
    event = load(path)
    message = (event.get("logentry") or {}).get("formatted") or event.get("message")
    if isinstance(message, dict):
        message = message.get("formatted") or message.get("message")
    if not message:
        exc = (event.get("exception") or {}).get("values") or [{}]
        message = exc[-1].get("value", "")
    print(f"  error-tracking event: {event.get('level', '?')}: " + cut(str(message), WIDTH - 32))


def show_machine(root):
    def records(name, empty):
        path = os.path.join(root, "machine", name)
        return load(path) if os.path.exists(path) else empty

    services = [f"{s.get('Name')} ({s.get('State', '?').lower()})" for s in records("services.json", [])]
    # Windows Installer products: the registry's uninstall entries marked WindowsInstaller.
    products = [f"{v.get('DisplayName')} {v.get('DisplayVersion', '')}".strip()
                for k, v in records("registry.json", {}).items()
                if "\\uninstall\\" in k.lower() and isinstance(v, dict) and v.get("WindowsInstaller") == 1]
    tasks = [t.get("TaskName") for t in records("tasks.json", [])]
    sysmon = records("sysmon.json", {})
    driver = f"driver {sysmon.get('Version')}" if sysmon.get("Installed") else "no driver"
    print(textwrap.fill("services: " + (", ".join(services) or "none"), WIDTH - 2, initial_indent="  machine now: ",
                        subsequent_indent=" " * 15))
    print(textwrap.fill("products: " + (", ".join(products) or "none") + f"; system monitor: {driver}; scheduled "
                        "tasks: " + (", ".join(tasks) or "none"), WIDTH - 2,
                        initial_indent=" " * 15, subsequent_indent=" " * 15))


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "log":
        show_log()
    elif len(sys.argv) == 3 and sys.argv[1] in ("report", "inventory", "event", "machine"):
        shows = {"report": show_report, "inventory": show_inventory, "event": show_event, "machine": show_machine}
        shows[sys.argv[1]](sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
