#!/usr/bin/python3
"""Writes the seed of the fake service for scripts/demo: the demo account with its key, a
few messages in its folders (the change feed, headers encrypted to the demo key) and a few
contacts (encrypted records, as the address book keeps them).

The key is made once, with the app's own key generation (qv-run), and kept in OUT with its
passphrase, so that a demo run after the first finds this computer's copy, the cached key
and the trusted-device mark still valid. OUT/seed.json is written on every run.
"""

import argparse
import datetime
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


# (folder, read, days ago, from, subject); folders are the account's standard ones.
MESSAGES = [
    ("inbox", False, 0, ("Maya Lindqvist", "maya@northwind.example"), "Quarterly planning: draft agenda"),
    ("inbox", False, 0, ("Tomás Ferreira", "tomas@ferreira.example"), "Photos from Saturday"),
    ("inbox", True, 1, ("Quorvelle", "hello@quorvelle.com"), "Welcome to Quorvelle"),
    ("inbox", True, 2, ("Priya Natarajan", "priya@lumen.example"), "Re: Contract review notes"),
    ("inbox", True, 6, ("Jonas Weber", "jonas@weber.example"), "Invoice 2026-118"),
    ("sent", True, 1, ("Maya Lindqvist", "maya@northwind.example"), "Re: Quarterly planning"),
    ("sent", True, 3, ("Priya Natarajan", "priya@lumen.example"), "Contract review notes"),
    ("junk", False, 4, ("Prize Desk", "winner@prizes.example"), "You have been selected!!!"),
]

CONTACTS = [
    {"name": "Maya Lindqvist", "emails": ["maya@northwind.example"], "phone": "+46 70 123 45 67", "note": "", "category": "Work"},
    {"name": "Priya Natarajan", "emails": ["priya@lumen.example"], "phone": "", "note": "Legal", "category": "Work"},
    {"name": "Tomás Ferreira", "emails": ["tomas@ferreira.example"], "phone": "", "note": "", "category": "Friends"},
]


def encrypt_all(qv_run, public_key, texts):
    script = "".join(json.dumps({"cmd": "crypto_encrypt", "args": {
        "plaintext": t, "isBinary": False, "recipients": [public_key], "sign": False, "wildcard": False}}) + "\n"
        for t in texts)
    out = subprocess.run([qv_run], input=script, capture_output=True, text=True, check=True).stdout
    answers = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
    answers = [a for a in answers if "ok" in a or "err" in a]
    if len(answers) != len(texts) or any("err" in a for a in answers):
        raise SystemExit("demo: encrypting the seed failed: %s" % out[:300])
    return [a["ok"] for a in answers]


def feed_and_contacts(qv_run, key):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    me = {"name": "Demo User", "email": EMAIL}
    headers = []
    for folder, _, _, (name, email), subject in MESSAGES:
        other = {"name": name, "email": email}
        h = {"from": [me], "to": [other]} if folder == "sent" else {"from": [other], "to": [me]}
        h["subject"] = subject
        headers.append(json.dumps(h))
    records = [json.dumps({**c, "publicKeyArmored": ""}) for c in CONTACTS]
    blobs = encrypt_all(qv_run, key["publicKeyArmored"], headers + records)
    feed = []
    for i, ((folder, read, days, _, _), blob) in enumerate(zip(MESSAGES, blobs)):
        at = now - datetime.timedelta(days=days, hours=i)
        feed.append({"id": "demo-msg-%d" % (i + 1), "folder": folder, "mailboxId": "mbx-" + USERNAME, "parentId": None,
                     "isRead": read, "hasAttachments": False, "receivedAt": at.isoformat().replace("+00:00", "Z"),
                     "deletedAt": None, "headersBlob": blob})
    contacts = [{"id": "demo-contact-%d" % (i + 1), "blob": b, "updatedAt": now.isoformat().replace("+00:00", "Z")}
                for i, b in enumerate(blobs[len(MESSAGES):])]
    return feed, contacts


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
    feed, contacts = feed_and_contacts(args.qv_run, key)
    seed = {
        "accounts": [{
            "username": USERNAME,
            "primaryEmail": EMAIL,
            "displayName": "Demo User",
            "publicKeyArmored": key["publicKeyArmored"],
            "encryptedPrivateKeyArmored": key["privateKeyArmored"],
            "feed": feed,
            "contacts": contacts,
        }],
    }
    with open(os.path.join(args.out, "seed.json"), "w", encoding="utf-8") as f:
        json.dump(seed, f)


if __name__ == "__main__":
    main()
