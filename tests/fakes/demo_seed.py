#!/usr/bin/python3
"""Writes the seed of the fake service for scripts/demo: the demo account with its key, a
few messages in its folders (the change feed, every part encrypted to the demo key, with
bodies, raw forms and attachments, so that each view of the reader has something to show)
and a few contacts (encrypted records, as the address book keeps them).

The messages: a plain one, a formatted one with an inline picture and a photo attached, one
with a document attached, and a signed one from a second service account ("hello", the
team's own address), whose key signs its parts so that the reader can verify them.

The keys are made once, with the app's own key generation (qv-run), and kept in OUT with the
demo passphrase, so that a demo run after the first finds this computer's copy, the cached
key and the trusted-device mark still valid. OUT/seed.json is written on every run (the fake
takes it only when its state is new: see scripts/demo).
"""

import argparse
import base64
import datetime
import json
import math
import os
import secrets
import struct
import subprocess
import zlib

USERNAME = "demo"
EMAIL = "demo@quorvelle.com"
TEAM = ("hello", "hello@quorvelle.com", "Quorvelle")


def run_script(qv_run, lines):
    script = "".join(json.dumps(l) + "\n" for l in lines)
    out = subprocess.run([qv_run], input=script, capture_output=True, text=True, check=True).stdout
    answers = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
    answers = [a for a in answers if "ok" in a or "err" in a]
    if len(answers) != len(lines) or any("err" in a for a in answers):
        bad = next((a["err"] for a in answers if "err" in a), out[:300])
        raise SystemExit("demo: qv-run failed: %s" % bad)
    return [a["ok"] for a in answers]


def make_key(qv_run, user_id, passphrase):
    return run_script(qv_run, [{"cmd": "crypto_generate_key", "args": {"userId": user_id, "passphrase": passphrase}}])[0]


def kept_key(qv_run, out, name, user_id, passphrase=None):
    """The key kept in OUT/{name}.json (made on first use); the team key's passphrase is kept
    beside it, the demo's in OUT/passphrase."""
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        key = make_key(qv_run, user_id, passphrase)
        key["passphrase"] = passphrase if name != "account" else None
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(key, f)
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# ---- pictures ----------------------------------------------------------------------------

def png(width, height, pixel):
    """A PNG of RGB pixels from pixel(x, y) -> (r, g, b)."""
    rows = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def harbour(width, height):
    """A harbour at dusk: sky, sun, sea with its reflection."""
    horizon = int(height * 0.62)
    sun_x, sun_y, sun_r = width * 0.68, horizon - height * 0.12, height * 0.11

    def pixel(x, y):
        if y < horizon:
            t = y / horizon
            r, g, b = 38 + 200 * t, 52 + 110 * t, 110 + 20 * t
            d = math.hypot(x - sun_x, y - sun_y)
            if d < sun_r:
                return (255, 214, 120)
            glow = max(0.0, 1 - d / (sun_r * 4))
            return (min(255, int(r + 60 * glow)), min(255, int(g + 40 * glow)), int(b))
        t = (y - horizon) / (height - horizon)
        ripple = math.sin(x / 7.0 + y * 1.3) * 0.5 + 0.5
        if abs(x - sun_x) < sun_r * (1 - t * 0.6) and ripple > 0.45:
            return (240, 190, 110)
        return (int(20 + 30 * (1 - t)), int(60 + 40 * (1 - t)), int(100 + 50 * (1 - t)))

    return png(width, height, pixel)


# ---- messages ----------------------------------------------------------------------------

CRLF = "\r\n"


def b64_lines(data):
    text = base64.b64encode(data).decode("ascii")
    return CRLF.join(text[i:i + 76] for i in range(0, len(text), 76))


def raw_message(sender, to, subject, date, text, html=None, inline=None):
    """The message as it travelled: text/plain alone, or text and HTML with the inline
    picture as a related part named by its Content-ID."""
    head = [
        "From: %s <%s>" % sender,
        "To: %s <%s>" % to,
        "Subject: %s" % subject,
        "Date: %s" % date.strftime("%a, %d %b %Y %H:%M:%S +0000"),
        "Message-ID: <%s@demo.quorvelle.test>" % secrets.token_hex(8),
        "MIME-Version: 1.0",
    ]
    plain = ["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64", "",
             b64_lines(text.encode("utf-8"))]
    if html is None:
        return CRLF.join(head + plain) + CRLF
    alt = ["Content-Type: multipart/alternative; boundary=\"alt-demo\"", "", "--alt-demo", *plain,
           "--alt-demo", "Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: base64", "",
           b64_lines(html.encode("utf-8")), "--alt-demo--"]
    if inline is None:
        return CRLF.join(head + alt) + CRLF
    cid, name, data = inline
    related = ["Content-Type: multipart/related; boundary=\"rel-demo\"", "", "--rel-demo", *alt, "--rel-demo",
               "Content-Type: image/png; name=\"%s\"" % name, "Content-Transfer-Encoding: base64",
               "Content-ID: <%s>" % cid, "Content-Disposition: inline; filename=\"%s\"" % name, "",
               b64_lines(data), "--rel-demo--"]
    return CRLF.join(head + related) + CRLF


