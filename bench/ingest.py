#!/usr/bin/env python3
"""The measurements of the ingest benchmark; scripts/bench prepares the stack and runs this.

For each flush setting (innodb_flush_log_at_trx_commit 1, then 2), each round and each workload
(chunk, file, mix) it measures, one after the other in an order that turns with the round:
  single  the raw single-row loop (ingest_bench single)
  bulk    the raw bulk loop (ingest_bench bulk)
  stelvar the service binary from exec until consumerOffsetTable's nextoffset reaches the end of
          the workload's backlog on the topic (and the time to its first stored record, its CPU)
  peer    bench/peer/peer.py from exec until it has stored the backlog and exited
The tables are emptied before each measurement. Then a CPU profile from stelvar's profiling
endpoint during a backlog of the mix, and, in a run of its own over the same backlog, stelvar's
memory (VmRSS sampled every 100 ms, VmHWM). Writes the raw results as JSON and the Markdown
tables of the report.

Reads the servers from STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD and STELVAR_TEST_KAFKA_PLAIN and
passes its environment on to stelvar (ZK_URI, UUID, ...). Prints no secret.
"""
import argparse
import datetime
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

import pymysql
from confluent_kafka import Consumer, TopicPartition

TOPIC = "ReportingEvents"
WORKLOADS = ["chunk", "file", "mix"]
# The service's goals: (c) at least this share of (b); the first row this soon after exec; the
# memory run's peak resident memory within this.
GOAL_BULK_RATIO = 0.7
GOAL_FIRST_ROW_S = 0.5
GOAL_HWM_BYTES = 24_000_000
METHODS = ["single", "bulk", "stelvar", "peer"]
EVENT_TABLES = ["chunkEventTable", "fileChunkInfoTable", "fileEventTable", "metadataEventTable",
                "jobEventTable", "rejectedEventTable"]


def say(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


class Database:
    """An autocommit connection to the reporting database of the bench's server."""

    def __init__(self):
        host, _, port = os.environ["STELVAR_TEST_MYSQL_ADDR"].rpartition(":")
        self.conn = pymysql.connect(host=host, port=int(port),
                                    user=os.environ["STELVAR_TEST_MYSQL_USER"],
                                    password=os.environ["STELVAR_TEST_MYSQL_PASSWORD"],
                                    database="VESKReporting", autocommit=True)

    def query(self, sql, args=None):
        with self.conn.cursor() as cur:
            cur.execute(sql, args)
            return cur.fetchall()

    def empty(self):
        for t in EVENT_TABLES:
            self.query(f"TRUNCATE TABLE {t}")
        self.query("DELETE FROM consumerOffsetTable")

    def rows(self):
        return sum(self.query(f"SELECT COUNT(*) FROM {t}")[0][0] for t in EVENT_TABLES[:5])

    def set_position(self, offset):
        self.query("INSERT INTO consumerOffsetTable (topicname,partitionid,nextoffset,metadata,"
                   "updatetime) VALUES (%s,0,%s,'Next Offset to consume',UTC_TIMESTAMP(6))",
                   (TOPIC, offset))

    def position(self):
        rows = self.query("SELECT nextoffset FROM consumerOffsetTable WHERE topicname=%s AND "
                          "partitionid=0", (TOPIC,))
        return rows[0][0] if rows else None


def end_offset(brokers):
    c = Consumer({"bootstrap.servers": brokers, "group.id": "stelvar-bench"})
    try:
        return c.get_watermark_offsets(TopicPartition(TOPIC, 0), timeout=10)[1]
    finally:
        c.close()


def produce(args, workload, n):
    """Appends n records of the workload to partition 0; returns their first offset."""
    first = end_offset(args.brokers)
    gen = subprocess.Popen([args.ingest_bench, "records", workload, str(n)],
                           stdout=subprocess.PIPE)
    subprocess.run(["kcat", "-P", "-q", "-b", args.brokers, "-t", TOPIC, "-p", "0",
                    "-X", "linger.ms=20", "-X", "batch.num.messages=10000"],
                   stdin=gen.stdout, check=True)
    gen.stdout.close()
    if gen.wait() != 0:
        sys.exit("bench: generating the records failed")
    last = end_offset(args.brokers)
    if last - first != n:
        sys.exit(f"bench: the topic took {last - first} records, not {n}")
    return first


def proc_status(pid):
    """VmRSS and VmHWM of a process in KiB (None when it is gone)."""
    out = {}
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    out[line.split(":")[0]] = int(line.split()[1])
    except OSError:
        return None
    return out


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CpuMeter:
    """The CPU in use while a measurement runs, in cores: the whole machine's (from /proc/stat)
    and that of each server named in `pids` (utime + stime of the process)."""

    def __init__(self, pids):
        self.pids = pids

    @staticmethod
    def _machine():
        with open("/proc/stat", encoding="ascii") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        idle = fields[3] + fields[4]  # idle, iowait
        return sum(fields[:8]) - idle, sum(fields[:8])

    def start(self):
        self.t0 = time.monotonic()
        self.m0 = self._machine()
        self.p0 = {n: proc_cpu_seconds(pid) for n, pid in self.pids.items()}

    def stop(self):
        wall = max(time.monotonic() - self.t0, 1e-3)
        busy, total = self._machine()
        out = {"machine": (busy - self.m0[0]) / max(total - self.m0[1], 1) * os.cpu_count()}
        for n, pid in self.pids.items():
            out[n] = (proc_cpu_seconds(pid) - self.p0[n]) / wall
        return out


def service_env():
    """The environment without the test servers' variables (the service reads its own)."""
    return {k: v for k, v in os.environ.items() if not k.startswith("STELVAR_TEST_")}


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_stelvar(args, log):
    """Starts the service binary in a mount namespace of its own in which the bench's folder
    stands in for /etc/opt; the process id is the service's own (unshare and sh exec it)."""
    cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
           'mount --bind "$1" /etc/opt && cd /etc/opt/ambrel/vesk && exec "$2"', "stelvar",
           args.etc_opt, args.stelvar]
    with open(log, "ab") as out:
        return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=service_env())


