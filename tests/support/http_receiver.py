#!/usr/bin/python3
"""An HTTP receiver for the notifier's webhook tests. Listens on 127.0.0.1 (a free port,
printed as "PORT n"), answers every POST and writes one JSON line per request to LOG:
the path, the query, the body and "valid" — whether the payload has the robot's shape and,
for DingTalk and Feishu with a SECRET, whether its signature is right. The answer is what
the service would say (its own error code and text for a bad signature or payload).

http_receiver.py LOG [--status N] [--secret S] [--hold FILE] [--echo]
--status N: answer every request with HTTP status N.
--echo: the answer's body repeats the request line, as some services' error pages do.
--hold FILE: while FILE exists, requests wait before they are answered."""
import argparse
import base64
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None


def dingtalk_ok(query, body):
    if body.get("msgtype") != "markdown":
        return False, (300001, "msgtype invalid")
    md = body.get("markdown", {})
    if not md.get("title") or not md.get("text"):
        return False, (300001, "markdown invalid")
    if args.secret:
        ts = query.get("timestamp", [""])[0]
        sign = query.get("sign", [""])[0]  # parse_qs has undone the URL encoding
        expected = base64.b64encode(hmac.new(args.secret.encode(), f"{ts}\n{args.secret}".encode(),
                                             hashlib.sha256).digest()).decode()
        if not ts or abs(time.time() * 1000 - int(ts)) > 3600 * 1000 or sign != expected:
            return False, (310000, "sign not match")
    return True, (0, "ok")


def wecom_ok(body):
    if body.get("msgtype") != "markdown" or not body.get("markdown", {}).get("content"):
        return False, (40008, "invalid message type")
    return True, (0, "ok")


def feishu_ok(body):
    if body.get("msg_type") != "text" or not body.get("content", {}).get("text"):
        return False, (9499, "Bad Request")
    if args.secret:
        ts = body.get("timestamp", "")
        key = f"{ts}\n{args.secret}".encode()
        expected = base64.b64encode(hmac.new(key, b"", hashlib.sha256).digest()).decode()
        if not ts or abs(time.time() - int(ts)) > 3600 or body.get("sign") != expected:
            return False, (19021, "sign match fail or timestamp is not within one hour from current time")
    return True, (0, "success")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        valid, (code, text) = True, (0, "ok")
        if body is None:
            valid, (code, text) = False, (400, "not json")
        elif url.path.endswith("/dingtalk"):
            valid, (code, text) = dingtalk_ok(query, body)
        elif url.path.endswith("/wecom"):
            valid, (code, text) = wecom_ok(body)
        elif url.path.endswith("/feishu"):
            valid, (code, text) = feishu_ok(body)
        record = {"path": url.path, "query": url.query, "body": body, "valid": valid}
        with open(args.log, "a") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        while args.hold and os.path.exists(args.hold):
            time.sleep(0.02)
        status = args.status or 200
        if url.path.endswith("/feishu"):
            answer = {"code": code, "msg": text}
        else:
            answer = {"errcode": code, "errmsg": text}
        data = json.dumps(answer).encode()
        kind = "application/json"
        if args.echo:
            data = f"Forbidden: {self.requestline}".encode()
            kind = "text/plain"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--secret", default="")
    parser.add_argument("--hold", default="")
    parser.add_argument("--echo", action="store_true")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
