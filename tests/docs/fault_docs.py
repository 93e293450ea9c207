#!/usr/bin/env python3
"""Holds the generated blocks of the docs to their sources: the README's
fault table to the fault registry (qv-faults --markdown) and the sweep's
run counts in docs/TESTING.md to scripts/sweep --count.

    fault_docs.py [--write] SOURCE_DIR QV_FAULTS QUORVALTINE_CLI

A block starts with a line "<!-- COMMAND: ... -->" and ends with
"<!-- end -->"; COMMAND is what fills it. Without --write, exit status 1
and a diff when a block differs; with --write, the blocks are rewritten.
"""

import difflib
import re
import subprocess
import sys

BLOCK = re.compile(r"(<!-- (qv-faults --markdown|scripts/sweep --count(?: --stride \d+)?):[^\n]*-->\n)(.*?)(<!-- end -->)",
                   re.S)


def generate(command, source, faults, cli):
    if command == "qv-faults --markdown":
        out = subprocess.run([faults, "--markdown"], capture_output=True, check=True).stdout.decode()
        return out
    args = command.split()[1:]
    p = subprocess.run([sys.executable, source + "/scripts/sweep", "--cli", cli, "--faults", faults] + args,
                       capture_output=True)
    if p.returncode != 0:
        sys.exit("fault_docs: %s failed:\n%s%s" % (command, p.stdout.decode(), p.stderr.decode()))
    # The counts, without the jobs the counting run was given.
    lines = [re.sub(r", \d+ jobs$", "", l) for l in p.stdout.decode().splitlines()]
    return "```\n" + "\n".join(lines) + "\n```\n"


def main():
    args = sys.argv[1:]
    write = args[:1] == ["--write"]
    if write:
        args = args[1:]
    if len(args) != 3:
        sys.exit(__doc__)
    source, faults, cli = args
    bad = 0
    for doc in ("README.md", "docs/TESTING.md"):
        path = source + "/" + doc
        with open(path) as f:
            text = f.read()
        found = False

        def fill(m):
            nonlocal bad, found
            found = True
            want = generate(m.group(2), source, faults, cli)
            if m.group(3) != want:
                bad += 1
                if not write:
                    sys.stdout.writelines(difflib.unified_diff(m.group(3).splitlines(True), want.splitlines(True),
                                                               doc + " (" + m.group(2) + ")", "generated"))
            return m.group(1) + want + m.group(4)

        new = BLOCK.sub(fill, text)
        if not found:
            print("fault_docs: no generated block in " + doc)
            bad += 1
        if write and new != text:
            with open(path, "w") as f:
                f.write(new)
    if bad and not write:
        print("fault_docs: %d block(s) differ from their source; tests/docs/fault_docs.py --write rewrites them" % bad)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