PLANNING = """Hi,

Here is a first cut of the agenda for Thursday's planning session:

1. Where we stand after Q3 (10 min)
2. Hiring plan for the platform team (20 min)
3. Budget for the spring release (20 min)
4. Anything else

If you want a topic added, reply by Wednesday noon.

Maya"""

PHOTOS_TEXT = """Hey!

A few pictures from Saturday at the harbour. The sunset one came out best; the big one is attached.

Tomás"""

PHOTOS_HTML = """<div style="font-family: sans-serif; font-size: 15px; color: #1f2933">
<p>Hey!</p>
<p>A few pictures from Saturday at the <b>harbour</b>. The sunset one came out best:</p>
<p><img src="cid:harbour-small@demo" alt="The harbour at dusk" width="240" height="150" style="border-radius: 8px"></p>
<ul><li>Boat tour: <i>10:00</i></li><li>Lunch at the pier: <i>12:30</i></li></ul>
<p style="color: #52606d">The big one is attached. &mdash; Tom&aacute;s</p>
</div>"""

WELCOME = """Welcome to Quorvelle, Demo User!

Your mail, contacts and files are encrypted on this computer before they leave it. This message is signed by the Quorvelle team: the reader checked the signature against our key, which is why it shows "Signed".

Try these:
- open the other messages in your inbox (one is formatted and has a photo attached),
- write a message to yourself (demo@quorvelle.com) and press Send; it arrives after a sync,
- lock the app and unlock it again.

The Quorvelle team"""

CONTRACT = """Thanks for the notes. I went through them with our lawyer; two points are left:

- the notice period (we suggest 60 days instead of 30),
- the liability cap in section 7.

Everything else is fine with us.

Priya"""

INVOICE = """Hello,

please find attached invoice 2026-118 for the November work.

Payment within 30 days, as usual.

Best regards,
Jonas Weber"""

INVOICE_CSV = """item,hours,rate,amount
Design review,6,95.00,570.00
Workshop,4,95.00,380.00
Travel,,,"84.50"
Total,,,1034.50
"""

# (folder, read, days ago, other party, subject, text, extras); extras: html, inline,
# attachments [(name, type, bytes)], signed (from the team account, source "quorvelle").
def messages():
    small, big = harbour(240, 150), harbour(640, 400)
    return [
        ("inbox", False, 0, ("Maya Lindqvist", "maya@northwind.example"), "Quarterly planning: draft agenda", PLANNING, {}),
        ("inbox", False, 0, ("Tomás Ferreira", "tomas@ferreira.example"), "Photos from Saturday", PHOTOS_TEXT,
         {"html": PHOTOS_HTML, "inline": ("harbour-small@demo", "harbour-small.png", small),
          "attachments": [("harbour-at-dusk.png", "image/png", big)]}),
        ("inbox", True, 1, TEAM[2:] + TEAM[1:2], "Welcome to Quorvelle", WELCOME, {"signed": True}),
        ("inbox", True, 2, ("Priya Natarajan", "priya@lumen.example"), "Re: Contract review notes", CONTRACT, {}),
        ("inbox", True, 6, ("Jonas Weber", "jonas@weber.example"), "Invoice 2026-118", INVOICE,
         {"attachments": [("invoice-2026-118.csv", "text/csv", INVOICE_CSV.encode("utf-8"))]}),
        ("sent", True, 1, ("Maya Lindqvist", "maya@northwind.example"), "Re: Quarterly planning",
         "Looks good. Can we add ten minutes for the office move?\n\nDemo", {}),
        ("sent", True, 3, ("Priya Natarajan", "priya@lumen.example"), "Contract review notes",
         "Hi Priya,\n\nour notes on the draft are below. Mostly wording; section 7 needs a closer look.\n\nDemo", {}),
        ("junk", False, 4, ("Prize Desk", "winner@prizes.example"), "You have been selected!!!",
         "Claim your prize now! Reply with your bank details.", {}),
    ]


CONTACTS = [
    {"name": "Maya Lindqvist", "emails": ["maya@northwind.example"], "phone": "+46 70 123 45 67", "note": "", "category": "Work"},
    {"name": "Priya Natarajan", "emails": ["priya@lumen.example"], "phone": "", "note": "Legal", "category": "Work"},
    {"name": "Tomás Ferreira", "emails": ["tomas@ferreira.example"], "phone": "", "note": "", "category": "Friends"},
]


def iso(t):
    return t.isoformat().replace("+00:00", "Z")


