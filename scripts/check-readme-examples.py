#!/usr/bin/env python3
"""Runs the README's marked examples as a reader would and fails when one does not work as written.

Two markers, each an HTML comment on the line before a fenced code block:

- `<!-- example NAME: terminal N -->`: the block is pasted into terminal N of example NAME. Each
  terminal is an interactive bash in a pseudo-terminal of its own (job control, Ctrl-C and a
  background job stopped when it reads the terminal, as in a real one), started in a fresh
  temporary folder that stands for the repository root: its `build/` holds links to the programs
  of the build under test, `scripts/` links to the checkout's, and nothing else is there. What the check waits for between
  the blocks, and the keys it presses, are the example's plan below, which follows the README's
  text; an example without a plan fails.
- `<!-- output of: COMMAND -->`: the block is what COMMAND prints (run from the repository root,
  `build/` standing for the build under test; blanks at the ends of lines aside).

The examples run in a network namespace of their own where one can be made (as root), so the
ports as written are free whatever else runs on the machine; elsewhere on the machine's own
loopback. Every wait has a deadline; a run takes a few seconds. Prints one line per example and
what went wrong, and exits 1 when any example failed.

Usage: scripts/check-readme-examples.py [--build DIR] [--keep]
  --build DIR: the build whose programs run (default: build)
  --keep: keep the temporary folders, with the examples' logs
"""

import argparse
import difflib
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = re.compile(r"^<!-- example ([\w-]+): terminal (\d+) -->$")
OUTPUT = re.compile(r"^<!-- output of: (.+) -->$")
NAMESPACE_MARK = "CHECK_README_EXAMPLES_NAMESPACE"


class Failure(Exception):
    pass