def run_stelvar(args, db, first, n, log, marks=()):
    """Starts stelvar at `first` and times it until the stored position reaches first + n.

    marks: record counts at which to note VmRSS; with marks, VmRSS is also sampled every 100 ms.
    """
    db.set_position(first)
    end = first + n
    start = time.monotonic()
    proc = start_stelvar(args, log)
    result = {}
    rss, pending = {}, sorted(marks)
    # --timeout plus 2 ms a record: the memory run's long backlog on a slow machine.
    next_sample, deadline = start, start + args.timeout + n / 500
    try:
        while True:
            now = time.monotonic()
            if proc.poll() is not None:
                sys.exit(f"bench: stelvar ended with status {proc.returncode}; see {log}")
            if now > deadline:
                sys.exit(f"bench: stelvar stored no more than up to offset {db.position()} of "
                         f"{end} in {now - start:.0f} s; see {log}")
            pos = db.position() or first
            done = pos - first
            if done > 0 and "first_row_s" not in result:
                result["first_row_s"] = now - start
                first_done = done
            while pending and done >= pending[0]:
                st = proc_status(proc.pid)
                rss[str(pending.pop(0))] = st["VmRSS"] if st else None
            if pos >= end:
                # A batch may reach past the end into the next backlog: its records were stored
                # in the same time and count too.
                result["records"] = done
                result["seconds"] = now - start
                result["cpu_s"] = proc_cpu_seconds(proc.pid)
                st = proc_status(proc.pid)
                result["hwm_kib"] = st["VmHWM"]
                result["rss_end_kib"] = st["VmRSS"]
                break
            if marks and now >= next_sample:
                st = proc_status(proc.pid)
                if st:
                    result.setdefault("rss_samples", []).append(
                        [round(now - start, 2), done, st["VmRSS"]])
                next_sample += 0.1
            time.sleep(0.01)
    finally:
        stop(proc)
    # The ingest rate from the first stored batch on, without the start-up; and the whole run's.
    result["records_per_s"] = ((result["records"] - first_done) /
                               max(result["seconds"] - result["first_row_s"], 1e-3))
    result["records_per_s_with_start"] = result["records"] / result["seconds"]
    result["cpu_us_per_record"] = result["cpu_s"] / result["records"] * 1e6
    if marks:
        result["rss_kib_at"] = rss
    return result


