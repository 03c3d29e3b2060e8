#!/usr/bin/env python3
"""Prints every test of a ctest JUnit report that did not run, with its reason:
the skip message the test gave, or why ctest did not run it. Usage:
skipped-tests.py REPORT.xml"""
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


def main():
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skipped-tests: cannot read {sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    rows = []
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if status in ("notrun", "disabled") or case.find("skipped") is not None:
            rows.append((case.get("name", "?"), status or "skipped", reason(case)))
    print(f"test.sh: {len(rows)} test(s) did not run")
    for name, status, why in rows:
        print(f"  {name} ({status}): {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
