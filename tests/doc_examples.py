#!/usr/bin/env python3
"""The keystow commands that the README and the manual pages show.

    doc_examples.py check FILE...   lists every keystow command of a shell
                                    block that does not run under
                                    `vexo-sim exec`, unless the paragraph
                                    before the block says that it is a real
                                    import ("is a real import", "are real
                                    imports"); status 1 when there is one
    doc_examples.py dry-runs FILE   prints the blocks that run keystow, each
                                    time under `vexo-sim exec`, as one shell
                                    script
    doc_examples.py block FILE TEXT prints the first shell block that holds
                                    TEXT, as it is written, for a test that
                                    runs it with keystow on PATH being the
                                    test program; status 1 when there is none

The README's shell blocks are its ```sh fences; a manual page's are the
.EX/.EE blocks of its EXAMPLES section.
"""
import re
import sys

REAL_IMPORT = re.compile(r"\b(is a real import|are real imports)\b", re.IGNORECASE)
# A keystow command: the word keystow, perhaps behind a directory, where a
# shell command can begin or an argument can stand.
KEYSTOW = re.compile(r"(?:^|(?<=[\s;&|('\"]))(?:[\w./-]*/)?keystow(?=\s|$|[;&|)'\"])")
DRY_RUN = re.compile(r"(?:^|\s)(?:[\w./-]*/)?vexo-sim\s+exec\s+$")
# A manual page, or a build target, named keystow runs nothing.
NOT_A_RUN = re.compile(r"(?:^|\s)(?:man|--target)\s+$")


def unroff(line):
    """The text of a roff line as a reader sees it in a code block."""
    for escape, text in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"), ("\\&", "")):
        line = line.replace(escape, text)
    return line


def readme_sh_blocks(lines):
    """(paragraph before, [(line number, text)]) for each ```sh block; the
    paragraph is the last one of text before the block's fence."""
    result = []
    paragraph, current = [], []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            kind = line.strip()[3:]
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if kind == "sh":
                before = " ".join(current if current else paragraph)
                result.append((before, [(n + 1, lines[n]) for n in range(i + 1, end)]))
            paragraph, current = [], []
            i = end + 1
            continue
        if line.strip():
            current.append(line.strip())
        elif current:
            paragraph, current = current, []
        i += 1
    return result


def man_blocks(lines):
    """(paragraph before, [(line number, text)]) for each .EX block of EXAMPLES."""
    result = []
    in_examples = False
    paragraph = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            in_examples = line.split(None, 1)[1:] == ["EXAMPLES"]
            paragraph = []
        elif in_examples and line.startswith(".EX"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith(".EE"):
                end += 1
            block = [(n + 1, unroff(lines[n])) for n in range(i + 1, end)]
            result.append((" ".join(paragraph), block))
            paragraph = []
            i = end + 1
            continue
        elif in_examples and line.startswith(".PP"):
            pass
        elif in_examples and not line.startswith("."):
            paragraph.append(unroff(line))
        i += 1
    return result


def blocks_of(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if path.endswith(".md"):
        return readme_sh_blocks(lines)
    return man_blocks(lines)


def outside_dry_runs(text):
    """The keystow commands of one line that no `vexo-sim exec` runs."""
    found = []
    for match in KEYSTOW.finditer(text):
        before = text[: match.start()]
        if DRY_RUN.search(before) or NOT_A_RUN.search(before):
            continue
        found.append(match.group(0))
    return found


def check(paths):
    faults = []
    for path in paths:
        for paragraph, block in blocks_of(path):
            if REAL_IMPORT.search(paragraph):
                continue
            for number, text in block:
                if outside_dry_runs(text):
                    faults.append(f"{path}:{number}: keystow runs outside vexo-sim exec: {text.strip()}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def dry_runs(path):
    for paragraph, block in blocks_of(path):
        texts = [text for _, text in block]
        commands = [m.group(0) for t in texts for m in KEYSTOW.finditer(t)
                    if DRY_RUN.search(t[: m.start()])]
        if REAL_IMPORT.search(paragraph) or not commands or any(outside_dry_runs(t) for t in texts):
            continue
        print("\n".join(texts))
    return 0


def block(path, text):
    for _, lines in blocks_of(path):
        texts = [line for _, line in lines]
        if any(text in line for line in texts):
            print("\n".join(texts))
            return 0
    print(f"{path}: no shell block holds {text}", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        return check(argv[2:])
    if len(argv) == 3 and argv[1] == "dry-runs":
        return dry_runs(argv[2])
    if len(argv) == 4 and argv[1] == "block":
        return block(argv[2], argv[3])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
