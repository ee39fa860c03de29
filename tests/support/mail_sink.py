#!/usr/bin/python3
"""An SMTP server for the notifier's tests (aiosmtpd): writes every message it accepts to a
directory as JSON (sender, recipients, content) and prints "READY" once it serves.

mail_sink.py PORT DIRECTORY MODE [CERT KEY] [USER PASSWORD]
MODE: plain, starttls (STARTTLS required) or smtps; with USER and PASSWORD a login is
required (and only taken over TLS)."""
import json
import os
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Sink:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.directory, f"mail-{self.count:04d}.json")
        content = envelope.original_content or envelope.content
        if isinstance(content, bytes):
            content = content.decode("utf-8", "replace")
        record = {"from": envelope.mail_from, "to": envelope.rcpt_tos, "content": content,
                  "login": getattr(session, "authenticated", False)}
        with open(path + ".tmp", "w") as f:
            json.dump(record, f, ensure_ascii=False)
        os.rename(path + ".tmp", path)
        return "250 OK"


def main():
    port, directory, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    rest = sys.argv[4:]
    kwargs = {}
    context = None
    if mode in ("starttls", "smtps"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(rest[0], rest[1])
        rest = rest[2:]
    if mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    elif mode == "smtps":
        kwargs.update(ssl_context=context)
    if rest:
        user, password = rest[0].encode(), rest[1].encode()

        def check(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == user and auth_data.password == password
            return AuthResult(success=ok, handled=False)

        # aiosmtpd counts only STARTTLS as TLS; an SMTPS connection is TLS from the start.
        kwargs.update(authenticator=check, auth_required=True,
                      auth_require_tls=mode == "starttls")
    controller = Controller(Sink(directory), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print("READY", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
