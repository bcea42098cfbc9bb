#!/usr/bin/env python3
"""The milter and the filter on realistic mail, through a real Postfix.

    python bench/mail/bench_milter.py [--messages N] [--runs R] [--model DIR]

A private Postfix (tests/python/mailserver.py: loopback only, its own folders, delivery into a
Maildir) gets two SMTP listeners, one with smtpd_milters pointing at `tarvo milter` and one
without. Measured, each as the median of R runs:

- messages/s accepted through the milter with 1 SMTP session and with 20 sessions at once,
  and the same without the milter;
- the time of one SMTP transaction (MAIL, RCPT, DATA, the reply to the final dot) with and
  without the milter, taken in alternation on one session each: median and p99, and what
  the milter adds to them; beside it the milter's own time per message from its log;
- `tarvo filter` run as a process per message, as procmail or a pipe runs it: median wall time,
  beside that of starting a bare interpreter.

Messages are a fixed sample of the corpus (ham and spam, envelope lines removed), CRLF on the
wire. The machine's load average before and after is printed: the figures are only as quiet
as the machine.
"""
import argparse
import json
import os
import pathlib
import re
import smtplib
import statistics
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "python"))

import mailserver  # noqa: E402
from mailserver import MilterProcess, PrivatePostfix  # noqa: E402

CORPUS = pathlib.Path(os.environ.get("TARVO_CORPUS", REPO.parent / "shared" / "corpus"))
RESULTS = REPO / "bench" / "results"
SESSIONS = 20