def marked_blocks(path):
    """[(kind, argument, text, line)] of the marked fenced blocks, in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        example = EXAMPLE.match(lines[i].strip())
        output = OUTPUT.match(lines[i].strip())
        if not (example or output):
            i += 1
            continue
        marker_line = i + 1
        i += 1
        if i >= len(lines) or not lines[i].startswith("```"):
            raise Failure(f"README.md:{marker_line}: the marker is not followed by a fenced block")
        fence = lines[i][: len(lines[i]) - len(lines[i].lstrip("`"))]
        body = []
        i += 1
        while i < len(lines) and lines[i] != fence:
            body.append(lines[i])
            i += 1
        if i >= len(lines):
            raise Failure(f"README.md:{marker_line}: the fenced block is not closed")
        i += 1
        text = "\n".join(body) + "\n"
        if example:
            blocks.append(("example", (example.group(1), int(example.group(2))), text, marker_line))
        else:
            blocks.append(("output", output.group(1), text, marker_line))
    return blocks


class Terminal:
    """An interactive bash in a pseudo-terminal; what it shows is kept."""

    def __init__(self, name, cwd):
        self.name = name
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": cwd,
            "TERM": "dumb",
            "PS1": "$ ",
            "HISTFILE": "/dev/null",
            "LANG": "C.UTF-8",
        }
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        self.shown = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.shown += data

    def text(self):
        with self.lock:
            return self.shown.decode("utf-8", errors="replace").replace("\r", "")

    def paste(self, text):
        os.write(self.fd, text.encode())

    def press_ctrl_c(self):
        os.write(self.fd, b"\x03")

    def processes(self):
        """{pid: (state, command)} of the processes of this terminal's session but its shell."""
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.pid:
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                    stat = f.read()
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2 :].split()
            if int(fields[3]) == self.pid:  # the session
                found[int(entry)] = (fields[0], command)
        return found

    def close(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


def wait_until(what, seconds, condition):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    if not condition():
        raise Failure(f"{what}: not within {seconds} s")


def lines_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


class Example:
    """A running example: its folder, its terminals, and its blocks in README order."""

    def __init__(self, name, blocks, root):
        self.name = name
        self.blocks = blocks
        self.root = root
        self.terminals = {}
        self.next_block = 0

    def terminal(self, number):
        if number not in self.terminals:
            self.terminals[number] = Terminal(f"terminal {number}", self.root)
            wait_until(f"terminal {number}'s prompt", 20, lambda: "$ " in self.terminals[number].text())
        return self.terminals[number]

    def paste_next(self, number):
        """Pastes the next block, which the README gives to terminal `number`."""
        if self.next_block >= len(self.blocks):
            raise Failure(f"the plan pastes more blocks than the README's {len(self.blocks)}")
        (_, given), text, line = self.blocks[self.next_block]
        if given != number:
            raise Failure(f"README.md:{line}: the plan pastes this block into terminal {number}, the README into {given}")
        self.next_block += 1
        self.terminal(number).paste(text)

    def file(self, relative):
        return os.path.join(self.root, relative)

    def stopped_jobs(self):
        return [
            f"{command} (pid {pid}, {t.name})"
            for t in self.terminals.values()
            for pid, (state, command) in t.processes().items()
            if state in ("T", "t")
        ]

    def report(self):
        out = []
        stopped = self.stopped_jobs()
        if stopped:
            out.append("  stopped by the terminal (a background job that reads it?): " + "; ".join(stopped))
        for number, t in sorted(self.terminals.items()):
            for pid, (state, command) in sorted(t.processes().items()):
                out.append(f"  still running in terminal {number}: {command} (pid {pid})")
        for number, t in sorted(self.terminals.items()):
            out.append(f"  terminal {number}, its last lines:")
            out += ["    " + line for line in t.text().splitlines()[-12:]]
        return "\n".join(out)

    def close(self):
        for t in self.terminals.values():
            t.close()


def plan_hand_run(example):
    """Running by hand: a coordinator and server 2 started in terminal 1, server 1 with its console
    in terminal 2, a command typed to it, a bot in terminal 1; then stopped as the README says,
    and the two measurement files drawn."""
    folder = "build/by-hand"
    example.paste_next(1)
    example.paste_next(2)
    for server in (1, 2):
        csv = f"{folder}/server-{server}.csv"
        # A header line and a measurement line: the server is connected and runs its frames.
        wait_until(f"two lines in {csv}", 30, lambda csv=csv: len(lines_of(example.file(csv))) >= 2)
    for log, text in ((f"{folder}/coordinator.log", "map sent to server 1"),
                      (f"{folder}/coordinator.log", "map sent to server 2"),
                      (f"{folder}/server-1.log", "Listening on port 21042"),
                      (f"{folder}/server-2.log", "Listening on port 21043")):
        wait_until(f"'{text}' in {log}", 10, lambda log=log, text=text: any(text in l for l in lines_of(example.file(log))))
    console = example.terminal(2)
    console.paste("score\n")
    wait_until("the console's answer '0 - 0' to 'score' in terminal 2", 15,
               lambda: any(l.strip() == "0 - 0" for l in console.text().splitlines()))
    example.paste_next(1)
    wait_until("the bot's 'welcome via' in terminal 1", 20, lambda: "welcome via" in example.terminal(1).text())
    # Stopped as the README says: Ctrl-C for server 1, Ctrl-C for the bot before its time is up,
    # then the last block for the jobs of terminal 1.
    example.terminal(2).press_ctrl_c()
    example.terminal(1).press_ctrl_c()
    wait_until("terminal 1's prompt after Ctrl-C", 15, lambda: example.terminal(1).text().rstrip().endswith("$"))
    example.paste_next(1)
    for number, t in sorted(example.terminals.items()):
        wait_until(f"every program of terminal {number} ended", 15, lambda t=t: not t.processes())
    example.paste_next(1)
    picture = f"{folder}/server-1.png"
    wait_until(f"the picture {picture}", 60, lambda: os.path.getsize(example.file(picture)) > 0
               if os.path.exists(example.file(picture)) else False)
    if example.next_block != len(example.blocks):
        raise Failure(f"the README has {len(example.blocks)} blocks, the plan pastes {example.next_block}")


PLANS = {"hand-run": plan_hand_run}


def run_example(name, blocks, build, keep):
    root = tempfile.mkdtemp(prefix=f"readme-{name}.")
    os.symlink(os.path.join(ROOT, "scripts"), os.path.join(root, "scripts"))
    os.mkdir(os.path.join(root, "build"))
    for entry in os.listdir(build):
        path = os.path.join(build, entry)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            os.symlink(path, os.path.join(root, "build", entry))
    example = Example(name, blocks, root)
    started = time.monotonic()
    try:
        if name not in PLANS:
            raise Failure("no plan for this example in scripts/check-readme-examples.py")
        PLANS[name](example)
        print(f"check-readme-examples: {name}: works ({time.monotonic() - started:.1f} s)")
        return True
    except Failure as failure:
        print(f"check-readme-examples: {name}: {failure}")
        print(example.report())
        print(f"  its folder: {root}" if keep else "  (--keep keeps its folder)")
        return False
    finally:
        example.close()
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


def check_output(command, expected, line, build):
    shown = re.sub(r"^build/", build.rstrip("/") + "/", command)
    env = dict(os.environ, COLUMNS="80")
    result = subprocess.run(shown, shell=True, cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
    got = [l.rstrip() for l in result.stdout.rstrip("\n").split("\n")]
    want = [l.rstrip() for l in expected.rstrip("\n").split("\n")]
    while got and not got[-1]:
        got.pop()
    if got == want:
        return True
    print(f"check-readme-examples: README.md:{line}: '{command}' prints otherwise:")
    for diff in difflib.unified_diff(want, got, "README.md", command, lineterm="", n=1):
        print("  " + diff)
    return False


def enter_own_network():
    """Re-runs this script in a network namespace of its own, with its loopback up, where one can
    be made; returns whether it runs in one."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    try:
        made = subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0
    except OSError:
        made = False
    if not made:
        return False
    os.environ[NAMESPACE_MARK] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    return True


def main():
    parser = argparse.ArgumentParser(description="Runs the README's marked examples.")
    parser.add_argument("--build", default="build", help="the build whose programs run (default: build)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    args = parser.parse_args()
    build = os.path.abspath(os.path.join(ROOT, args.build))
    if not os.path.isfile(os.path.join(build, "regionserver")):
        print(f"check-readme-examples: {build}/regionserver is not built")
        return 1
    own_network = enter_own_network()
    try:
        blocks = marked_blocks(os.path.join(ROOT, "README.md"))
    except Failure as failure:
        print(f"check-readme-examples: {failure}")
        return 1
    examples = {}
    ok = True
    outputs = 0
    for kind, argument, text, line in blocks:
        if kind == "example":
            examples.setdefault(argument[0], []).append(((kind, argument[1]), text, line))
        else:
            outputs += 1
            ok = check_output(argument, text, line, build) and ok
    if outputs:
        print(f"check-readme-examples: {outputs} outputs compared")
    if not own_network:
        print("check-readme-examples: no network namespace of its own (not root?): the examples use the machine's ports")
    for name, example_blocks in examples.items():
        ok = run_example(name, example_blocks, build, args.keep) and ok
    if not examples:
        print("check-readme-examples: README.md marks no example")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