def run_profile(args, db, first, seconds, path, log):
    """A CPU profile of `seconds` from stelvar's profiling endpoint, taken once stelvar has
    stored its first record of a backlog that starts at `first`; then stelvar is stopped.
    Returns how many records it stored meanwhile (fewer than it could if the backlog ran out)."""
    db.set_position(first)
    proc = start_stelvar(args, log)
    try:
        deadline = time.monotonic() + 60
        while (db.position() or first) == first:
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"bench: stelvar stored nothing for the profile; see {log}")
            time.sleep(0.01)
        before = db.position()
        url = f"http://{args.profiling_addr}/debug/pprof/profile?seconds={seconds}"
        with urllib.request.urlopen(url, timeout=seconds + 60) as r, open(path, "wb") as f:
            f.write(r.read())
        stored = db.position() - before
    finally:
        stop(proc)
    return {"seconds": seconds, "records_during": stored,
            "records_per_s_during": stored / seconds}


def run_peer(args, first, n):
    cmd = [sys.executable, args.peer, "--brokers", args.brokers, "--topic", TOPIC,
           "--start", str(first), "--end", str(first + n), "--statements", args.statements]
    start = time.monotonic()
    subprocess.run(cmd, check=True, timeout=args.timeout)
    seconds = time.monotonic() - start
    return {"records": n, "seconds": seconds, "records_per_s": n / seconds}


def run_raw(args, loop, workload, n):
    out = subprocess.run([args.ingest_bench, loop, workload, str(n)], check=True,
                         capture_output=True, text=True, timeout=args.timeout).stdout
    r = json.loads(out)
    return {"records": n, "rows": r["rows"], "seconds": r["seconds"],
            "records_per_s": r["records_per_s"]}


def check_rows(db, expected, r):
    """Every contender must have stored every row: the raw loops tell how many there are, and
    stelvar may have stored a few more of the next backlog before it was stopped."""
    got = db.rows()
    key = (r["workload"], r["flush"], r["n"])
    if "rows" in r:
        expected[key] = r["rows"]
    want = expected.get(key)
    if want is not None and (got < want or (got > want and r["method"] != "stelvar")):
        sys.exit(f"bench: {r['method']} left {got} rows of {r['workload']} in the tables, "
                 f"not {want}")


def machine(db):
    info = {"cores": os.cpu_count(), "kernel": platform.release(),
            "python": platform.python_version(),
            "mariadb": db.query("SELECT VERSION()")[0][0],
            "date": datetime.date.today().isoformat()}
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo", encoding="ascii") as f:
            info["memory_gib"] = round(int(f.readline().split()[1]) / 2**20, 1)
        with open("/etc/debian_version", encoding="ascii") as f:
            info["debian"] = f.read().strip()
    except OSError:
        pass
    return info


def summarize(results):
    """Median, min and max records/s per (flush, workload, method), and the ratios."""
    groups = {}
    for r in results:
        groups.setdefault((r["flush"], r["workload"], r["method"]), []).append(r)
    summary = []
    for (flush, workload, method), rs in sorted(groups.items()):
        speeds = [r["records_per_s"] for r in rs]
        s = {"flush": flush, "workload": workload, "method": method, "rounds": len(rs),
             "median": statistics.median(speeds), "min": min(speeds), "max": max(speeds)}
        if method == "stelvar":
            s["with_start_median"] = statistics.median(r["records_per_s_with_start"] for r in rs)
            s["first_row_s_median"] = statistics.median(r["first_row_s"] for r in rs)
            s["cpu_us_per_record_median"] = statistics.median(r["cpu_us_per_record"] for r in rs)
        cores = [r["cpu_cores"] for r in rs if "cpu_cores" in r]
        if cores:
            s["cpu_cores_median"] = {k: statistics.median(c[k] for c in cores if k in c)
                                     for k in cores[0]}
        summary.append(s)
    med = {(s["flush"], s["workload"], s["method"]): s["median"] for s in summary}
    ratios = []
    for flush in sorted({s["flush"] for s in summary}):
        for w in WORKLOADS:
            c = med.get((flush, w, "stelvar"))
            if not c:
                continue
            ratios.append({"flush": flush, "workload": w,
                           "stelvar_single": c / med[(flush, w, "single")],
                           "stelvar_bulk": c / med[(flush, w, "bulk")],
                           "stelvar_peer": c / med[(flush, w, "peer")],
                           "goal_met": c >= GOAL_BULK_RATIO * med[(flush, w, "bulk")]})
    return summary, ratios


