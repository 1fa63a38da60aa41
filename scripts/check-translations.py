#!/usr/bin/env python3
"""Checks that a Qt Linguist translation (.ts) is complete and up to date with its sources.

Runs lupdate over the sources into a copy of the checked-in .ts (the checked-in file is never
written) and fails, saying what to do, when
  - lupdate warns about a source (for example a tr() it cannot place in a class),
  - a source text has no finished translation (type="unfinished"),
  - the .ts holds a translation whose source text is gone (obsolete or vanished),
  - a translation's placeholders (%1, %2, ...) differ from its source text's,
  - an English translation holds a Chinese, Japanese or Korean character,
  - the checked-in .ts differs from what lupdate makes of the sources now (a text was added,
    changed or removed without running lupdate).

CTest runs it as app_translations, with the same lupdate options and sources as the build's
update_translations target. Exit status 0 when all is well, 1 when not, 2 on a usage error.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

PLACEHOLDER = re.compile(r"%L?(\d{1,2})")
CJK = re.compile(
    "[\u2e80-\u2fdf\u3000-\u30ff\u3100-\u31ff\u3400-\u4dbf\u4e00-\u9fff"
    "\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef\U00020000-\U0003ffff]"
)


def messages(path):
    """The messages of a .ts file: a list of (context, source, translation element)."""
    found = []
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name", default="")
        for message in context.iter("message"):
            found.append((name, message.findtext("source", default=""), message.find("translation")))
    return found


def describe(context, source):
    return f"{context}: {source!r}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lupdate", required=True, help="the lupdate program")
    parser.add_argument("--ts", required=True, help="the checked-in .ts file")
    parser.add_argument("--include", action="append", default=[], help="an include directory")
    parser.add_argument("--lupdate-options", default="",
                        help="lupdate options, separated by spaces (as the build passes them)")
    parser.add_argument("--build-dir", default="build", help="named in the advice to the reader")
    parser.add_argument("sources", nargs="+", help="the source files that hold the texts")
    args = parser.parse_args()

    ts_name = os.path.relpath(args.ts)
    if ts_name.startswith(".."):
        ts_name = args.ts
    problems = []
    with tempfile.TemporaryDirectory(prefix="tallo-translations-") as tmp:
        fresh = os.path.join(tmp, os.path.basename(args.ts))
        shutil.copyfile(args.ts, fresh)
        command = [args.lupdate, "-silent", *args.lupdate_options.split()]
        command += [f"-I{d}" for d in args.include]
        command += [*args.sources, "-ts", fresh]
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"translations: lupdate failed ({run.returncode}):\n{run.stdout}{run.stderr}",
                  file=sys.stderr)
            return 1
        warnings = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
        if warnings:
            problems.append(("lupdate warns about the sources (a text it cannot place is never "
                             "translated)", warnings))

        checked_in = messages(args.ts)
        current = messages(fresh)
        english = ET.parse(fresh).getroot().get("language", "").startswith("en")

        unfinished = [describe(c, s) for c, s, t in current
                      if t is None or t.get("type") == "unfinished" or not (t.text or "")]
        if unfinished:
            problems.append(("these source texts have no finished translation", unfinished))

        current_keys = {(c, s) for c, s, _ in current}
        obsolete = [describe(c, s) for c, s, t in checked_in
                    if (c, s) not in current_keys
                    or (t is not None and t.get("type") in ("obsolete", "vanished"))]
        if obsolete:
            problems.append(("these translations belong to texts no longer in the sources",
                             obsolete))

        placeholders = []
        foreign = []
        for c, s, t in current:
            text = (t.text or "") if t is not None else ""
            if not text or t.get("type") == "unfinished":
                continue
            want = sorted(set(PLACEHOLDER.findall(s)))
            have = sorted(set(PLACEHOLDER.findall(text)))
            if want != have:
                placeholders.append(f"{describe(c, s)} has %{', %'.join(want) or '-'}; "
                                    f"its translation %{', %'.join(have) or '-'}")
            if english and CJK.search(text):
                foreign.append(f"{describe(c, s)} -> {text!r}")
        if placeholders:
            problems.append(("these translations do not use the placeholders of their source "
                             "text", placeholders))
        if foreign:
            problems.append(("these English translations hold Chinese characters or punctuation",
                             foreign))

        with open(args.ts, encoding="utf-8") as f:
            old = f.read().splitlines(keepends=True)
        with open(fresh, encoding="utf-8") as f:
            new = f.read().splitlines(keepends=True)
        if old != new:
            diff = list(difflib.unified_diff(old, new, ts_name, ts_name + " (from lupdate now)"))
            shown = [line.rstrip("\n") for line in diff[:60]]
            if len(diff) > 60:
                shown.append(f"... {len(diff) - 60} more lines")
            problems.append(("the checked-in file is not what lupdate makes of the sources now",
                             shown))

    if not problems:
        print(f"translations: {ts_name} is complete and up to date ({len(current)} texts)")
        return 0
    print(f"translations: {ts_name} is not complete or not up to date.", file=sys.stderr)
    for title, lines in problems:
        print(f"\n- {title}:", file=sys.stderr)
        for line in lines:
            print(f"    {line}", file=sys.stderr)
    print(f"""
To fix it:
  1. cmake --build {args.build_dir} --target update_translations
     (runs lupdate over the sources: adds new texts to {ts_name} and drops removed ones)
  2. translate every message marked type="unfinished" in {ts_name}: in Qt Linguist
     (linguist {ts_name}), or in an editor by writing the English into <translation> and
     removing type="unfinished"; keep the placeholders (%1, %2, ...) of the source text
  3. commit the .ts together with the code, and run this check again:
     ctest --test-dir {args.build_dir} -R app_translations --output-on-failure
See docs/app.md, "Languages".""", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
