#!/usr/bin/python3
"""A scriptable stand-in for the Quorvelle service, for native and page tests.

One HTTPS server on 127.0.0.1 with a CA made at start-up. Every request is recorded as
received; every answer is scripted by the test through a routes file (or the admin
endpoints). See README.md in this directory.

Standard library only, plus the openssl command-line tool for the test certificates.
"""

import argparse
import base64
import gzip
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from signin import SignIn

DEFAULT_HOSTS = [
    "api.quorvelle.com",
    "eu.api.quorvelle.com",
    "us.api.quorvelle.com",
    "www.quorvelle.com",
]


def make_certificates(directory, hosts):
    """A throw-away CA and a server certificate for `hosts` and 127.0.0.1 (EC P-256); a
    restart on the same directory keeps the ones it made, so clients still trust it."""
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    def fresh_for_an_hour(cert):
        return subprocess.run(["openssl", "x509", "-checkend", "3600", "-noout", "-in", cert],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    # A state directory kept for days (scripts/demo) outlives the two-day certificates: then
    # new ones are made, and the client is handed the new CA.
    if all(os.path.exists(f) for f in (ca_pem, pem, key)) and fresh_for_an_hour(pem):
        return ca_pem, pem, key

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Quorvelle fake service test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + hosts[0])
    san = ",".join(["DNS:" + h for h in hosts] + ["IP:127.0.0.1"])
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def announce_code(username, code, purpose=None):
    """Each code sent goes to standard output, as the e-mail would go to the user (with the
    purpose of a confirmation code: "passphrase", "delete", "external-email")."""
    doc = {"username": username, "code": code}
    if purpose:
        doc["purpose"] = purpose
    sys.stdout.write("CODE " + json.dumps(doc) + "\n")
    sys.stdout.flush()


