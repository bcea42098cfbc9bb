"""The end of every table generator here: write the generated file, or with --check say
whether the one in the tree is what the generator writes now."""
import pathlib
import sys


def write_or_check(program: str, output: pathlib.Path, text: str, check: bool,
                   command: str) -> int:
    """0 when written or up to date, 1 when --check finds the file stale."""
    if check:
        current = output.read_text(encoding="utf-8") if output.exists() else ""
        if current != text:
            print(f"{program}: {output} is stale; run {command}", file=sys.stderr)
            return 1
        print(f"{output} is up to date")
        return 0
    output.write_text(text, encoding="utf-8")
    print(f"wrote {output}")
    return 0
