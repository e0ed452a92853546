#!/usr/bin/python3
"""The lab's client side, for scripts/run-lab.sh: registers lab/lab.yaml with a LAVA
server, runs the acceptance jobs and reports them. Talks XML-RPC to URI (the lavacli URI,
http://USER:TOKEN@HOST:PORT/RPC2).

  lab.py URI register LAB_YAML WORKER_DIR     device types, tags, workers, devices
  lab.py URI online NAME... [--timeout S]     wait until the workers are online
  lab.py URI run --out DIR JOB.yaml...        submit, wait, table, JUnit XML; status 1
                                              when a job is not Complete or a case failed
  lab.py URI must-fail --out DIR JOB.yaml=TEXT...
                                              submit, wait: each job must end Incomplete
                                              with TEXT in its error
"""
import argparse
import os
import sys
import time
import xml.etree.ElementTree as ET
import xmlrpc.client

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def fault_ok(call, *args, codes=(400, 409)):
    """Call an API that refuses what exists already; that refusal is no error."""
    try:
        return call(*args)
    except xmlrpc.client.Fault as exc:
        if exc.faultCode in codes or "already exists" in exc.faultString:
            return None
        raise


def register(server, lab_file, worker_dir):
    with open(lab_file, encoding="utf-8") as f:
        lab = yaml.safe_load(f)
    lab_dir = os.path.dirname(os.path.abspath(lab_file))
    known = {d["name"] for d in server.scheduler.device_types.list(True)}
    for dt in lab["device_types"]:
        if dt not in known:
            server.scheduler.device_types.add(dt, "", True, False, 24, "hours")
        with open(os.path.join(lab_dir, "device-types", dt + ".jinja2"), encoding="utf-8") as f:
            server.scheduler.device_types.set_template(dt, f.read())
    tags = {t["name"] for t in server.scheduler.tags.list()}
    for tag, description in lab["tags"].items():
        if tag not in tags:
            server.scheduler.tags.add(tag, description)
    workers = {w for w in server.scheduler.workers.list()}
    devices = {d["hostname"]: d for d in server.scheduler.devices.list(True)}
    with open(os.path.join(lab_dir, "worker", "dispatcher.yaml"), encoding="utf-8") as f:
        dispatcher = f.read()
    for name, w in lab["workers"].items():
        if name not in workers:
            server.scheduler.workers.add(name, "bench PC %s" % name)
        server.scheduler.workers.update(name, None, None, w.get("job_limit", 0))
        server.scheduler.workers.set_config(name, dispatcher)
        token = server.scheduler.workers.show(name)["token"]
        os.makedirs(os.path.join(worker_dir, name), exist_ok=True)
        with open(os.path.join(worker_dir, name, "token"), "w", encoding="utf-8") as f:
            f.write(token)
        for dev, d in w["devices"].items():
            if dev not in devices:
                server.scheduler.devices.add(dev, d["type"], name)
            server.scheduler.devices.update(dev, name, None, None, True, "GOOD")
            with open(os.path.join(lab_dir, "devices", dev + ".jinja2"), encoding="utf-8") as f:
                server.scheduler.devices.set_dictionary(dev, f.read())
            have = set(server.scheduler.devices.tags.list(dev))
            for tag in d.get("tags", []):
                if tag not in have:
                    server.scheduler.devices.tags.add(dev, tag)
            for tag in have - set(d.get("tags", [])):
                server.scheduler.devices.tags.delete(dev, tag)
            print("  %-12s %-10s on %s, tags %s" % (dev, d["type"], name, ",".join(d.get("tags", []))))


def online(server, names, timeout):
    end = time.monotonic() + timeout
    while True:
        states = {n: server.scheduler.workers.show(n)["state"] for n in names}
        if all(s == "Online" for s in states.values()):
            return 0
        if time.monotonic() > end:
            print("workers not online: %s" % states, file=sys.stderr)
            return 1
        time.sleep(0.5)


def submit(server, path):
    with open(path, encoding="utf-8") as f:
        ids = server.scheduler.jobs.submit(f.read())
    return str(ids[0] if isinstance(ids, list) else ids)


def wait(server, ids, timeout):
    end = time.monotonic() + timeout
    shown = {}
    while True:
        pending = []
        for i in ids:
            job = server.scheduler.jobs.show(i)
            state = (job["state"], job["health"], job["device"])
            if shown.get(i) != state:
                print("  job %s: %s %s%s" % (i, job["state"], job["health"],
                                             " on %s" % job["device"] if job["device"] else ""))
                shown[i] = state
            if job["state"] != "Finished":
                pending.append(i)
        if not pending:
            return
        if time.monotonic() > end:
            for i in pending:
                server.scheduler.jobs.cancel(i)
            raise SystemExit("jobs still running after %d s, cancelled: %s" % (timeout, " ".join(pending)))
        time.sleep(1)


def results(server, job_id):
    return yaml.safe_load(server.results.get_testjob_results_yaml(job_id)) or []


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