class State:
    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.routes_path = os.path.join(directory, "routes.json")
        self.requests_path = os.path.join(directory, "requests.jsonl")
        self.used = {}  # route index -> times used
        self.routes_stamp = None
        self.uploads = {}  # session id -> {"start", "data", "completed", "fileId"}
        self.upload_count = 0
        # Accounts, codes and sessions survive a restart on the same directory.
        self.signin = SignIn(on_code=announce_code, state_path=os.path.join(directory, "signin.json"))
        open(self.requests_path, "a").close()

    def routes(self):
        try:
            with open(self.routes_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        if data != self.routes_stamp:
            self.routes_stamp = data
            self.used = {}
        doc = json.loads(data.decode("utf-8") or "{}")
        return doc.get("routes", []) if isinstance(doc, dict) else doc

    def set_routes(self, doc):
        tmp = self.routes_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(doc, f)
        os.replace(tmp, self.routes_path)

    def record(self, entry):
        with self.lock:
            with open(self.requests_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

    def pick(self, method, path, query):
        with self.lock:
            for i, r in enumerate(self.routes()):
                if "method" in r and r["method"] != method:
                    continue
                if "path" in r and r["path"] != path:
                    continue
                if "pathPrefix" in r and not path.startswith(r["pathPrefix"]):
                    continue
                if "query" in r and r["query"] != query:
                    continue
                if "times" in r and self.used.get(i, 0) >= r["times"]:
                    continue
                self.used[i] = self.used.get(i, 0) + 1
                return r
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuorvelleFake/1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n else b""

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def dispatch(self):
        body = self.read_body()
        target = self.path
        path, _, query = target.partition("?")
        state = self.server.state
        if path.startswith("/__fake/"):
            return self.admin(path, body)
        route = state.pick(self.command, path, query)
        entry = {
            "method": self.command,
            "target": target,
            "path": path,
            "query": query,
            "version": self.request_version,
            "peerPort": self.client_address[1],
            "headers": [[k, v] for k, v in self.headers.items()],
            "bodyLen": len(body),
            "bodySha256": hashlib.sha256(body).hexdigest(),
        }
        if route is None or route.get("recordBody", True):
            entry["bodyB64"] = base64.b64encode(body).decode("ascii")
        state.record(entry)
        drop_after = False
        answer_after = 0.0
        if route is not None and route.get("passThrough"):
            # A slow service: the wait, then the built-in answer (or, with dropConnection,
            # the request carried out and its answer lost; with delayAnswer, carried out and
            # answered that many seconds later).
            time.sleep(float(route.get("delayHead", 0)))
            drop_after = bool(route.get("dropConnection"))
            answer_after = float(route.get("delayAnswer", 0))
            route = None
        if route is None and state.signin.active():
            route = state.signin.handle(self.command, path, query, list(self.headers.items()), body)
        if drop_after:
            route = {"dropConnection": True}
        if answer_after > 0:
            time.sleep(answer_after)
        if route is None:
            route = {"status": 404, "headers": [["Content-Type", "application/json"]],
                     "body": json.dumps({"error": "no route", "path": path})}
        if "uploads" in route:
            route = self.upload_session(route, path, query, body)
        self.answer(route)

    def upload_session(self, route, path, query, body):
        """The resumable upload sessions under `base` (default /api/files/uploads)."""
        opts = route["uploads"] if isinstance(route["uploads"], dict) else {}
        base = opts.get("base", "/api/files/uploads")
        state = self.server.state

        def js(status, doc):
            return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(doc)}

        if not path.startswith(base):
            return js(404, {"error": "no route", "path": path})
        rest = path[len(base):]
        with state.lock:
            if rest == "" and self.command == "POST":
                state.upload_count += 1
                sid = opts.get("idPrefix", "up-") + str(state.upload_count)
                state.uploads[sid] = {"start": json.loads(body.decode("utf-8") or "null"),
                                      "data": bytearray(), "completed": False, "fileId": None}
                return js(201, {"id": sid, "receivedBytes": 0})
            if not rest.startswith("/"):
                return js(404, {"error": "no route", "path": path})
            segs = rest[1:].split("/")
            sid = urllib.parse.unquote(segs[0])
            tail = segs[1:]
            session = state.uploads.get(sid)
            if session is None or session["completed"]:
                return js(404, {"error": "no upload session"})
            data = session["data"]
            if tail == [] and self.command == "GET":
                return js(200, {"id": sid, "receivedBytes": len(data), "done": None})
            if tail == [] and self.command == "DELETE":
                del state.uploads[sid]
                return {"status": 204}
            if tail == ["chunk"] and self.command == "PUT":
                offset = int(urllib.parse.parse_qs(query).get("offset", ["-1"])[0])
                if offset < 0 or offset > len(data):
                    return js(409, {"id": sid, "receivedBytes": len(data)})
                del data[offset:]
                data += body
                return js(200, {"id": sid, "receivedBytes": len(data)})
            if tail == ["complete"] and self.command == "POST":
                session["completed"] = True
                session["fileId"] = "file-" + sid
                return js(201, {"id": session["fileId"], "sizeBytes": len(data),
                                "sha256": hashlib.sha256(data).hexdigest()})
        return js(404, {"error": "no route", "path": path})

    def admin(self, path, body):
        state = self.server.state
        if path == "/__fake/routes" and self.command in ("PUT", "POST"):
            state.set_routes(json.loads(body.decode("utf-8")))
            return self.answer({"status": 204})
        if path == "/__fake/requests" and self.command == "GET":
            with open(state.requests_path, "rb") as f:
                lines = [json.loads(l) for l in f.read().decode("utf-8").splitlines() if l]
            return self.answer({"status": 200, "headers": [["Content-Type", "application/json"]],
                                "body": json.dumps(lines)})
        if path == "/__fake/uploads" and self.command == "GET":
            with state.lock:
                doc = {sid: {"start": u["start"], "receivedBytes": len(u["data"]),
                             "sha256": hashlib.sha256(u["data"]).hexdigest(),
                             "completed": u["completed"], "fileId": u["fileId"]}
                       for sid, u in state.uploads.items()}
            return self.answer({"status": 200, "headers": [["Content-Type", "application/json"]],
                                "body": json.dumps(doc)})
        if path == "/__fake/uploads" and self.command == "DELETE":
            with state.lock:
                state.uploads.clear()
            return self.answer({"status": 204})
        if path == "/__fake/accounts" and self.command in ("PUT", "POST"):
            state.signin.seed(json.loads(body.decode("utf-8")))
            return self.answer({"status": 204})
        if path == "/__fake/accounts" and self.command == "GET":
            return self.json_answer(state.signin.admin_accounts())
        if path == "/__fake/feed" and self.command == "POST":
            doc = json.loads(body.decode("utf-8"))
            state.signin.append_feed(doc["username"], doc["changes"])
            return self.answer({"status": 204})
        if path == "/__fake/files" and self.command == "POST":
            return self.json_answer(state.signin.files_admin(json.loads(body.decode("utf-8"))))
        if path == "/__fake/boards" and self.command == "POST":
            return self.json_answer(state.signin.boards_admin(json.loads(body.decode("utf-8"))))
        if path == "/__fake/confirm-codes" and self.command == "GET":
            return self.json_answer(state.signin.admin_confirm_codes())
        if path == "/__fake/codes" and self.command == "GET":
            return self.json_answer(state.signin.admin_codes())
        if path == "/__fake/clock" and self.command == "POST":
            state.signin.advance(json.loads(body.decode("utf-8")).get("advance", 0))
            return self.answer({"status": 204})
        if path == "/__fake/account-key" and self.command == "POST":
            doc = json.loads(body.decode("utf-8"))
            state.signin.set_account_key(doc["username"], doc["encryptedPrivateKeyArmored"])
            return self.answer({"status": 204})
        if path == "/__fake/sessions" and self.command == "DELETE":
            state.signin.end_sessions()
            return self.answer({"status": 204})
        if path == "/__fake/requests" and self.command == "DELETE":
            with state.lock:
                open(state.requests_path, "w").close()
            return self.answer({"status": 204})
        return self.answer({"status": 404})

    def json_answer(self, doc):
        return self.answer({"status": 200, "headers": [["Content-Type", "application/json"]], "body": json.dumps(doc)})

    def answer(self, r):
        if r.get("delayHead"):
            time.sleep(float(r["delayHead"]))
        if r.get("dropConnection"):
            self.close_connection = True
            return
        status = int(r.get("status", 200))
        if "bodyB64" in r:
            body = base64.b64decode(r["bodyB64"])
        else:
            body = r.get("body", "").encode("utf-8")
        headers = [(h[0], h[1]) for h in r.get("headers", [])]
        if r.get("gzip") or r.get("brokenGzip"):
            gz = gzip.compress(body)
            if r.get("brokenGzip"):
                gz = gz[:10] + bytes(b ^ 0x5A for b in gz[10:])
            body = gz
            headers.append(("Content-Encoding", "gzip"))
        declared = len(body)
        stall = r.get("stallBody")
        if stall:
            send_now = body[: int(r.get("stallAfter", len(body) // 2))]
        else:
            send_now = body
        reason = r.get("reason", self.responses.get(status, ("",))[0] if status in self.responses else "")
        out = ("HTTP/1.1 %d %s\r\n" % (status, reason)).encode("latin-1")
        names = {h[0].lower() for h in headers}
        for name, value in headers:
            out += name.encode("latin-1") + b": " + value.encode("utf-8") + b"\r\n"
        if "content-length" not in names and not (status < 200 or status in (204, 304)) and self.command != "HEAD":
            out += b"Content-Length: %d\r\n" % declared
        if r.get("close"):
            out += b"Connection: close\r\n"
            self.close_connection = True
        out += b"\r\n"
        try:
            self.wfile.write(out)
            if self.command != "HEAD":
                self.wfile.write(send_now)
            self.wfile.flush()
            if stall:
                # Keep the connection open without sending more, until the client gives up.
                deadline = time.time() + float(r.get("stallSeconds", 30))
                self.connection.settimeout(0.1)
                while time.time() < deadline:
                    try:
                        if self.connection.recv(1) == b"":
                            break
                    except (TimeoutError, ssl.SSLWantReadError, BlockingIOError, OSError) as e:
                        if not isinstance(e, (TimeoutError, ssl.SSLWantReadError, BlockingIOError)):
                            break
                self.close_connection = True
        except (ConnectionError, ssl.SSLError):
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="state directory: certificates, routes.json, requests.jsonl")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--hosts", default=",".join(DEFAULT_HOSTS))
    ap.add_argument("--seed", help="JSON file: {\"accounts\": [...], \"routes\": [...]} to start with")
    ap.add_argument("--seed-if-new", action="store_true",
                    help="use --seed only when the state directory holds no accounts yet (a restart "
                         "keeps the service's state: sessions, mail sent, the change feed)")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    hosts = [h for h in args.hosts.split(",") if h]
    ca, cert, key = make_certificates(args.dir, hosts)

    srv = Server(("127.0.0.1", args.port), Handler)
    srv.state = State(args.dir)
    if args.seed and not (args.seed_if_new and srv.state.signin.active()):
        with open(args.seed, encoding="utf-8") as f:
            seed = json.load(f)
        srv.state.signin.seed(seed)
        if "routes" in seed:
            srv.state.set_routes({"routes": seed["routes"]})
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    port = srv.server_address[1]
    ready = {"port": port, "ca": ca, "dir": args.dir, "pid": os.getpid()}
    with open(os.path.join(args.dir, "ready.json.tmp"), "w") as f:
        json.dump(ready, f)
    os.replace(os.path.join(args.dir, "ready.json.tmp"), os.path.join(args.dir, "ready.json"))
    sys.stdout.write("READY " + json.dumps(ready) + "\n")
    sys.stdout.flush()
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
