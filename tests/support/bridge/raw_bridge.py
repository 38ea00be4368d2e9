#!/usr/bin/env python3
"""A scripted peer that prints fixed lines, for the Helper's wire tests of the
bridge (what a real MCP server never sends). Usage: raw_bridge.py SCRIPT.json

SCRIPT: {"replies": [[line, ...], ...], "then": "hang" | "close",
         "big_line_bytes": n}
For the k-th request read from standard input (a line with an "id"), the
k-th list of lines is printed at once, each with "{id}" replaced by the
request's id.
Notifications are ignored. When the lists run out, "close" ends the process
and "hang" keeps reading without answering. "big_line_bytes" prints one line
of that many "x" for the first request after the lists.
"""
import json
import sys

script = json.load(open(sys.argv[1]))
replies = script.get("replies", [])
count = 0
out = sys.stdout
for raw in sys.stdin:
    try:
        message = json.loads(raw)
    except ValueError:
        continue
    if "id" not in message:
        continue
    if count == len(replies) and script.get("big_line_bytes"):
        out.write("x" * script["big_line_bytes"] + "\n")
        out.flush()
        count += 1
        continue
    if count >= len(replies):
        if script.get("then") == "close":
            break
        continue
    # One write for the whole list, so that its lines reach the Helper
    # together (even with PYTHONUNBUFFERED set).
    out.write("".join(line.replace("{id}", str(message["id"])) + "\n" for line in replies[count]))
    out.flush()
    count += 1