NAMES = {"single": "(a) raw single-row", "bulk": "(b) raw bulk (500)",
         "stelvar": "(c) stelvar", "peer": "(d) Python peer"}


def markdown(data):
    lines = []
    add = lines.append
    m, st = data["machine"], data["settings"]
    add(f"Measured {m['date']} on {m.get('cpu', '?')}, {m['cores']} cores, "
        f"{m.get('memory_gib', '?')} GiB, Debian {m.get('debian', '?')}, MariaDB {m['mariadb']}; "
        f"{st['rounds']} round(s); records per measurement of (a) and (d): "
        f"{st['records']['1']:,} at flush 1, {st['records']['2']:,} at flush 2, and "
        f"{st.get('bulk_factor', 1)} times as many for (b) and (c); load average {data['load_before']} before, "
        f"{data['load_after']} after.")
    add("")
    add("Records/s, median (min–max) over the rounds; for (c) from the first stored batch to "
        "the end of the backlog (the start-up is in the first-row time below):")
    add("")
    add("| flush | workload | " + " | ".join(NAMES[x] for x in METHODS) + " |")
    add("|---|---|" + "---|" * len(METHODS))
    by = {(s["flush"], s["workload"], s["method"]): s for s in data["summary"]}
    for flush in sorted({s["flush"] for s in data["summary"]}):
        for w in WORKLOADS:
            cells = []
            for x in METHODS:
                s = by.get((flush, w, x))
                cells.append(f"{s['median']:,.0f} ({s['min']:,.0f}–{s['max']:,.0f})"
                             if s else "–")
            add(f"| {flush} | {w} | " + " | ".join(cells) + " |")
    add("")
    add(f"Ratios of the medians (goal: (c) ≥ {GOAL_BULK_RATIO} × (b)):")
    add("")
    add("| flush | workload | (c)/(a) | (c)/(b) | (c)/(d) | goal met |")
    add("|---|---|---|---|---|---|")
    for r in data["ratios"]:
        add(f"| {r['flush']} | {r['workload']} | {r['stelvar_single']:.2f} | "
            f"{r['stelvar_bulk']:.2f} | {r['stelvar_peer']:.2f} | "
            f"{'yes' if r['goal_met'] else 'no'} |")
    add("")
    add(f"stelvar, median over the rounds (time to first row from exec, goal ≤ "
        f"{GOAL_FIRST_ROW_S} s; CPU = utime + stime of the process over the run, divided by the "
        "records):")
    add("")
    add("| flush | workload | first row | records/s with the start-up | CPU per record |")
    add("|---|---|---|---|---|")
    for s in data["summary"]:
        if s["method"] == "stelvar":
            add(f"| {s['flush']} | {s['workload']} | {s['first_row_s_median'] * 1000:.0f} ms | "
                f"{s['with_start_median']:,.0f} | {s['cpu_us_per_record_median']:.1f} µs |")
    cpu_rows = [s for s in data["summary"]
                if s["method"] in ("bulk", "stelvar") and "cpu_cores_median" in s]
    if cpu_rows:
        add("")
        add("CPU in use while (b) and (c) ran, in cores of the machine's "
            f"{data['machine']['cores']}, median over the rounds (the machine from /proc/stat; each process by its utime + "
            "stime; for (c) from exec to the end of the backlog):")
        add("")
        add("| flush | workload | contender | machine | MariaDB | Kafka broker | stelvar |")
        add("|---|---|---|---|---|---|---|")
        for s in cpu_rows:
            c = s["cpu_cores_median"]
            cell = lambda k: f"{c[k]:.2f}" if k in c else "–"  # noqa: E731
            add(f"| {s['flush']} | {s['workload']} | {NAMES[s['method']]} | {cell('machine')} | "
                f"{cell('mariadb')} | {cell('broker')} | {cell('stelvar')} |")
    mem = data["memory"]
    marks = mem["rss_kib_at"]
    first_mark, last_mark = sorted(marks, key=int)
    add("")
    add(f"Memory over a backlog of {mem['records']:,} mix records (flush "
        f"{mem['flush']}, {mem['records_per_s']:,.0f} records/s): VmHWM "
        f"**{mem['hwm_kib'] / 1024:.1f} MiB**; VmRSS after the first {int(first_mark):,} records "
        f"{kib(marks[first_mark])}, after {int(last_mark):,} records {kib(marks[last_mark])}, "
        f"at the end {mem['rss_end_kib'] / 1024:.1f} MiB (goal: ≤ "
        f"{GOAL_HWM_BYTES / 1e6:.0f} MB and flat). CPU per "
        f"record over that run {mem['cpu_us_per_record']:.1f} µs.")
    add("")
    prof = data["profile"]
    add(f"CPU profile: {prof['seconds']} s from the profiling endpoint in a run of its own over "
        f"the same backlog ({prof['records_during']:,} records stored meanwhile, "
        f"{prof['records_per_s_during']:,.0f} records/s), `google-pprof --text`, top entries:")
    add("")
    add("```")
    lines.extend(data["profile"]["top"])
    add("```")
    return "\n".join(lines) + "\n"


