#!/usr/bin/env python3
"""Prints quellor serve's values as they change, read from its server-sent
events with Python's standard library alone.

    python3 serve_client.py [URL] [COUNT]

URL is the server's (default http://127.0.0.1:8370/); COUNT, if given, is
how many messages to print before it ends.
"""
import json
import sys
import urllib.request

url = sys.argv[1] if len(sys.argv) > 1 else "http://127.0.0.1:8370/"
count = int(sys.argv[2]) if len(sys.argv) > 2 else None

values = {}
with urllib.request.urlopen(url.rstrip("/") + "/events") as stream:
    data = []
    for raw in stream:
        line = raw.decode("utf-8").rstrip("\r\n")
        if line.startswith("data:"):
            data.append(line[5:].removeprefix(" "))
            continue
        if line or not data:
            continue  # "retry:" and comments; a message ends at an empty line
        message = json.loads("\n".join(data))
        data = []
        if message["event"] in ("state", "values"):
            values.update(message["values"])
            for name, error in message["errors"].items():
                values[name] = "error: " + error["message"]
            print(", ".join(f"{name}={value}" for name, value in values.items()), flush=True)
        else:
            # attach, game, detach, waiting: the session's events.
            print("--", message["event"], message.get("gameCode", message.get("reason", "")), flush=True)
        if count is not None:
            count -= 1
            if count == 0:
                break
