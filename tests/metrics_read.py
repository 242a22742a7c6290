#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Reads a text in the Prometheus text format from standard input with the
# parser of the Python client library and writes what it read as one JSON
# object: the families (name, type, help) in their order, and every sample
# by "name{label=value,...}" (labels sorted; null for NaN). A text the
# parser refuses ends the script with status 1 and the parser's reason.
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

families = []
samples = {}
try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        families.append([family.name, family.type, family.documentation])
        for sample in family.samples:
            labels = ",".join(f"{name}={value}" for name, value in sorted(sample.labels.items()))
            key = f"{sample.name}{{{labels}}}"
            if key in samples:
                sys.exit(f"sample given twice: {key}")
            samples[key] = None if math.isnan(sample.value) else sample.value
except ValueError as error:
    sys.exit(f"not the text format: {error}")
print(json.dumps({"families": families, "samples": samples}))
