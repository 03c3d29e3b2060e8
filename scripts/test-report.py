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


FAILURE_LINES = 10
# gtest's "<file>:<line>: Failure", a sanitizer's report, a test's own figures
FAILURE_START = re.compile(r"(: Failure$|^==\d+==ERROR|^\[figures\]|^terminate called|pure virtual)")


def failure_lines(case):
    out = (case.findtext("system-out") or "").splitlines()
    picked = []
    for i, line in enumerate(out):
        if FAILURE_START.search(line.rstrip()):
            span = 1 if line.startswith("[figures]") else 4
            picked.extend(l.rstrip()[:300] for l in out[i:i + span] if l.strip())
        if len(picked) >= FAILURE_LINES:
            break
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
