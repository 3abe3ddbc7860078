"""json-server-adapter under load on loopback, against its ceiling.

Throughput (default): wrk calls "serverVersion" with the token on keep-alive connections (1, 16
and 64) against json-server-adapter (log target None) and against server_bench_ceiling, a minimal
Boost.Beast thread-per-connection server that answers the same bytes without doing any work. The
two sides alternate within every round (five rounds of 5 s by default), so drift on a shared
machine falls on both. The server side and wrk run on separate CPUs (taskset). Prints one table:
median requests per second of each side, ours/ceiling, p99 latency of each, errors. With
--benchmark_out=FILE (as scripts/bench runs it) it also writes every round as Google Benchmark
JSON (see bench/CMakeLists.txt): for each connection count the rows "throughput" (requests per
second), "p99 latency" (wrk's, as wall time) and "server CPU per request", sides "ours" and
"ceiling"; a run with an error or a non-200 answer fails its sample. The other --benchmark_
flags are ignored. With --profile, one more 16-connection run of ours is sampled with perf, and
the share of the logger's code is reported.

Soak (--soak SECONDS): 64 connections of mixed calls ("serverVersion", "version",
"create_session" and then "close_session" of the session it created), polls and
"testMessageToSend" events; the resident memory, threads and descriptors of the server are
sampled every 10 seconds. Engine operations are left out unless --with-engine is given, since
the engine stand-in keeps its whole call log in memory.

Exit status 1 when a side had errors or answered wrongly.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ENDPOINT = "/ja/0.1/callFunction"

# Prints wrk's figures as one JSON line after "RESULT ".
LUA_DONE = r"""
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT {\"requests\": %d, \"seconds\": %f, \"errors\": %d, " ..
    "\"p50_us\": %d, \"p99_us\": %d}\n", summary.requests, summary.duration / 1e6,
    e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
"""


def lua_fixed(body):
    """One request, always the same."""
    return 'wrk.method = "POST"\nwrk.body = [[%s]]\n' % body + LUA_DONE


def lua_mixed(bodies, close_after):
    """The bodies in turn, each connection from its own start. `close_after` is a body with the
    text SESSION where a session id goes: every answer with the JSON-RPC id 7 and a text as its
    "return" is taken for a new session id that the thread's next request closes, as a client
    does."""
    before, after = close_after.split("SESSION")
    return ("local bodies = {%s}\nlocal i = 0\n" % ", ".join("[[%s]]" % b for b in bodies) +
            "local created = {}\nlocal before, after = [[%s]], [[%s]]\n" % (before, after) +
            "function request()\n"
            "  local id = table.remove(created)\n"
            "  if id then\n"
            '    return wrk.format("POST", nil, nil, before .. id .. after)\n'
            "  end\n"
            "  i = i + 1\n"
            '  return wrk.format("POST", nil, nil, bodies[(i % #bodies) + 1])\n'
            "end\n"
            "function response(status, headers, body)\n"
            '  if string.find(body, \'"id":7,\', 1, true) then\n'
            '    local id = string.match(body, \'"return":"([^"]+)"\')\n'
            "    if id then table.insert(created, id) end\n"
            "  end\n"
            "end\n") + LUA_DONE


def cpu_count(cpu_list):
    """The number of CPUs in a taskset list such as "4-7" or "0,2,4"."""
    count = 0
    for part in cpu_list.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def default_cpu_lists():
    """Half of the CPUs this process may use for the servers, the other half for wrk."""
    cpus = sorted(os.sched_getaffinity(0))
    half = max(1, len(cpus) // 2)
    client = cpus[half:] or cpus
    return ",".join(map(str, cpus[:half])), ",".join(map(str, client))


class Ours:
    """json-server-adapter in the foreground with its own per-user directory."""

    def __init__(self, program, cpus, workdir, logfile=None):
        self.home = os.path.join(workdir, "home")
        # The server's own work: with --with-engine, the engine stand-in echoes.
        env = dict(os.environ, TAVO_HOME=self.home, TAVO_ENGINE_OPENPGP="0")
        args = ["taskset", "-c", cpus, program, "-s", "0", "-e", "0", "-D", "--no-html"]
        if logfile:
            args += ["-l", logfile]
        self.proc = subprocess.Popen(args, env=env, cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(os.path.join(self.home, "json-token")) as f:
                    data = json.load(f)
                break
            except (OSError, ValueError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("json-server-adapter did not start")
                time.sleep(0.05)
        self.port, self.token = data["port"], data["security_token"]
        self.pid = self.proc.pid

    def body(self, method, *params):
        return json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params),
                           "security_token": self.token})

    def call(self, method, *params):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, ENDPOINT),
                                     data=self.body(method, *params).encode())
        with urllib.request.urlopen(req, timeout=30) as res:
            return res.read()

    def stop(self):
        try:
            self.call("shutdown")
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Ceiling:
    def __init__(self, program, cpus, body_file):
        self.proc = subprocess.Popen(["taskset", "-c", cpus, program, body_file],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.split()[1])
        self.pid = self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, script, connections, seconds, cpus, threads, pid=None):
    """wrk's result; with `pid`, also the CPU time that process used per request."""
    threads = max(1, min(threads, connections))
    cpu_before = cpu_seconds(pid) if pid else 0
    out = subprocess.run(["taskset", "-c", cpus, "wrk", "-t", str(threads), "-c", str(connections),
                          "-d", "%ds" % seconds, "--latency", "-s", script,
                          "http://127.0.0.1:%d%s" % (port, ENDPOINT)],
                         capture_output=True, check=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[7:])
            result["rps"] = result["requests"] / result["seconds"]
            if pid:
                result["cpu_us"] = (cpu_seconds(pid) - cpu_before) * 1e6 / max(1, result["requests"])
            return result
    raise RuntimeError("wrk printed no result:\n" + out)


def answers_version(raw):
    answer = json.loads(raw)
    return answer.get("result", {}).get("return", {}).get("api_version") == "3.22.5"


def throughput(args, ours, ceiling, workdir, client_cpus, client_threads):
    script = os.path.join(workdir, "fixed.lua")
    with open(script, "w") as f:
        f.write(lua_fixed(ours.body("serverVersion")))
    samples = {(side, c): [] for side in ("ours", "ceiling") for c in args.connections}
    servers = {"ours": ours, "ceiling": ceiling}
    for c in args.connections:  # warm-up: threads, caches, the engine's first session
        for side in servers.values():
            wrk(side.port, script, c, 1, client_cpus, client_threads)
    for r in range(args.rounds):
        for c in args.connections:
            order = ["ours", "ceiling"] if (r + c) % 2 == 0 else ["ceiling", "ours"]
            for side in order:
                result = wrk(servers[side].port, script, c, args.duration, client_cpus, client_threads,
                             servers[side].pid)
                samples[(side, c)].append(result)
                print("round %d, %2d connections, %-7s: %9.0f req/s, p99 %5d us, %.1f CPU us/req, "
                      "%d errors" % (r + 1, c, side, result["rps"], result["p99_us"], result["cpu_us"],
                                     result["errors"]), file=sys.stderr)
    ok = answers_version(ours.call("serverVersion"))
    if args.benchmark_out:
        write_samples(args.benchmark_out, samples, args.connections, ok)
    rows = []
    for c in args.connections:
        o, k = samples[("ours", c)], samples[("ceiling", c)]
        o_rps = statistics.median(s["rps"] for s in o)
        k_rps = statistics.median(s["rps"] for s in k)
        rows.append((c, o_rps, min(s["rps"] for s in o), max(s["rps"] for s in o), k_rps,
                     o_rps / k_rps, statistics.median(s["p99_us"] for s in o),
                     statistics.median(s["p99_us"] for s in k),
                     statistics.median(s["cpu_us"] for s in o), statistics.median(s["cpu_us"] for s in k),
                     sum(s["errors"] for s in o + k)))
    print("| connections | ours req/s (min-max) | ceiling req/s | ours/ceiling | p99 ours | p99 ceiling "
          "| server CPU per request: ours / ceiling | errors |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for c, o_rps, o_min, o_max, k_rps, ratio, o_p99, k_p99, o_cpu, k_cpu, errors in rows:
        print("| %d | %.0f (%.0f-%.0f) | %.0f | %.2f | %d µs | %d µs | %.1f µs / %.1f µs | %d |"
              % (c, o_rps, o_min, o_max, k_rps, ratio, o_p99, k_p99, o_cpu, k_cpu, errors))
    return ok and all(row[-1] == 0 for row in rows)


def connections_text(c):
    return "%d connection%s" % (c, "" if c == 1 else "s")


def write_samples(path, samples, connections, answered_right):
    """Every round as a sample in Google Benchmark's JSON, as summarise.py reads it."""
    rows = [("throughput", lambda s: {"items_per_second": s["rps"], "real_time": 1e6 / s["rps"],
                                      "cpu_time": 1e6 / s["rps"]}),
            ("p99 latency", lambda s: {"real_time": s["p99_us"], "cpu_time": s["p99_us"]}),
            ("server CPU per request", lambda s: {"real_time": s["cpu_us"], "cpu_time": s["cpu_us"]})]
    benchmarks = []
    for family, ((row, figures), c) in enumerate((r, c) for r in rows for c in connections):
        for side in ("ours", "ceiling"):
            # "/real_time", as Google Benchmark marks UseRealTime: the latency is wall time.
            name = "%s/%s/%s%s" % (side, row, connections_text(c),
                                   "/real_time" if row == "p99 latency" else "")
            for index, result in enumerate(samples[(side, c)]):
                sample = {"name": name, "run_name": name, "run_type": "iteration",
                          "family_index": family, "per_family_instance_index": 0,
                          "repetitions": len(samples[(side, c)]), "repetition_index": index,
                          "threads": 1, "iterations": result["requests"], "time_unit": "us"}
                if result["errors"] or not result["requests"]:
                    sample.update(error_occurred=True,
                                  error_message="%d errors in %d requests"
                                  % (result["errors"], result["requests"]))
                elif side == "ours" and not answered_right:
                    sample.update(error_occurred=True,
                                  error_message="wrong answer to serverVersion after the run")
                else:
                    sample.update(figures(result))
                benchmarks.append(sample)
    report = {"context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
                          "host_name": os.uname().nodename, "executable": sys.argv[0],
                          "num_cpus": os.cpu_count(),
                          "note": "wrk rounds; p99 latency from wrk, server CPU from /proc"},
              "benchmarks": benchmarks}
    with open(path, "w") as f:
        json.dump(report, f, indent=2)


def profile_logger(ours, workdir, client_cpus, client_threads, seconds):
    """Share of perf samples in the logger's code during a 16-connection run."""
    script = os.path.join(workdir, "fixed.lua")
    data = os.path.join(workdir, "perf.data")
    perf = subprocess.Popen(["perf", "record", "-q", "-F", "2999", "-p", str(ours.pid), "-o", data,
                             "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wrk(ours.port, script, 16, seconds, client_cpus, client_threads)
    perf.wait()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "symbol",
                             "--percent-limit", "0"], capture_output=True, text=True).stdout
    lines = [line.strip() for line in report.splitlines()
             if line.split() and line.split()[0].endswith("%") and "Logger" in line]
    share = sum(float(line.split()[0][:-1]) for line in lines)
    print()
    print("Logger code (target None) in perf samples of ours at 16 connections: %.2f %%" % share)
    for line in lines[:5]:
        print("    " + line[:100])


def soak(args, ours, workdir, client_cpus, client_threads):
    sessions = [json.loads(ours.call("create_session"))["result"]["return"] for _ in range(4)]
    message = {"dir": 1, "shortmsg": "soak", "longmsg": "x" * 200,
               "from": {"address": "alice@example.org"}, "to": [{"address": "bob@example.org"}]}
    # Each session created is closed by a later request, so the server holds few at a time.
    creating = json.loads(ours.body("create_session"))
    creating["id"] = 7
    bodies = [ours.body("serverVersion"), ours.body("version"), json.dumps(creating),
              ours.body("testMessageToSend", message)]
    bodies += [ours.body("pollForEvents", sid, 0) for sid in sessions]
    bodies.append(ours.body("close_session", sessions[0]))
    if args.with_engine:
        # The engine stand-in keeps a line per call in memory, about 32 bytes for this one.
        bodies.append(ours.body("myself", {"address": "soak@example.org"}))
    script = os.path.join(workdir, "mixed.lua")
    with open(script, "w") as f:
        f.write(lua_mixed(bodies, ours.body("close_session", "SESSION")))
    runner = subprocess.Popen(["taskset", "-c", client_cpus, "wrk", "-t", str(client_threads),
                               "-c", "64", "-d", "%ds" % args.soak, "--latency", "-s", script,
                               "http://127.0.0.1:%d%s" % (ours.port, ENDPOINT)],
                              stdout=subprocess.PIPE, text=True)
    print("| second | resident MiB | threads | descriptors |")
    print("|---:|---:|---:|---:|")
    samples = []
    started = time.monotonic()
    while runner.poll() is None:
        time.sleep(10)
        if runner.poll() is not None:
            break
        status = open("/proc/%d/status" % ours.pid).read()
        rss = int(next(l for l in status.splitlines() if l.startswith("VmRSS:")).split()[1]) / 1024
        threads = int(next(l for l in status.splitlines() if l.startswith("Threads:")).split()[1])
        fds = len(os.listdir("/proc/%d/fd" % ours.pid))
        samples.append((time.monotonic() - started, rss, threads, fds))
        print("| %.0f | %.1f | %d | %d |" % samples[-1], flush=True)
    out = runner.stdout.read()
    result = json.loads(next(l for l in out.splitlines() if l.startswith("RESULT "))[7:])
    print()
    print("%d requests in %.0f s (%.0f/s), %d errors, p99 %d µs"
          % (result["requests"], result["seconds"], result["requests"] / result["seconds"],
             result["errors"], result["p99_us"]))
    after_minute = [s for s in samples if s[0] >= 60]
    if after_minute:
        print("after the first minute: resident %.1f-%.1f MiB, threads %d-%d, descriptors %d-%d"
              % (min(s[1] for s in after_minute), max(s[1] for s in after_minute),
                 min(s[2] for s in after_minute), max(s[2] for s in after_minute),
                 min(s[3] for s in after_minute), max(s[3] for s in after_minute)))
    return result["errors"] == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="json-server-adapter")
    parser.add_argument("--ceiling", required=True, help="server_bench_ceiling")
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=lambda s: [int(c) for c in s.split(",")],
                        default=[1, 16, 64])
    parser.add_argument("--server-cpus", help="taskset list for the servers (default: first half)")
    parser.add_argument("--client-cpus", help="taskset list for wrk (default: second half)")
    parser.add_argument("--profile", action="store_true", help="perf share of the logger")
    parser.add_argument("--soak", type=int, default=0, metavar="SECONDS", help="soak instead")
    parser.add_argument("--with-engine", action="store_true",
                        help="soak with an engine operation too (the engine stand-in's call log "
                             "then grows by about 32 bytes per call)")
    # scripts/bench hands every program the flags of Google Benchmark; only the output applies.
    parser.add_argument("--benchmark_out", metavar="FILE",
                        help="also write the rounds as Google Benchmark JSON to FILE")
    args, unknown = parser.parse_known_args()
    if any(not u.startswith("--benchmark_") for u in unknown):
        parser.error("unknown arguments: %s" % unknown)

    if shutil.which("wrk") is None:
        sys.exit("server_bench needs wrk (apt-get install wrk)")
    server_cpus, client_cpus = default_cpu_lists()
    server_cpus = args.server_cpus or server_cpus
    client_cpus = args.client_cpus or client_cpus
    client_threads = cpu_count(client_cpus)
    print("servers on CPUs %s, wrk on CPUs %s (%d threads); load average %s"
          % (server_cpus, client_cpus, client_threads, open("/proc/loadavg").read().split()[0]))
    print()

    workdir = tempfile.mkdtemp(prefix="server-bench-")
    ours = ceiling = None
    try:
        ours = Ours(args.server, server_cpus, workdir)
        if args.soak:
            ok = soak(args, ours, workdir, client_cpus, client_threads)
        else:
            body_file = os.path.join(workdir, "answer")
            answer = ours.call("serverVersion")
            assert answers_version(answer), answer
            with open(body_file, "wb") as f:
                f.write(answer)
            ceiling = Ceiling(args.ceiling, server_cpus, body_file)
            ok = throughput(args, ours, ceiling, workdir, client_cpus, client_threads)
            if args.profile:
                profile_logger(ours, workdir, client_cpus, client_threads, args.duration)
    finally:
        if ours:
            ours.stop()
        if ceiling:
            ceiling.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
