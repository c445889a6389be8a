#!/usr/bin/env python3
"""Runs end-to-end cases of service_test with every run of the service traced by strace, then
holds the recorded behaviour against the confinement of the systemd unit:

  - each system call against the unit's SystemCallFilter= (its groups expanded with
    `systemd-analyze syscall-filter`, the `~` lists taken away), and mlock, munlock and madvise
    (the password buffer's) whether seen or not;
  - each socket's address family against RestrictAddressFamilies=;
  - with MemoryDenyWriteExecute=yes, no mapping both writable and executable and no
    mprotect() that asks for execute;
  - with ProcSubset=pid, no /proc file outside the process's own entries.

Prints the distinct calls with their counts and every finding; exits 1 on a finding.

  syscall_filter_test.py --service-test BIN --unit FILE [--gtest-filter PATTERN]
  syscall_filter_test.py --check TRACE --unit FILE     (only the check, of a recorded trace)
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile


def unit_settings(path):
    """The [Service] settings of a unit file, each as the list of its assignments in order."""
    settings = collections.defaultdict(list)
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                settings[key.strip()].append(value.strip())
    return settings


def filter_groups():
    """Every group of `systemd-analyze syscall-filter`: name -> its members (calls and groups)."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], check=True, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.strip())
        elif not line.strip():
            current = None
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    calls = set()
    for n in names:
        if n.startswith("@"):
            if n not in groups:
                raise SystemExit(f"unknown system call group {n}")
            if n not in seen:
                seen.add(n)
                calls |= expand(groups[n], groups, seen)
        else:
            calls.add(n)
    return calls


def allowed_calls(settings, groups):
    """The calls SystemCallFilter= lets through: the allow lists' union less the `~` lists'.
    An empty assignment resets the list, as systemd does."""
    allow, deny = set(), set()
    for value in settings.get("SystemCallFilter", []):
        if not value:
            allow, deny = set(), set()
        elif value.startswith("~"):
            deny |= expand(value[1:].split(), groups)
        else:
            allow |= expand(value.split(), groups)
    if not allow:
        raise SystemExit("the unit has no allow list in SystemCallFilter=")
    return allow - deny


# Calls the service makes on paths a short run may not reach: the database password's buffer is
# locked into memory and kept out of core dumps.
NEEDED = {"mlock", "munlock", "madvise"}

CALL = re.compile(r"^(?:\d+\s+)?(?:<\.\.\. (\w+) resumed>|(\w+)\()")
SOCKET = re.compile(r"\bsocket\((AF_\w+|\d+),")
MMAP = re.compile(r"\b(mmap|mprotect|pkey_mprotect)\([^,]*, [^,]*, ([A-Z_|]+|0)")
PROC = re.compile(r'\bopen(?:at2?)?\([^"]*"(/proc/[^"]*)"')
OWN_PROC = re.compile(r"^/proc/(self|thread-self|\d+)(/|$)")
# glibc's malloc reads this once, the first time it gives memory of a thread's arena back. When it
# cannot (ProcSubset=pid hides it), it releases the pages with madvise(MADV_DONTNEED), as it does
# under the default overcommit modes: nothing depends on the file.
GLIBC_PROBES = {"/proc/sys/vm/overcommit_memory"}


def check(trace, unit):
    settings = unit_settings(unit)
    allowed = allowed_calls(settings, filter_groups())
    families = set(" ".join(settings.get("RestrictAddressFamilies", [])).split())
    mdwe = settings.get("MemoryDenyWriteExecute", ["no"])[-1] in ("yes", "true", "1")
    pid_only = settings.get("ProcSubset", ["all"])[-1] == "pid"

    calls = collections.Counter()
    findings = []
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            name = m.group(1) or m.group(2)
            if m.group(2):  # count each call once, at its start
                calls[name] += 1
            s = SOCKET.search(line)
            if families and s and s.group(1) not in families:
                findings.append(f"socket of family {s.group(1)} outside RestrictAddressFamilies=: "
                                f"{line.strip()}")
            p = MMAP.search(line)
            if mdwe and p:
                prot = p.group(2).split("|")
                if "PROT_EXEC" in prot and (p.group(1) != "mmap" or "PROT_WRITE" in prot):
                    findings.append(f"{p.group(1)} with {p.group(2)} under "
                                    f"MemoryDenyWriteExecute=yes: {line.strip()}")
            o = PROC.search(line)
            hidden = o and not OWN_PROC.match(o.group(1)) and o.group(1) not in GLIBC_PROBES
            if pid_only and hidden:
                findings.append(f"{o.group(1)} is hidden by ProcSubset=pid: {line.strip()}")
    if not calls:
        raise SystemExit(f"{trace} records no system call")

    outside = sorted(c for c in calls if c not in allowed)
    findings += [f"{c} is needed by the password buffer but outside the unit's SystemCallFilter="
                 for c in sorted(NEEDED - allowed)]
    findings += [f"{c} (called {calls[c]} times) is outside the unit's SystemCallFilter="
                 for c in outside]
    print(f"{len(calls)} distinct system calls:")
    for c in sorted(calls):
        print(f"  {c:24} {calls[c]:>9}{'   OUTSIDE THE FILTER' if c in outside else ''}")
    for f in findings:
        print(f"FINDING: {f}")
    return 1 if findings else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--unit", required=True)
    ap.add_argument("--check", metavar="TRACE")
    ap.add_argument("--service-test")
    ap.add_argument("--gtest-filter", default="*")
    args = ap.parse_args()
    if args.check:
        return check(args.check, args.unit)
    if not args.service_test:
        ap.error("--service-test or --check is needed")
    if not shutil.which("strace"):
        raise SystemExit("strace is not installed (scripts/setup-deps installs it)")

    work = tempfile.mkdtemp(prefix="stelvar-strace.")
    trace = os.path.join(work, "trace")
    env = dict(os.environ)
    # -D keeps the service's process id its own (the tracer is a detached grandchild), so the
    # fixture's signals reach the service; -A: the runs of one case append to one file.
    env["STELVAR_TEST_LAUNCHER"] = f"strace -D -f -qq -A -o {trace}"
    run = subprocess.run([args.service_test, f"--gtest_filter={args.gtest_filter}"], env=env)
    if run.returncode != 0:
        print(f"service_test failed under strace; the trace is kept in {trace}")
        return 1
    status = check(trace, args.unit)
    if status == 0:
        shutil.rmtree(work)
    else:
        print(f"the trace is kept in {trace}")
    return status


if __name__ == "__main__":
    sys.exit(main())