def kib(v):
    return f"{v / 1024:.1f} MiB" if v else "?"


def pprof_top(args, path, count=20):
    out = subprocess.run(["google-pprof", "--text", args.stelvar, path], capture_output=True,
                         text=True, timeout=300)
    if out.returncode != 0:
        return [f"google-pprof failed: {out.stderr.strip()[-300:]}"]
    lines = out.stdout.splitlines()
    head = [i for i, line in enumerate(lines) if line.strip().startswith("flat")]
    start = head[0] if head else 0
    return [line for line in lines[:start] if line.startswith("Total")] + \
        lines[start:start + count + 1]


def main():
    p = argparse.ArgumentParser(description="the ingest benchmark's measurements")
    p.add_argument("--ingest-bench", required=True)
    p.add_argument("--stelvar", required=True)
    p.add_argument("--etc-opt", required=True, help="the folder that stands in for /etc/opt")
    p.add_argument("--peer", required=True)
    p.add_argument("--work", required=True, help="a folder for logs and temporary files")
    p.add_argument("--out-json", required=True)
    p.add_argument("--out-md", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--records-flush1", type=int, default=5000)
    p.add_argument("--records-flush2", type=int, default=20000)
    p.add_argument("--bulk-factor", type=int, default=5,
                   help="the bulk loop and stelvar measure over this many times the records")
    p.add_argument("--memory-records", type=int, default=1000000)
    p.add_argument("--memory-mark", type=int, default=100000)
    p.add_argument("--profile-seconds", type=int, default=30)
    p.add_argument("--timeout", type=float, default=1800)
    p.add_argument("--db-pidfile", help="the database server's pid file, for its CPU")
    p.add_argument("--broker-pidfile", help="the Kafka broker's pid file, for its CPU")
    args = p.parse_args()
    args.brokers = os.environ["STELVAR_TEST_KAFKA_PLAIN"]
    args.profiling_addr = os.environ["STELVAR_PROFILING_ADDR"]
    records = {1: args.records_flush1, 2: args.records_flush2}

    subprocess.run([args.ingest_bench, "schema"], check=True)
    args.statements = os.path.join(args.work, "statements.json")
    with open(args.statements, "w", encoding="utf-8") as f:
        f.write(subprocess.run([args.ingest_bench, "statements"], check=True,
                               capture_output=True, text=True).stdout)
    db = Database()
    pids = {}
    for name, path in (("mariadb", args.db_pidfile), ("broker", args.broker_pidfile)):
        if path:
            with open(path, encoding="ascii") as f:
                pids[name] = int(f.read().strip())
    meter = CpuMeter(pids)
    load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())

    backlog = max(records.values()) * args.bulk_factor
    firsts = {}
    for w in WORKLOADS:
        firsts[w] = produce(args, w, backlog)
        say(f"backlog of {backlog} {w} records at offset {firsts[w]}")
    mem_first = produce(args, "mix", args.memory_records)
    say(f"backlog of {args.memory_records} mix records at offset {mem_first} (memory run)")

    results, expected = [], {}
    for flush in (1, 2):
        db.query(f"SET GLOBAL innodb_flush_log_at_trx_commit = {flush}")
        small = records[flush]
        for rnd in range(args.rounds):
            for w in WORKLOADS:
                order = METHODS[rnd % 4:] + METHODS[:rnd % 4]
                for method in order:
                    n = small * (args.bulk_factor if method in ("bulk", "stelvar") else 1)
                    db.empty()
                    meter.start()
                    if method == "stelvar":
                        r = run_stelvar(args, db, firsts[w], n,
                                        os.path.join(args.work, "stelvar.log"))
                    elif method == "peer":
                        r = run_peer(args, firsts[w], n)
                    else:
                        r = run_raw(args, method, w, n)
                    r["cpu_cores"] = meter.stop()
                    if method == "stelvar":
                        r["cpu_cores"]["stelvar"] = r["cpu_s"] / r["seconds"]
                    r.update(flush=flush, round=rnd + 1, workload=w, method=method, n=n)
                    check_rows(db, expected, r)
                    results.append(r)
                    say(f"flush {flush} round {rnd + 1} {w:5} {method:7} "
                        f"{r['records_per_s']:9.0f} records/s")

    # The profile in a run of its own: the profiler's buffers would count in the memory run.
    db.query("SET GLOBAL innodb_flush_log_at_trx_commit = 2")
    say(f"profile: {args.profile_seconds} s of a run over the memory run's backlog")
    db.empty()
    profile_path = os.path.join(args.work, "stelvar.prof")
    profile = run_profile(args, db, mem_first, args.profile_seconds, profile_path,
                          os.path.join(args.work, "stelvar-profile.log"))
    profile["top"] = pprof_top(args, profile_path)

    say(f"memory run: {args.memory_records} mix records")
    db.empty()
    mark = min(args.memory_mark, args.memory_records // 10)
    mem = run_stelvar(args, db, mem_first, args.memory_records,
                      os.path.join(args.work, "stelvar-memory.log"),
                      marks=(mark, args.memory_records - mark))
    mem.update(flush=2, workload="mix")
    say(f"memory run: VmHWM {mem['hwm_kib']} KiB, {mem['records_per_s']:.0f} records/s")

    summary, ratios = summarize(results)
    data = {"machine": machine(db),
            "settings": {"rounds": args.rounds,
                         "records": {str(k): v for k, v in records.items()},
                         "memory_records": args.memory_records, "batch": 500,
                         "bulk_factor": args.bulk_factor,
                         "kafka": "plaintext listener on loopback", "database": "no TLS",
                         "stelvar_loglevel": "error",
                         "mix": "per 300 records: 200 chunk, 50 file (4 chunk references), "
                                "49 metadata, 1 job"},
            "load_before": load_before,
            "load_after": " ".join(f"{x:.1f}" for x in os.getloadavg()),
            "results": results, "summary": summary, "ratios": ratios, "memory": mem,
            "profile": profile}
    with open(args.out_json, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    with open(args.out_md, "w", encoding="utf-8") as f:
        f.write(markdown(data))


if __name__ == "__main__":
    main()