def seed_account(qv_run, key, team):
    """The demo account's feed, stored messages and contacts, every part encrypted to its key;
    the signed message's parts are signed with the team key, the others with none."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    me = ("Demo User", EMAIL)
    plan = []  # (index, what, plaintext, signed)
    built = []
    for i, (folder, read, days, other, subject, text, extra) in enumerate(messages()):
        at = now - datetime.timedelta(days=days, hours=i)
        sender, to = (me, other) if folder == "sent" else (other, me)
        signed = extra.get("signed", False)
        atts = []
        for n, (name, ctype, data) in enumerate(extra.get("attachments", [])):
            atts.append({"id": "demo-att-%d-%d" % (i + 1, n + 1), "filename": name, "contentType": ctype,
                         "sizeBytes": len(data), "data": data})
        headers = {
            "from": [{"name": sender[0], "email": sender[1]}], "to": [{"name": to[0], "email": to[1]}],
            "subject": subject,
            "source": "quorvelle" if signed or folder == "sent" else "smtp",
            "attachments": [{k: a[k] for k in ("id", "filename", "contentType", "sizeBytes")} for a in atts],
        }
        raw = raw_message(sender, to, subject, at, text, extra.get("html"), extra.get("inline"))
        built.append({"folder": folder, "read": read, "at": at, "atts": atts})
        plan += [(i, "headers", json.dumps(headers), signed), (i, "body", text, signed), (i, "raw", raw, signed)]
        for a in atts:
            doc = json.dumps({"filename": a["filename"], "contentType": a["contentType"],
                              "contentBase64": base64.b64encode(a["data"]).decode("ascii")})
            plan.append((i, a["id"], doc, signed))
    records = [json.dumps({**c, "publicKeyArmored": ""}) for c in CONTACTS]

    def encrypt(text, sign):
        return {"cmd": "crypto_encrypt", "args": {"plaintext": text, "isBinary": False, "recipients": [key["publicKeyArmored"]],
                                                  "sign": sign, "wildcard": False}}

    # Unsigned parts first; then the team key is unlocked and signs the rest.
    unsigned = [p for p in plan if not p[3]] + [(None, "contact", r, False) for r in records]
    signed = [p for p in plan if p[3]]
    lines = [encrypt(p[2], False) for p in unsigned]
    lines.append({"cmd": "crypto_unlock", "args": {"blob": team["privateKeyArmored"], "passphrase": team["passphrase"]}})
    lines += [encrypt(p[2], True) for p in signed]
    answers = run_script(qv_run, lines)
    blobs = {}
    for p, blob in zip(unsigned + [None] + signed, answers):
        if p is not None:
            blobs[(p[0], p[1]) if p[0] is not None else ("contact", len(blobs))] = blob
    contact_blobs = [b for k, b in blobs.items() if k[0] == "contact"]

    feed, stored = [], {}
    for i, m in enumerate(built):
        mid = "demo-msg-%d" % (i + 1)
        feed.append({"id": mid, "folder": m["folder"], "mailboxId": "mbx-" + USERNAME, "parentId": None,
                     "isRead": m["read"], "hasAttachments": bool(m["atts"]), "receivedAt": iso(m["at"]),
                     "deletedAt": None, "headersBlob": blobs[(i, "headers")]})
        stored[mid] = {"headersBlob": blobs[(i, "headers")], "bodyBlob": blobs[(i, "body")], "rawBlob": blobs[(i, "raw")],
                       "mailboxId": "mbx-" + USERNAME,
                       "attachments": [{"id": a["id"], "sizeBytes": a["sizeBytes"], "format": "inline",
                                        "ciphertextBlob": blobs[(i, a["id"])]} for a in m["atts"]]}
    contacts = [{"id": "demo-contact-%d" % (i + 1), "blob": b, "updatedAt": iso(now)} for i, b in enumerate(contact_blobs)]
    return feed, stored, contacts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qv-run", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    pass_file = os.path.join(args.out, "passphrase")
    if not os.path.exists(os.path.join(args.out, "account.json")):
        # Readable words, so that it can be typed from the terminal.
        words = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron", "indigo", "juniper"]
        passphrase = "-".join(secrets.choice(words) for _ in range(4))
        fd = os.open(pass_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(passphrase)
    with open(pass_file, encoding="utf-8") as f:
        passphrase = f.read().strip()
    key = kept_key(args.qv_run, args.out, "account", "Demo User <%s>" % EMAIL, passphrase)
    team = kept_key(args.qv_run, args.out, "team", "%s <%s>" % (TEAM[2], TEAM[1]), secrets.token_hex(16))
    feed, stored, contacts = seed_account(args.qv_run, key, team)
    seed = {
        "accounts": [{
            "username": USERNAME,
            "primaryEmail": EMAIL,
            "displayName": "Demo User",
            "publicKeyArmored": key["publicKeyArmored"],
            "encryptedPrivateKeyArmored": key["privateKeyArmored"],
            "feed": feed,
            "messages": stored,
            "contacts": contacts,
        }, {
            # The team's own account: its address is a service address whose key signs the
            # welcome message. Nobody signs in as it in the demo.
            "username": TEAM[0],
            "primaryEmail": TEAM[1],
            "displayName": TEAM[2],
            "publicKeyArmored": team["publicKeyArmored"],
            "encryptedPrivateKeyArmored": None,
        }],
    }
    with open(os.path.join(args.out, "seed.json"), "w", encoding="utf-8") as f:
        json.dump(seed, f)


if __name__ == "__main__":
    main()
