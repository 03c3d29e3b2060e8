#!/usr/bin/env python3
"""Prints every test of a ctest JUnit report that did not run, with its reason
(the skip message the test gave, or why ctest did not run it), and then, last,
where the end of a log shows it, what each failed test said of its failure.
Usage: test-report.py REPORT.xml"""
import re
import sys
import xml.etree.ElementTree as ET


def reason(case):
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        # gtest: "<file>:<line>: Skipped" and the message on the lines after it
        if line.rstrip().endswith(": Skipped") or line.strip() == "Skipped":
            message = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]") or follow.startswith("["):
                    break
                message.append(follow.strip())
            text = " ".join(m for m in message if m)
            if text:
                return text
    skipped = case.find("skipped")
    if skipped is not None and skipped.get("message"):
        return skipped.get("message")
    if case.get("status") == "disabled":
        return "disabled in the source (a child that its parent test runs)"
    return case.get("status", "not run")


FAILURE_LINES = 24
# gtest's "<file>:<line>: Failure", a sanitizer's report, a test's own figures,
# and what a desktop the test started said as it was ended
FAILURE_START = re.compile(r"(: Failure$|^==\d+==ERROR|^\[figures\]|^terminate called|pure virtual|^\[desk \d+\])")
# gtest's own markers end what a failure or a desktop's report said
FAILURE_END = re.compile(r"^\[ {0,2}[A-Z ]{2,10}\]")


def failure_lines(case):
    out = (case.findtext("system-out") or "").splitlines()
    picked = []
    i = 0
    while i < len(out) and len(picked) < FAILURE_LINES:
        line = out[i].rstrip()
        if not FAILURE_START.search(line):
            i += 1
            continue
        if line.startswith("[figures]"):
            picked.append(line[:300])
            i += 1
            continue
        # up to eight lines of the failure's message, or of a desktop's report
        span = 8 if not line.startswith("[desk ") else 12
        picked.append(line[:300])
        i += 1
        taken = 0
        while i < len(out) and taken < span and not FAILURE_START.search(out[i].rstrip()) \
                and not FAILURE_END.match(out[i]):
            if out[i].strip():
                picked.append(out[i].rstrip()[:300])
                taken += 1
            i += 1
    if not picked:
        picked = [l.rstrip()[:300] for l in out[-FAILURE_LINES:] if l.strip()]
    return picked[:FAILURE_LINES]


def main():
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"test-report: cannot read {sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    rows = []
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if status in ("notrun", "disabled") or case.find("skipped") is not None:
            rows.append((case.get("name", "?"), status or "skipped", reason(case)))
    print(f"test.sh: {len(rows)} test(s) did not run")
    for name, status, why in rows:
        print(f"  {name} ({status}): {why}")
    failed = [c for c in root.iter("testcase") if c.get("status") == "fail" or c.find("failure") is not None]
    if failed:
        print(f"test.sh: {len(failed)} test(s) failed")
    for case in failed:
        print(f"  {case.get('name', '?')}:")
        for line in failure_lines(case):
            print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
