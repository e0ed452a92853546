#!/usr/bin/python3
"""What scripts/run-lab.sh needs beyond lavacli: reading the lab's files (lab/site.yaml and
the device dictionaries), registering them through lavacli, and the acceptance table.
URI is the lavacli URI (http://USER:TOKEN@HOST:PORT/RPC2).

  lab.py get KEY                              a value of lab/site.yaml (image_port, workers)
  lab.py URI register WORKER_DIR              device types, health checks, tags, workers
                                              (tokens written with mode 0600), devices
  lab.py URI online NAME... [--timeout S]     wait until the workers are online
  lab.py URI run --out DIR JOB.yaml...        submit, wait, table, LAVA's JUnit of each
                                              job; status 1 when a job is not Complete or
                                              a case failed
  lab.py URI must-fail --out DIR JOB.yaml=TEXT...
                                              submit, wait: each job must end Incomplete
                                              with TEXT in its error
  lab.py URI health [--timeout S]             wait until no health check is due or running,
                                              then each device's health and last check
  lab.py URI models TYPE                      the models of the Good devices of a type
  lab.py URI wait-log JOB TEXT [--timeout S]  wait until the job's log holds TEXT
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import jinja2
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
LAB = os.path.join(TOP, "lab")


def site():
    with open(os.path.join(LAB, "site.yaml"), encoding="utf-8") as f:
        return yaml.safe_load(f)


def board_cmdline():
    """The virtual board's kernel command line, shared with run-board.sh and the board suite."""
    with open(os.path.join(TOP, "sim", "board", "cmdline"), encoding="ascii") as f:
        return f.read().strip()


def device_type_text(name):
    """A device type's template as the server gets it: the board's command line set first."""
    with open(os.path.join(LAB, "device-types", name + ".jinja2"), encoding="utf-8") as f:
        text = f.read()
    return "{%% set qn_board_cmdline = %s %%}\n%s" % (json.dumps(board_cmdline()), text)


def dictionary(name):
    """(device type, board model) as the device dictionary lab/devices/NAME.jinja2 states
    them: the template it extends and its qn_model."""
    with open(os.path.join(LAB, "devices", name + ".jinja2"), encoding="utf-8") as f:
        tree = jinja2.Environment().parse(f.read())
    ext = tree.find(jinja2.nodes.Extends)
    model = None
    for node in tree.find_all(jinja2.nodes.Assign):
        if isinstance(node.target, jinja2.nodes.Name) and node.target.name == "qn_model":
            model = node.node.as_const()
    if ext is None or model is None:
        raise SystemExit("lab.py: %s.jinja2 must extend a device type and set qn_model" % name)
    return ext.template.as_const().rsplit(".jinja2", 1)[0], model


def devices():
    """name -> (worker, device type, model, tag) of every device of lab/site.yaml."""
    out = {}
    for worker, w in site()["workers"].items():
        for dev in w["devices"]:
            dtype, model = dictionary(dev)
            out[dev] = (worker, dtype, model, model.lower())
    return out


