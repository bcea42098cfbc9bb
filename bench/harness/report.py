"""Figures and goals from the raw measurements of run_bench, and the printed table.

Rates are over the UTF-8 bytes of the messages. The reference pipeline classifies a subset of
the corpus, so it is compared with the module by rate (MB/s), not by elapsed time. One-thread
figures are given by wall time and by processor time: on a shared machine a pinned process also
waits for its core, and the processor time leaves that wait out. Goals on one core are judged by
processor time; the gain from more threads can only be judged by wall time.
"""
MB = 1e6
# The stages of ensemble_stages_bench, in its order. A stage the reference pipeline does not
# time on its own is compared with the sum of the reference stages it stands for.
STAGES = ("lowercase", "features", "vectorizer1", "vectorizer2", "vectorizer3", "vectorizer4",
          "word_slots", "scale", "model1", "model2", "model3", "model4", "meta")
REFERENCE_PARTS = {"word_slots": ("vectorizer1", "vectorizer2", "vectorizer4")}
STAGE_NOTES = {"vectorizer1": "word unigrams", "vectorizer2": "word bigrams",
               "vectorizer3": "char trigrams", "vectorizer4": "unigrams+bigrams",
               "word_slots": "slots 1, 2, 4", "model1": "naive Bayes",
               "model2": "logistic regression", "model3": "linear SVM",
               "model4": "boosted trees"}
MODELS = ("model1", "model2", "model3", "model4", "meta")

# Stage goals on one core, judged by processor time: (stage, label, at least MB/s).
STAGE_GOALS = (("features", "features, 1 core", 400),
               ("word_slots", "word slots 1, 2, 4 together, 1 core", 100),
               ("vectorizer3", "char trigrams, 1 core", 120))
MODELS_SHARE_GOAL = 0.10  # the five models' share of run_stack's processor time, at most


def rate(bytes_, seconds):
    return bytes_ / MB / seconds if seconds > 0 else float("inf")


def end_to_end(r):
    rows = {}
    for key, label in (("reference_1", "reference, 1 thread"),
                       ("reference_all", "reference, all threads"),
                       ("throughput_1", "tarvo, 1 thread"),
                       ("throughput_all", "tarvo, all threads")):
        m = r[key]
        rows[key] = {"label": label, "threads": m["threads"], "messages": m["messages"],
                     "messages_per_s": m["messages"] / m["wall_s"],
                     "mb_per_s": rate(m["bytes"], m["wall_s"]),
                     "mb_per_cpu_s": rate(m["bytes"], m["cpu_s"])}
    return rows


def stage_rates(r):
    out = {}
    ref, one, every = r["reference_1"], r["stages_1"], r["stages_all"]
    for stage in STAGES:
        reference_s = sum(ref["stages"][part] for part in REFERENCE_PARTS.get(stage, (stage,)))
        out[stage] = {
            "reference_mb_per_s": rate(ref["bytes"], reference_s),
            "tarvo_mb_per_s": rate(one["bytes"], one["stages"][stage]["wall_s"]),
            "tarvo_mb_per_cpu_s": rate(one["bytes"], one["stages"][stage]["cpu_s"]),
            "tarvo_all_mb_per_s": rate(every["bytes"], every["stages"][stage]["wall_s"]),
        }
    return out


def agreement(r):
    """Largest difference between the reference's and the module's spam probabilities."""
    ref, mod = r["reference_1"], r["throughput_all"]
    meta = max(abs(a - b) for a, b in zip(ref["meta_spam"], mod["meta_spam"]))
    base = max(abs(a - b) for ra, ma in zip(ref["base_spam"], mod["base_spam"])
               for a, b in zip(ra, ma))
    return {"messages": len(ref["meta_spam"]), "max_meta_diff": meta, "max_base_diff": base}


def goal(name, target, measured, met):
    return {"name": name, "target": target, "measured": measured, "met": bool(met)}


def goals(r, e2e, stages):
    ratio_cpu = e2e["throughput_1"]["mb_per_cpu_s"] / e2e["reference_1"]["mb_per_cpu_s"]
    scaling = e2e["throughput_all"]["mb_per_s"] / e2e["throughput_1"]["mb_per_s"]
    mem = r["memory"]
    bound = 2 * (r["model_bytes"] + mem["text_bytes"]) + 50 * 2**20
    latency = r["latency_all"]["median_s"]
    out = [
        goal("end to end, 1 thread, vs reference", ">= 50x", f"{ratio_cpu:.0f}x",
             ratio_cpu >= 50),
        goal(f"{r['throughput_all']['threads']} threads vs 1 thread", ">= 1.8x",
             f"{scaling:.2f}x", scaling >= 1.8 or r["threads_available"] < 2),
        goal("single-message latency, median", "< 1 ms", f"{latency * 1e3:.3f} ms",
             latency < 1e-3),
        goal("model directory load", "< 100 ms", f"{r['load']['median_s'] * 1e3:.1f} ms",
             r["load"]["median_s"] < 0.1),
        goal(f"peak memory, batch of {mem['messages']}", f"< {bound / 2**20:.0f} MiB",
             f"{mem['peak_rss'] / 2**20:.0f} MiB", mem["peak_rss"] < bound),
    ]
    for stage, label, floor in STAGE_GOALS:
        value = stages[stage]["tarvo_mb_per_cpu_s"]
        out.append(goal(label, f">= {floor} MB/s", f"{value:.0f} MB/s", value >= floor))
    share = models_share(r["stages_1"])
    out.append(goal("five models' share of run_stack, 1 core",
                    f"<= {MODELS_SHARE_GOAL:.0%}", f"{share:.1%}", share <= MODELS_SHARE_GOAL))
    return out


