"""Throughput against batch size, one line per thread count (run_bench --plot).

    python bench/harness/plot.py RESULTS.json [OUT.png]   # redraw from a saved run
"""
import json
import pathlib
import sys


def draw(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot: matplotlib is not installed (pip install matplotlib); no plot drawn",
              file=sys.stderr)
        return False
    figure, axes = plt.subplots(figsize=(7, 4.5))
    sweeps = sorted((k for k in results if k.startswith("sweep_")), key=lambda k: int(k[6:]))
    for key in sweeps:
        points = results[key]["points"]
        axes.plot([p["batch_size"] for p in points],
                  [p["messages"] / p["wall_s"] for p in points], marker="o",
                  label=f"{key[6:]} thread{'s' if key[6:] != '1' else ''}")
    reference = results["reference_1"]
    axes.axhline(reference["messages"] / reference["wall_s"], color="grey", linestyle="--",
                 label="Python reference, 1 thread")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("messages per predict_proba_batch call")
    axes.set_ylabel("messages per second")
    axes.set_title(f"tarvo throughput ({results['date']})")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    print(f"plot: {path}")
    return True


def main():
    source = pathlib.Path(sys.argv[1])
    target = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else source.with_suffix(".png")
    return 0 if draw(json.loads(source.read_text()), target) else 1


if __name__ == "__main__":
    sys.exit(main())