class Lava:
    """lavacli against one server."""

    def __init__(self, uri):
        self.uri = uri

    def __call__(self, *args, check=True):
        r = subprocess.run(["lavacli", "--uri", self.uri, *args], capture_output=True, text=True)
        if check and r.returncode:
            raise SystemExit("lavacli %s: %s" % (" ".join(args), (r.stderr or r.stdout).strip()))
        return r.stdout

    def yaml(self, *args):
        return yaml.safe_load(self(*args, "--yaml"))

    def set_file(self, text, *args):
        """lavacli ... FILE with text in a file of its own (removed after)."""
        with tempfile.NamedTemporaryFile("w", suffix=".yaml", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            self(*args, f.name)

    def junit(self, job):
        """LAVA's own JUnit view of a job's results (the REST API; lavacli has none)."""
        u = urllib.parse.urlsplit(self.uri)
        token = urllib.parse.unquote(u.password or "")
        url = "%s://%s:%s/api/v0.2/jobs/%s/junit/" % (u.scheme, u.hostname, u.port, job)
        req = urllib.request.Request(url, headers={"Authorization": "Token " + token})
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.read()


def health_check(dtype):
    path = os.path.join(TOP, "build-lab", "jobs", "health-%s.yaml" % dtype)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return f.read()
    return None


def register(lava, worker_dir):
    lab = site()
    known = {d["name"] for d in lava.yaml("device-types", "list", "--all")}
    for dt in lab["device_types"]:
        if dt not in known:
            lava("device-types", "add", dt, "--health-frequency", "24", "--health-denominator", "hours")
        lava.set_file(device_type_text(dt), "device-types", "template", "set", dt)
        hc = health_check(dt)
        if hc is not None:
            lava.set_file(hc, "device-types", "health-check", "set", dt)
    devs = devices()
    tags = {t["name"] for t in lava.yaml("tags", "list")}
    for _, _, model, tag in devs.values():
        if tag not in tags:
            lava("tags", "add", tag, "--description", "board model %s" % model)
            tags.add(tag)
    workers = set(lava.yaml("workers", "list"))
    umask = os.umask(0o077)
    try:
        for name, w in lab["workers"].items():
            if name not in workers:
                lava("workers", "add", name, "--description", "bench PC %s" % name)
            lava("workers", "update", name, "--job-limit", str(w.get("job_limit", 0)))
            lava("workers", "config", "set", name, os.path.join(LAB, "worker", "dispatcher.yaml"))
            token = lava.yaml("workers", "show", name)["token"]
            os.makedirs(os.path.join(worker_dir, name), exist_ok=True)
            path = os.path.join(worker_dir, name, "token")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.fchmod(fd, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(token)
    finally:
        os.umask(umask)
    have = {d["hostname"] for d in lava.yaml("devices", "list", "--all")}
    for dev, (worker, dtype, model, tag) in devs.items():
        if dev not in have:  # a new board is Unknown: its health check runs first
            lava("devices", "add", dev, "--type", dtype, "--worker", worker, "--health", "UNKNOWN")
        shown = lava.yaml("devices", "show", dev)
        if shown["worker"] != worker:
            lava("devices", "update", dev, "--worker", worker)
        lava("devices", "dict", "set", dev, os.path.join(LAB, "devices", dev + ".jinja2"))
        for t in set(shown["tags"]) - {tag}:
            lava("devices", "tags", "delete", dev, t)
        if tag not in shown["tags"]:
            lava("devices", "tags", "add", dev, tag)
        print("  %-14s %-10s on %s, model %s (tag %s), %s" % (dev, dtype, worker, model, tag, shown["health"]))
    return 0


def online(lava, names, timeout):
    end = time.monotonic() + timeout
    while True:
        states = {n: lava.yaml("workers", "show", n)["state"] for n in names}
        if all(s == "Online" for s in states.values()):
            return 0
        if time.monotonic() > end:
            print("workers not online: %s" % states, file=sys.stderr)
            return 1
        time.sleep(0.5)


def submit(lava, path):
    return lava("jobs", "submit", path).split()[0]


def wait(lava, ids, timeout):
    """Waits for every job (lavacli jobs wait); a job still running at the end is cancelled."""
    end = time.monotonic() + timeout
    for i in ids:
        left = max(1, int(end - time.monotonic()))
        if subprocess.run(["lavacli", "--uri", lava.uri, "jobs", "wait", i, "--polling", "2",
                           "--timeout", str(left)], capture_output=True).returncode:
            for j in ids:
                lava("jobs", "cancel", j, check=False)
            raise SystemExit("jobs still running after %d s, cancelled: %s" % (timeout, " ".join(ids)))


def results(lava, job):
    return lava.yaml("results", job) or []


def job_error(rs):
    """The job's error text, from LAVA's own result of the job."""
    for r in rs:
        if r.get("suite") == "lava" and r.get("name") == "job":
            md = r.get("metadata") or {}
            return "%s: %s" % (md.get("error_type", ""), md.get("error_msg", ""))
    return ""


def job_cases(path):
    """The test cases of a job definition, in order."""
    with open(path, encoding="utf-8") as f:
        job = yaml.safe_load(f)
    cases = []
    for action in job["actions"]:
        for block in (action.get("test") or {}).get("interactive", []):
            cases += [s["name"] for s in block["script"] if "name" in s]
    return cases


def run(lava, out, jobs, timeout):
    os.makedirs(out, exist_ok=True)
    ids = {}
    t0 = time.monotonic()
    for path in jobs:
        ids[path] = submit(lava, path)
        print("  submitted %s: job %s" % (os.path.basename(path), ids[path]))
    wait(lava, list(ids.values()), timeout)
    wall = time.monotonic() - t0
    table, cases, bad, shows = {}, [], 0, {}
    for path, i in ids.items():
        name = os.path.basename(path).rsplit(".", 1)[0]
        job = shows[i] = lava.yaml("jobs", "show", i)
        rs = results(lava, i)
        with open(os.path.join(out, "%s.xml" % name), "wb") as f:
            f.write(lava.junit(i))
        row = {r["name"]: r["result"] for r in rs if r["suite"] != "lava"}
        prev = -1
        for c in job_cases(path):  # in the jobs' order
            if c not in cases:
                cases.insert(prev + 1, c)
            prev = cases.index(c)
            row.setdefault(c, "missing")
        table[name] = (i, job["health"], row, job_error(rs), job["device"])
        if job["health"] != "Complete" or any(v != "pass" for v in row.values()):
            bad += 1
    # a row per test case, a column per job
    names = list(table)
    heads = [n.replace("acceptance-", "") for n in names]
    width = max(len(c) for c in cases + ["job", "health", "device"]) + 2
    cols = [max(len(h), len(table[n][4] or ""), 9) + 1 for h, n in zip(heads, names)]
    print()
    print("%-*s" % (width, "case") + "".join("%-*s" % (w, h) for w, h in zip(cols, heads)))
    for label, k in (("job", 0), ("device", 4), ("health", 1)):
        print("%-*s" % (width, label) + "".join("%-*s" % (w, table[n][k]) for w, n in zip(cols, names)))
    for c in cases:
        print("%-*s" % (width, c) + "".join("%-*s" % (w, table[n][2].get(c, "-")) for w, n in zip(cols, names)))
    for n in names:
        if table[n][1] != "Complete":
            print("%s: %s" % (n, table[n][3]))
    print("\n%d job(s), wall time %.1f s; LAVA's JUnit XML in %s" % (len(ids), wall, out))
    # one line per job for the benchmark: submission to end
    with open(os.path.join(out, "times.txt"), "w", encoding="utf-8") as f:
        for name, (i, *_rest) in table.items():
            f.write("%s %s %s %s\n" % (name, i, shows[i]["submit_time"], shows[i]["end_time"]))
        f.write("wall %.1f\n" % wall)
    return 1 if bad else 0


def must_fail(lava, out, pairs, timeout):
    os.makedirs(out, exist_ok=True)
    ids = {}
    for pair in pairs:
        path, text = pair.split("=", 1)
        ids[path] = (submit(lava, path), text)
        print("  submitted %s: job %s (must fail: %s)" % (os.path.basename(path), ids[path][0], text))
    wait(lava, [i for i, _ in ids.values()], timeout)
    bad = 0
    for path, (i, text) in ids.items():
        job = lava.yaml("jobs", "show", i)
        rs = results(lava, i)
        name = os.path.basename(path).rsplit(".", 1)[0]
        with open(os.path.join(out, "%s.xml" % name), "wb") as f:
            f.write(lava.junit(i))
        err = job_error(rs)
        ok = job["health"] == "Incomplete" and text in err
        bad += not ok
        print("  %-28s job %s %-10s %s  (%s)" % (name, i, job["health"], "fails as it must" if ok else "WRONG", err))
    return 1 if bad else 0


def health(lava, timeout):
    """Waits until every device of the lab has had its health check (none Unknown, none
    running one), then prints each device's health and its last health check."""
    end = time.monotonic() + timeout
    names = devices()
    while True:
        listed = {d["hostname"]: d for d in lava.yaml("devices", "list") if d["hostname"] in names}
        busy = [n for n, d in listed.items()
                if d["health"] in ("Unknown", "Looping") or (d["current_job"] and lava.yaml(
                    "devices", "show", n).get("health_job"))]
        if not busy:
            break
        if time.monotonic() > end:
            print("health checks still due or running after %d s: %s" % (timeout, " ".join(busy)),
                  file=sys.stderr)
            return 1
        time.sleep(2)
    checks = {}
    for j in lava.yaml("jobs", "list", "--limit", "100"):
        if j["description"].startswith("health check"):
            shown = lava.yaml("jobs", "show", str(j["id"]))
            checks.setdefault(shown["device"], (j["id"], j["health"]))
    print("  %-14s %-10s %-8s %-8s %-9s %s" % ("device", "type", "tag", "state", "health", "last health check"))
    for n in names:
        d = listed[n]
        last = checks.get(n)
        print("  %-14s %-10s %-8s %-8s %-9s %s" % (n, names[n][1], names[n][3], d["state"], d["health"],
                                                "job %s %s" % last if last else "-"))
    return 0


def models(lava, dtype):
    good = {d["hostname"] for d in lava.yaml("devices", "list") if d["health"] == "Good"}
    print(" ".join(sorted({m for n, (_, t, m, _) in devices().items() if t == dtype and n in good})))
    return 0


def wait_log(lava, job, text, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if text in lava("jobs", "logs", job, "--no-follow", "--raw", check=False):
            return 0
        if lava.yaml("jobs", "show", job)["state"] == "Finished":
            break
        time.sleep(1)
    print("job %s: no %r in its log" % (job, text), file=sys.stderr)
    return 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "get":
        value = site()[sys.argv[2]]
        print(" ".join(value) if isinstance(value, (dict, list)) else value)
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("uri")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("register")
    p.add_argument("worker_dir")
    p = sub.add_parser("online")
    p.add_argument("names", nargs="+")
    p.add_argument("--timeout", type=float, default=60)
    for n in ("run", "must-fail"):
        p = sub.add_parser(n)
        p.add_argument("--out", required=True)
        p.add_argument("--timeout", type=float, default=900)
        p.add_argument("jobs", nargs="+")
    p = sub.add_parser("health")
    p.add_argument("--timeout", type=float, default=600)
    p = sub.add_parser("models")
    p.add_argument("type")
    p = sub.add_parser("wait-log")
    p.add_argument("job")
    p.add_argument("text")
    p.add_argument("--timeout", type=float, default=300)
    a = ap.parse_args()
    lava = Lava(a.uri)
    if a.cmd == "health":
        return health(lava, a.timeout)
    if a.cmd == "models":
        return models(lava, a.type)
    if a.cmd == "wait-log":
        return wait_log(lava, a.job, a.text, a.timeout)
    if a.cmd == "register":
        return register(lava, a.worker_dir)
    if a.cmd == "online":
        return online(lava, a.names, a.timeout)
    if a.cmd == "run":
        return run(lava, a.out, a.jobs, a.timeout)
    return must_fail(lava, a.out, a.jobs, a.timeout)


if __name__ == "__main__":
    sys.exit(main())