def models_share(stages):
    """Processor time of the five models over that of the whole stacked prediction."""
    models = sum(stages["stages"][m]["cpu_s"] for m in MODELS)
    return models / stages["run_stack"]["cpu_s"]


def summarise(r):
    e2e = end_to_end(r)
    stages = stage_rates(r)
    return {"end_to_end": e2e, "stages": stages, "agreement": agreement(r),
            "goals": goals(r, e2e, stages)}


def render(r, s):
    lines = []
    add = lines.append
    e2e = s["end_to_end"]
    corpus = r["throughput_1"]
    add(f"tarvo benchmark, {r['date']}, {r['threads_available']} processors, load average "
        f"{r['load_average_before']:.2f} before / {r['load_average_after']:.2f} after")
    add(f"corpus: {corpus['messages']} messages, {corpus['bytes'] / MB:.1f} MB; reference on "
        f"{r['reference_1']['messages']} of them ({r['reference_1']['bytes'] / MB:.2f} MB)")
    fitted = ("reference objects fitted with this model" if r["fitted_matches_model"] else
              f"reference objects fitted with {r['fitted_model']} (same options, files not "
              "identical)")
    add(f"model: {r['model']} ({r['model_bytes'] / MB:.2f} MB); {fitted}")
    a = s["agreement"]
    add(f"agreement on {a['messages']} messages: max |reference - tarvo| spam probability "
        f"{a['max_meta_diff']:.2e} (meta), {a['max_base_diff']:.2e} (base models)")
    add("")
    add("End to end (medians)            threads   messages/s       MB/s   MB/cpu-s")
    for key in ("reference_1", "reference_all", "throughput_1", "throughput_all"):
        row = e2e[key]
        add(f"  {row['label']:<30}{row['threads']:>5} {row['messages_per_s']:>12.1f} "
            f"{row['mb_per_s']:>10.3f} {row['mb_per_cpu_s']:>10.3f}")
    for key, ref, label in (("throughput_1", "reference_1", "1 thread"),
                            ("throughput_all", "reference_all", "all threads")):
        add(f"  tarvo / reference, {label:<11}: {e2e[key]['mb_per_s'] / e2e[ref]['mb_per_s']:7.0f}x"
            f" wall, {e2e[key]['mb_per_cpu_s'] / e2e[ref]['mb_per_cpu_s']:7.0f}x processor time")
    add(f"  tarvo all threads / 1 thread: "
        f"{e2e['throughput_all']['mb_per_s'] / e2e['throughput_1']['mb_per_s']:.2f}x")
    add("")
    add("Stages, MB/s                     reference  tarvo 1 thr (cpu)    tarvo all   ratio")
    for stage, v in s["stages"].items():
        label = f"{stage} ({STAGE_NOTES[stage]})" if stage in STAGE_NOTES else stage
        add(f"  {label:<30} {v['reference_mb_per_s']:>9.2f} {v['tarvo_mb_per_s']:>8.1f} "
            f"({v['tarvo_mb_per_cpu_s']:>7.1f}) {v['tarvo_all_mb_per_s']:>10.1f} "
            f"{v['tarvo_mb_per_s'] / v['reference_mb_per_s']:>7.0f}x")
    for key, label in (("stages_1", "1 thread"), ("stages_all", "all threads")):
        rs = r[key]["run_stack"]
        add(f"  run_stack, {label:<20} {'':>9} {rate(r[key]['bytes'], rs['wall_s']):>8.1f} "
            f"(cpu {rate(r[key]['bytes'], rs['cpu_s']):.1f})")
    add(f"  (models timed call by call inside a pass that makes the rows; the five models take "
        f"{models_share(r['stages_1']):.1%} of run_stack on 1 thread)")
    add("")
    for key, label in (("latency_1", "1 thread"), ("latency_all", "all threads")):
        m = r[key]
        add(f"Single-message latency, {label:<12}: median {m['median_s'] * 1e3:.3f} ms, "
            f"p99 {m['p99_s'] * 1e3:.3f} ms ({m['messages']} messages, trace to /dev/null)")
    add(f"Model load: median {r['load']['median_s'] * 1e3:.1f} ms "
        f"({r['load']['runs']} loads; C++ alone {r['stages_1']['load_s'] * 1e3:.1f} ms)")
    mem = r["memory"]
    add(f"Peak memory, {mem['messages']} messages ({mem['text_bytes'] / 2**20:.0f} MiB of text): "
        f"{mem['peak_rss'] / 2**20:.0f} MiB peak, {mem['rss_before_call'] / 2**20:.0f} MiB "
        "before the call")
    add("")
    add("Throughput by batch size, messages/s")
    sweeps = sorted((k for k in r if k.startswith("sweep_")), key=lambda k: int(k[6:]))
    sizes = [p["batch_size"] for p in r[sweeps[0]]["points"]]
    add("  threads " + "".join(f"{size:>9}" for size in sizes))
    for key in sweeps:
        add(f"  {key[6:]:>7} " + "".join(f"{p['messages'] / p['wall_s']:>9.0f}"
                                          for p in r[key]["points"]))
    add("")
    add("Goals")
    for g in s["goals"]:
        add(f"  {'met ' if g['met'] else 'MISSED'} {g['name']:<40} {g['target']:>12}  "
            f"measured {g['measured']}")
    if r["load_average_before"] > r["threads_available"]:
        add("  (the machine was busy: wall-time figures are pessimistic; rerun when quieter)")
    return "\n".join(lines)
