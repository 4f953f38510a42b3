#!/usr/bin/env python3
"""Reads a file in the Prometheus text format with the client library's own
parser and prints each sample as NAME{LABELS} VALUE, one a line, so that a
test can compare what the parser understood with what it expects.

    tests/metrics_format_check.py FILE
Exits 77 when the parser (python3-prometheus-client) is not installed, 1
when the file does not parse."""
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("skipped: python3-prometheus-client is not installed")
    sys.exit(77)

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
try:
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{family.type} {sample.name}{{{labels}}} {sample.value:g}")
except Exception as error:  # the parser raises ValueError and others
    print(f"does not parse: {error}")
    sys.exit(1)
