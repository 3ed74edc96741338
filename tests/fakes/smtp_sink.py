#!/usr/bin/python3
"""SMTP sink for the mail tests: aiosmtpd on 127.0.0.1 with AUTH (PLAIN, LOGIN) for one
user, in one of three transport modes, recording every accepted message. --no-plain leaves
only LOGIN on offer.

  /usr/bin/python3 smtp_sink.py --dir DIR --mode none|starttls|tls --user U --password P [--no-plain]

DIR must hold cert.pem and key.pem for the TLS modes. Prints one line
READY {"port": N} when listening and runs until SIGTERM. Each accepted message is appended
to DIR/messages.jsonl as {"from", "to", "dataB64"}.
"""
import argparse
import base64
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        entry = {"from": envelope.mail_from, "to": list(envelope.rcpt_tos),
                 "dataB64": base64.b64encode(envelope.original_content or envelope.content).decode()}
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(entry) + "\n")
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--mode", choices=["none", "starttls", "tls"], required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--no-plain", action="store_true")
    a = ap.parse_args()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == a.user.encode()
              and auth_data.password == a.password.encode())
        return AuthResult(success=ok, handled=False)

    ctx = None
    if a.mode != "none":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(a.dir, "cert.pem"), os.path.join(a.dir, "key.pem"))
    kwargs = dict(authenticator=authenticator, auth_require_tls=False, auth_required=True)
    if a.no_plain:
        kwargs.update(auth_exclude_mechanism=["PLAIN"])
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True)
    port = free_port()
    controller = Controller(Recorder(os.path.join(a.dir, "messages.jsonl")), hostname="127.0.0.1", port=port,
                            ssl_context=ctx if a.mode == "tls" else None, server_hostname="localhost", **kwargs)
    controller.start()
    print("READY " + json.dumps({"port": port}), flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    sys.exit(main())