def junit(path, name, job, rs):
    suite = ET.Element("testsuite", name=name, tests=str(len(rs)))
    fails = 0
    for r in rs:
        case = ET.SubElement(suite, "testcase", classname="%s.%s" % (name, r["suite"]), name=r["name"])
        md = r.get("metadata") or {}
        if "duration" in md:
            case.set("time", str(md["duration"]))
        if r["result"] == "fail":
            fails += 1
            ET.SubElement(case, "failure", message=md.get("error_msg", "fail")).text = \
                "job %s, suite %s, case %s" % (job, r["suite"], r["name"])
        elif r["result"] == "skip":
            ET.SubElement(case, "skipped")
    suite.set("failures", str(fails))
    ET.ElementTree(suite).write(path, encoding="utf-8", xml_declaration=True)


def run(server, out, jobs, timeout):
    os.makedirs(out, exist_ok=True)
    ids = {}
    t0 = time.monotonic()
    for path in jobs:
        ids[path] = submit(server, path)
        print("  submitted %s: job %s" % (os.path.basename(path), ids[path]))
    wait(server, list(ids.values()), timeout)
    wall = time.monotonic() - t0
    table, cases, bad = {}, [], 0
    for path, i in ids.items():
        name = os.path.basename(path).rsplit(".", 2)[0]
        job = server.scheduler.jobs.show(i)
        rs = results(server, i)
        junit(os.path.join(out, "%s.xml" % name), name, i, rs)
        row = {}
        for r in rs:
            if r["suite"] != "lava":
                row[r["name"]] = r["result"]
        prev = -1
        for c in job_cases(path):  # in the jobs' order
            if c not in cases:
                cases.insert(prev + 1, c)
            prev = cases.index(c)
            row.setdefault(c, "missing")
        table[name] = (i, job["health"], row, job_error(rs))
        if job["health"] != "Complete" or any(v != "pass" for v in row.values()):
            bad += 1
    # a row per test case, a column per job
    names = list(table)
    heads = [n.replace("acceptance-", "") for n in names]
    width = max(len(c) for c in cases + ["job", "health"]) + 2
    cols = [max(len(h), 9) + 1 for h in heads]
    print()
    print("%-*s" % (width, "case") + "".join("%-*s" % (w, h) for w, h in zip(cols, heads)))
    print("%-*s" % (width, "job") + "".join("%-*s" % (w, table[n][0]) for w, n in zip(cols, names)))
    print("%-*s" % (width, "health") + "".join("%-*s" % (w, table[n][1]) for w, n in zip(cols, names)))
    for c in cases:
        print("%-*s" % (width, c) + "".join("%-*s" % (w, table[n][2].get(c, "-")) for w, n in zip(cols, names)))
    for n in names:
        if table[n][1] != "Complete":
            print("%s: %s" % (n, table[n][3]))
    print("\n%d job(s), wall time %.1f s; JUnit XML in %s" % (len(ids), wall, out))
    # one line per job for the benchmark: submission to end
    with open(os.path.join(out, "times.txt"), "w", encoding="utf-8") as f:
        for name, (i, *_rest) in table.items():
            job = server.scheduler.jobs.show(i)
            f.write("%s %s %s %s\n" % (name, i, job["submit_time"], job["end_time"]))
        f.write("wall %.1f\n" % wall)
    return 1 if bad else 0


def must_fail(server, out, pairs, timeout):
    os.makedirs(out, exist_ok=True)
    ids = {}
    for pair in pairs:
        path, text = pair.split("=", 1)
        ids[path] = (submit(server, path), text)
        print("  submitted %s: job %s (must fail: %s)" % (os.path.basename(path), ids[path][0], text))
    wait(server, [i for i, _ in ids.values()], timeout)
    bad = 0
    for path, (i, text) in ids.items():
        job = server.scheduler.jobs.show(i)
        rs = results(server, i)
        name = os.path.basename(path).rsplit(".", 2)[0]
        junit(os.path.join(out, "%s.xml" % name), name, i, rs)
        err = job_error(rs)
        ok = job["health"] == "Incomplete" and text in err
        bad += not ok
        print("  %-28s job %s %-10s %s  (%s)" % (name, i, job["health"], "fails as it must" if ok else "WRONG", err))
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("uri")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("register")
    p.add_argument("lab")
    p.add_argument("worker_dir")
    p = sub.add_parser("online")
    p.add_argument("names", nargs="+")
    p.add_argument("--timeout", type=float, default=60)
    for n in ("run", "must-fail"):
        p = sub.add_parser(n)
        p.add_argument("--out", required=True)
        p.add_argument("--timeout", type=float, default=900)
        p.add_argument("jobs", nargs="+")
    a = ap.parse_args()
    server = xmlrpc.client.ServerProxy(a.uri, allow_none=True)
    if a.cmd == "register":
        return register(server, a.lab, a.worker_dir)
    if a.cmd == "online":
        return online(server, a.names, a.timeout)
    if a.cmd == "run":
        return run(server, a.out, a.jobs, a.timeout)
    return must_fail(server, a.out, a.jobs, a.timeout)


if __name__ == "__main__":
    sys.exit(main())
