#!/usr/bin/python3
"""A scripted mail server for answers real servers don't give: odd greetings, refusals,
stalls, bytes after an upgrade answer.

  /usr/bin/python3 mail_script_server.py --dir DIR

DIR/script.json is {"connections": [[STEP, ...], ...]}: connection n runs list n (the last
list again for later connections). It is read again for every connection. Steps:

  {"send": "text"}          write the text (UTF-8; "\\n" as given, so write "\\r\\n")
  {"sendB64": "..."}        write raw bytes
  {"sendRepeat": "text", "count": N}  write the text N times (large answers)
  {"trickle": "text", "everyMs": N}  write the text a byte at a time, N ms apart
  {"sleepMs": N}            wait N ms
  {"read": true}            read one line (recorded)
  {"readUntil": "TAG"}      read lines (recorded) until one begins with TAG
  {"tls": true}             TLS handshake as the server (DIR/cert.pem, DIR/key.pem)
  {"tls": "NAME"}           the same with DIR/NAME-cert.pem and DIR/NAME-key.pem
  {"stall": true}           read and drop until the client closes
  {"close": true}           close the connection

Every received line is appended to DIR/lines.jsonl as {"conn": n, "line": text}. Prints
READY {"port": N} on standard output once listening; runs until SIGTERM.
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
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    lock = threading.Lock()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("READY " + json.dumps({"port": srv.getsockname()[1]}), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def record(n, line):
        with lock, open(os.path.join(a.dir, "lines.jsonl"), "a") as f:
            f.write(json.dumps({"conn": n, "line": line.decode("utf-8", "replace")}) + "\n")

    def serve(conn, n):
        with open(os.path.join(a.dir, "script.json")) as f:
            conns = json.load(f)["connections"]
        steps = conns[min(n, len(conns) - 1)]
        sock = conn
        buf = b""

        def read_line():
            nonlocal buf
            while b"\n" not in buf:
                chunk = sock.recv(4096)
                if not chunk:
                    raise EOFError
                buf += chunk
            line, buf = buf.split(b"\n", 1)
            record(n, line.rstrip(b"\r"))
            return line

        try:
            for step in steps:
                if "send" in step:
                    sock.sendall(step["send"].encode())
                elif "sendB64" in step:
                    sock.sendall(base64.b64decode(step["sendB64"]))
                elif "sendRepeat" in step:
                    unit = step["sendRepeat"].encode()
                    left = step["count"]
                    per = max(1, (1 << 20) // max(1, len(unit)))
                    block = unit * per
                    while left >= per:
                        sock.sendall(block)
                        left -= per
                    sock.sendall(unit * left)
                elif "trickle" in step:
                    for byte in step["trickle"].encode():
                        sock.sendall(bytes([byte]))
                        time.sleep(step["everyMs"] / 1000)
                elif "sleepMs" in step:
                    time.sleep(step["sleepMs"] / 1000)
                elif "read" in step:
                    read_line()
                elif "readUntil" in step:
                    while not read_line().startswith(step["readUntil"].encode()):
                        pass
                elif "tls" in step:
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    prefix = step["tls"] + "-" if isinstance(step["tls"], str) else ""
                    ctx.load_cert_chain(os.path.join(a.dir, prefix + "cert.pem"), os.path.join(a.dir, prefix + "key.pem"))
                    sock = ctx.wrap_socket(sock, server_side=True)
                    buf = b""
                elif "stall" in step:
                    while sock.recv(4096):
                        pass
                    break
                elif "close" in step:
                    break
        except (EOFError, OSError, ssl.SSLError):
            pass
        try:
            sock.close()
        except OSError:
            pass

    n = 0
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()
        n += 1


if __name__ == "__main__":
    sys.exit(main())