def corpus_sample(count):
    paths = sorted((CORPUS / "ham").glob("*.eml")) + sorted((CORPUS / "spam").glob("*.eml"))
    if not paths:
        paths = sorted((REPO / "examples" / "mail").glob("*.eml"))
    step = max(1, len(paths) // count)
    messages = []
    for path in paths[::step][:count]:
        data = path.read_bytes()
        if data.startswith(b"From "):
            data = data.split(b"\n", 1)[1]
        messages.append(data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    return messages


def send_all(port, messages):
    client = smtplib.SMTP("127.0.0.1", port, timeout=120)
    for data in messages:
        client.sendmail("bench@example.org", [f"box@{mailserver.DOMAIN}"], data)
    client.quit()


def throughput(port, messages, sessions):
    """Messages/s accepted by Postfix, the messages split over `sessions` SMTP sessions."""
    shares = [messages[index::sessions] for index in range(sessions)]
    threads = [threading.Thread(target=send_all, args=(port, share)) for share in shares]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return len(messages) / (time.perf_counter() - started)


def transaction_times(ports, messages):
    """{port: [seconds per SMTP transaction]}, the ports taken in turn message by message."""
    clients = {port: smtplib.SMTP("127.0.0.1", port, timeout=120) for port in ports}
    times = {port: [] for port in ports}
    for data in messages:
        for port, client in clients.items():
            started = time.perf_counter()
            client.sendmail("bench@example.org", [f"box@{mailserver.DOMAIN}"], data)
            times[port].append(time.perf_counter() - started)
    for client in clients.values():
        client.quit()
    return times


def p99(values):
    return sorted(values)[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]


def filter_times(messages, model):
    """Seconds per message of `tarvo filter`, and of a bare interpreter start beside it."""
    env = mailserver.milter_environment()
    command = [sys.executable, "-m", "tarvo_tools", "filter"]
    if model:
        command += ["--model", model]
    times, bare = [], []
    for data in messages:
        started = time.perf_counter()
        subprocess.run(command, input=data.replace(b"\r\n", b"\n"), capture_output=True,
                       env=env, check=True)
        times.append(time.perf_counter() - started)
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", "pass"], check=True)
        bare.append(time.perf_counter() - started)
    return times, bare


def milter_times(log_text):
    return [float(value) / 1000.0 for value in re.findall(r" ms=([0-9.]+)$", log_text, re.M)]


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--messages", type=int, default=400)
    options.add_argument("--runs", type=int, default=3)
    options.add_argument("--filter-messages", type=int, default=60)
    options.add_argument("--model", help="model directory (default: the installed one)")
    args = options.parse_args()
    reason = mailserver.ensure_postfix()
    if reason:
        sys.exit(f"bench_milter: {reason}")
    messages = corpus_sample(args.messages)
    size = sum(len(data) for data in messages) / len(messages)
    load_before = os.getloadavg()
    server = PrivatePostfix({"milter": mailserver.free_port(), "plain": None})
    log_dir = pathlib.Path(server.root)
    milter = None
    figures = {"runs": {}}
    try:
        server.start()
        milter_args = ["--model", args.model] if args.model else []
        milter = MilterProcess(server.milter_ports["milter"], *milter_args,
                               log_path=log_dir / "milter.log")
        ports = {"milter": server.smtp_ports["milter"], "plain": server.smtp_ports["plain"]}
        send_all(ports["milter"], messages[:20])  # warm both paths up
        send_all(ports["plain"], messages[:20])
        runs = {key: [] for key in ("milter_1", "milter_20", "plain_1", "plain_20")}
        latency = {"milter": [], "plain": []}
        for _ in range(args.runs):
            for name, port in ports.items():
                runs[f"{name}_1"].append(throughput(port, messages, 1))
                runs[f"{name}_20"].append(throughput(port, messages, SESSIONS))
                server.clear_maildir()
            times = transaction_times([ports["milter"], ports["plain"]], messages)
            latency["milter"] += times[ports["milter"]]
            latency["plain"] += times[ports["plain"]]
            server.clear_maildir()
        inside = milter_times(milter.log())
    finally:
        if milter is not None:
            milter.stop()
        server.cleanup()
    filtering, bare = filter_times([data for data in messages[::max(1, len(messages) //
                                                               args.filter_messages)]],
                             args.model)
    load_after = os.getloadavg()

    ms = lambda seconds: round(seconds * 1000.0, 2)  # noqa: E731
    figures.update({
        "messages": len(messages), "mean_size_bytes": round(size),
        "messages_per_s": {key: round(statistics.median(values), 1)
                           for key, values in runs.items()},
        "transaction_ms": {name: {"median": ms(statistics.median(values)),
                                  "p99": ms(p99(values))} for name, values in latency.items()},
        "milter_inside_ms": {"median": ms(statistics.median(inside)), "p99": ms(p99(inside))},
        "filter_process_ms": {"median": ms(statistics.median(filtering)),
                              "p99": ms(p99(filtering))},
        "bare_interpreter_ms": {"median": ms(statistics.median(bare))},
        "load_average": {"before": [round(v, 2) for v in load_before],
                         "after": [round(v, 2) for v in load_after]},
        "cpus": os.cpu_count(),
    })
    figures["added_ms"] = {
        key: round(figures["transaction_ms"]["milter"][key]
                   - figures["transaction_ms"]["plain"][key], 2) for key in ("median", "p99")}
    report(figures)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "mail.json").write_text(json.dumps(figures, indent=2) + "\n")


def report(f):
    rate = f["messages_per_s"]
    print(f"{f['messages']} corpus messages, {f['mean_size_bytes']} bytes on average; "
          f"{f['cpus']} CPUs, load average {f['load_average']['before']} before, "
          f"{f['load_average']['after']} after")
    print(f"{'':34}{'1 session':>12}{'20 sessions':>14}")
    print(f"{'messages/s through the milter':34}{rate['milter_1']:>12}{rate['milter_20']:>14}")
    print(f"{'messages/s without milter':34}{rate['plain_1']:>12}{rate['plain_20']:>14}")
    t = f["transaction_ms"]
    print(f"SMTP transaction, ms: with milter median {t['milter']['median']} p99 "
          f"{t['milter']['p99']}; without median {t['plain']['median']} p99 {t['plain']['p99']}; "
          f"added median {f['added_ms']['median']} p99 {f['added_ms']['p99']}")
    print(f"milter's own time per message, ms: median {f['milter_inside_ms']['median']} "
          f"p99 {f['milter_inside_ms']['p99']}")
    print(f"tarvo filter, one process per message, ms: median "
          f"{f['filter_process_ms']['median']} p99 {f['filter_process_ms']['p99']} (a bare "
          f"interpreter start: {f['bare_interpreter_ms']['median']})")


if __name__ == "__main__":
    main()
