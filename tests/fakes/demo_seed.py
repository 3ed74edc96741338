#!/usr/bin/python3
"""Writes the seed of the fake service for scripts/demo: the demo account with its key.

The key is made once, with the app's own key generation (qv-run), and kept in OUT with its
passphrase, so that a demo run after the first finds this computer's copy, the cached key
and the trusted-device mark still valid. OUT/seed.json is written on every run.
"""

import argparse
import json
import os
import secrets
import subprocess

USERNAME = "demo"
EMAIL = "demo@quorvelle.com"


def make_key(qv_run, passphrase):
    script = json.dumps({"cmd": "crypto_generate_key",
                         "args": {"userId": "Demo User <%s>" % EMAIL, "passphrase": passphrase}}) + "\n"
    out = subprocess.run([qv_run], input=script, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        doc = json.loads(line)
        if "ok" in doc:
            return doc["ok"]
        if "err" in doc:
            raise SystemExit("demo: key generation failed: " + doc["err"])
    raise SystemExit("demo: qv-run gave no answer")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qv-run", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    key_file = os.path.join(args.out, "account.json")
    pass_file = os.path.join(args.out, "passphrase")
    if not os.path.exists(key_file):
        # Readable words, so that it can be typed from the terminal.
        words = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron", "indigo", "juniper"]
        passphrase = "-".join(secrets.choice(words) for _ in range(4))
        key = make_key(args.qv_run, passphrase)
        fd = os.open(pass_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(passphrase)
        fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(key, f)
    with open(key_file, encoding="utf-8") as f:
        key = json.load(f)
    seed = {
        "accounts": [{
            "username": USERNAME,
            "primaryEmail": EMAIL,
            "displayName": "Demo User",
            "publicKeyArmored": key["publicKeyArmored"],
            "encryptedPrivateKeyArmored": key["privateKeyArmored"],
        }],
    }
    with open(os.path.join(args.out, "seed.json"), "w", encoding="utf-8") as f:
        json.dump(seed, f)


if __name__ == "__main__":
    main()
