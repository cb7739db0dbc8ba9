#!/usr/bin/env python3
"""The README's examples, held to the tree.

usage: readme_test.py snippets|commands <source dir> <build dir>

snippets: every code block after a marker
    <!-- snippet: examples/notes-plugin/notes.cc#create -->
equals the lines of that file between "// README: create" and "// README: end"
(indentation common to them removed), or the whole file when no region is
named; every region in those files is quoted somewhere.

commands: every console block after the marker <!-- run --> is run, its "$ "
lines (with their "\\" continuation lines) as one bash script in a folder
where build/ is the build directory and examples/ the source's; what they
print on standard output must equal the block's other lines, request ids
aside (their random part is masked). Port 8080 is replaced by a free one.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import textwrap

MARKER = re.compile(r"<!-- (snippet: (?P<ref>\S+)|run) -->\n```(?P<lang>\w*)\n(?P<body>.*?)```",
                    re.S)
REGION = re.compile(r"^\s*// README: (?P<name>.+?)\s*$")
REQUEST_ID = re.compile(r"(X-Request-Id: )[0-9a-f]+(-\d+)")


def regions(path):
    """The named regions of a file: name -> text."""
    found, name, lines = {}, None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = REGION.match(line)
            if m and m["name"] == "end":
                found[name] = textwrap.dedent("".join(lines))
                name = None
            elif m:
                name, lines = m["name"], []
            elif name is not None:
                lines.append(line)
    return found


def check_snippets(readme, source):
    failures, quoted, count = [], set(), 0
    for m in MARKER.finditer(readme):
        if not m["ref"]:
            continue
        count += 1
        path, _, region = m["ref"].partition("#")
        full = os.path.join(source, path)
        if not os.path.exists(full):
            failures.append(f"{m['ref']}: no such file")
            continue
        if region:
            want = regions(full).get(region)
            quoted.add((path, region))
        else:
            with open(full, encoding="utf-8") as f:
                want = f.read()
        if want is None:
            failures.append(f"{m['ref']}: no region \"{region}\" in {path}")
        elif want != m["body"]:
            failures.append(f"{m['ref']}: the README's copy differs from the file:\n"
                            f"--- README\n{m['body']}--- {path}\n{want}")
    for path in sorted({p for p, _ in quoted}):
        for region in regions(os.path.join(source, path)):
            if (path, region) not in quoted:
                failures.append(f"{path}#{region} is marked for the README but never quoted")
    return failures, count


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def split_console(body):
    """The commands of a console block as one script, and the output shown."""
    commands, output, continued = [], [], False
    for line in body.splitlines(keepends=True):
        if continued or line.startswith("$ "):
            commands.append(line if continued else line[2:])
            continued = line.rstrip("\n").endswith("\\")
        else:
            output.append(line)
    return "".join(commands), "".join(output)


def check_commands(readme, source, build):
    for tool in ("socat", "curl"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            print(f"SKIP: {tool} is not installed")
            sys.exit(77)
    failures, count = [], 0
    with tempfile.TemporaryDirectory() as work:
        os.symlink(os.path.abspath(build), os.path.join(work, "build"))
        os.symlink(os.path.join(os.path.abspath(source), "examples"),
                   os.path.join(work, "examples"))
        for m in MARKER.finditer(readme):
            if m["ref"]:
                continue
            count += 1
            script, want = split_console(m["body"])
            script = script.replace("8080", str(free_port()))
            run = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True,
                                 text=True, timeout=60)
            got = REQUEST_ID.sub(r"\1*\2", run.stdout)
            if got != REQUEST_ID.sub(r"\1*\2", want):
                failures.append(f"console block:\n{m['body']}printed instead:\n{run.stdout}"
                                f"standard error:\n{run.stderr}")
    return failures, count


def main():
    mode, source, build = sys.argv[1:4]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    if mode == "snippets":
        failures, count = check_snippets(readme, source)
    else:
        failures, count = check_commands(readme, source, build)
    for f in failures:
        print("FAIL", f)
    print(f"{count} {mode} checked, {len(failures)} failed")
    sys.exit(1 if failures or count == 0 else 0)


if __name__ == "__main__":
    main()
