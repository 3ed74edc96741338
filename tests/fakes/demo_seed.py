#!/usr/bin/python3
"""Writes the seed of the fake service for scripts/demo: the demo account with its key, a
few messages in its folders (the change feed, every part encrypted to the demo key, with
bodies, raw forms and attachments, so that each view of the reader has something to show)
and a few contacts (encrypted records, as the address book keeps them).

The messages: a plain one, a formatted one with an inline picture and a photo attached, one
with a document attached, and a signed one from a second service account ("hello", the
team's own address), whose key signs its parts so that the reader can verify them.

Beside the mail: Sam Rivera, a second account among the contacts, with a chat board that
already holds a few messages (the board's share key wrapped for both, each message sealed
to it and signed by its sender) and a folder the demo user shares with Sam; files for each
viewer (photos, a PDF and a spreadsheet made with LibreOffice, a Markdown note and a
document in the notes folder) and a vault made with pykeepass, whose master password is
kept in OUT/vault-password; and the settings screens' state (profile, signature, own
domains, a mailbox and an alias, trusted devices, a blocked sender).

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
import shutil
import struct
import subprocess
import zlib

import boards_api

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
    {"name": "Sam Rivera", "emails": ["sam@quorvelle.com"], "phone": "+1 555 0142", "note": "Harbour trip", "category": "Friends"},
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


# ---- the second account, its chat board and the files ---------------------------------------

FRIEND = ("sam", "sam@quorvelle.com", "Sam Rivera")
BOARD_ID = "board-demo-sam"
CHAT_SHARE = "share-demo-chat"
FOLDER_SHARE = "share-demo-trip"

# (sender, hours ago, text); the last one is unread.
CHAT = [
    ("sam", 26, "Hi! Are we still on for the harbour trip on Saturday?"),
    ("demo", 25, "Yes! I'll bring the camera. The sunset photos from last time came out great."),
    ("sam", 24, "Perfect. I made a folder for the trip and shared it with you: the packing list is in there."),
    ("sam", 2, "The ferry leaves at 9:40, let's meet at the pier at 9:15."),
]

WELCOME_NOTE = """# Welcome to your notes

Notes are Markdown files, encrypted like everything else in Quorvelle.

## Try this
- open **Harbour trip plan** beside this note: it is a formatted document,
- write a new note with the *New note* button,
- link to a web page: [Quorvelle](https://www.quorvelle.com).

> Everything here is kept on the service only as ciphertext.
"""

TRIP_PLAN_BODY = (
    "<h1>Harbour trip</h1>"
    "<p>Saturday, meeting at the pier at <strong>9:15</strong>; the ferry leaves at 9:40.</p>"
    "<h2>Plan</h2>"
    "<ul><li>Morning: boat tour around the islands</li><li>12:30 lunch at the pier</li>"
    "<li>Afternoon: the lighthouse walk</li><li>Sunset photos from the breakwater</li></ul>"
    "<h2>Costs</h2>"
    "<ol><li>Ferry: 2 × 18.00</li><li>Boat tour: 2 × 25.00</li></ol>"
    "<p><em>Bring warm clothes: it gets windy on the water.</em></p>"
)

PACKING_LIST = """Packing list for the harbour trip

- camera and the spare battery
- warm jacket
- sunscreen
- ferry tickets (Sam has them)
- snacks for the boat
"""

REPORT_HTML = """<html><head><meta charset="utf-8"><title>Quarterly report</title></head><body>
<h1>Quarterly report, Q3</h1>
<p>Prepared for the planning session on Thursday.</p>
<h2>Highlights</h2>
<ul><li>Revenue up 12% on the previous quarter.</li><li>Two new hires on the platform team.</li>
<li>The spring release is on schedule.</li></ul>
<h2>Figures</h2>
<table border="1" cellpadding="4"><tr><th>Item</th><th>Q2</th><th>Q3</th></tr>
<tr><td>Revenue</td><td>410,000</td><td>459,000</td></tr>
<tr><td>Costs</td><td>352,000</td><td>371,000</td></tr>
<tr><td>Margin</td><td>58,000</td><td>88,000</td></tr></table>
<p>Questions to Maya Lindqvist.</p>
</body></html>
"""

BUDGET_CSV = """Category,January,February,March,Total
Rent,1200,1200,1200,=SUM(B2:D2)
Groceries,420,380,455,=SUM(B3:D3)
Transport,95,110,90,=SUM(B4:D4)
Holidays,0,0,640,=SUM(B5:D5)
Total,=SUM(B2:B5),=SUM(C2:C5),=SUM(D2:D5),=SUM(E2:E5)
"""

# Vault entries: (title, username, url, notes, otp secret or None).
VAULT_ENTRIES = [
    ("Northwind Bank", "demo.user", "https://bank.northwind.example", "Card PIN is not stored here.", None),
    ("Home Wi-Fi", "harbour-home", "", "WPA2, router in the hallway.", None),
    ("Photo club", "demo@quorvelle.com", "https://photoclub.example/login", "", "JBSWY3DPEHPK3PXP"),
]


def readable_words(n):
    words = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron", "indigo", "juniper"]
    return "-".join(secrets.choice(words) for _ in range(n))


def kept_secret(out, name, n=4):
    """A password made once and kept in OUT/{name} (0600)."""
    path = os.path.join(out, name)
    if not os.path.exists(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(readable_words(n))
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def lighthouse_jpeg(width, height):
    """A lighthouse on a cliff under a blue sky, as JPEG (drawn with PIL)."""
    import io
    from PIL import Image, ImageDraw
    img = Image.new("RGB", (width, height))
    d = ImageDraw.Draw(img)
    for y in range(height):
        t = y / height
        d.line([(0, y), (width, y)], fill=(int(90 + 100 * t), int(150 + 70 * t), int(220 + 20 * t)))
    d.polygon([(0, height), (0, int(height * 0.72)), (int(width * 0.55), int(height * 0.78)), (width, int(height * 0.9)), (width, height)],
              fill=(70, 110, 60))
    x, top, base = int(width * 0.32), int(height * 0.22), int(height * 0.76)
    d.polygon([(x - 30, base), (x - 18, top), (x + 18, top), (x + 30, base)], fill=(245, 245, 240))
    for k in range(3):
        yy = top + (base - top) * (k + 1) // 4
        d.rectangle([x - 30, yy, x + 30, yy + 22], fill=(200, 40, 40))
    d.rectangle([x - 22, top - 36, x + 22, top], fill=(60, 60, 70))
    d.ellipse([x - 14, top - 30, x + 14, top - 4], fill=(255, 230, 120))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=88)
    return buf.getvalue()


def office_files(out):
    """The PDF and the spreadsheet, converted once with LibreOffice and kept in OUT/files."""
    files = os.path.join(out, "files")
    os.makedirs(files, exist_ok=True)
    # HTML is read as a Writer document (the web import would start the PDF with a blank page).
    wanted = {"pdf": ("report.html", REPORT_HTML, "report.pdf", ["--infilter=HTML (StarWriter)", "--convert-to", "pdf:writer_pdf_Export"]),
              "xlsx": ("budget.csv", BUDGET_CSV, "budget.xlsx", ["--infilter=CSV:44,34,76,1", "--convert-to", "xlsx"])}
    result = {}
    for kind, (src, text, made, how) in wanted.items():
        target = os.path.join(files, made)
        if not os.path.exists(target):
            with open(os.path.join(files, src), "w", encoding="utf-8") as f:
                f.write(text)
            profile = os.path.join(files, "lo-profile")
            r = subprocess.run(["soffice", "-env:UserInstallation=file://" + profile, "--headless", *how,
                                "--outdir", files, os.path.join(files, src)], capture_output=True, text=True, timeout=180)
            if not os.path.exists(target):
                raise SystemExit("demo: LibreOffice did not make %s: %s" % (made, r.stderr[-300:]))
        with open(target, "rb") as f:
            result[kind] = f.read()
    for leftover in ("report.html", "budget.csv"):
        if os.path.exists(os.path.join(files, leftover)):
            os.remove(os.path.join(files, leftover))
    shutil.rmtree(os.path.join(files, "lo-profile"), ignore_errors=True)
    return result


def vault_file(out, password):
    """The demo vault (KDBX 4), made once with pykeepass and kept in OUT/files."""
    path = os.path.join(out, "files", "Personal.kdbx")
    if not os.path.exists(path):
        from pykeepass import create_database
        db = create_database(path, password=password)
        for title, user, url, notes, otp in VAULT_ENTRIES:
            otp_uri = "otpauth://totp/%s?secret=%s&period=30&digits=6&issuer=%s" % (title.replace(" ", "%20"), otp, title.replace(" ", "%20")) if otp else None
            db.add_entry(db.root_group, title, user, readable_words(3) + "-" + secrets.token_hex(3), url=url or None,
                         notes=notes or None, otp=otp_uri)
        db.save()
    with open(path, "rb") as f:
        return f.read()


def qvdoc(title, body, at):
    t = iso(at)
    return ('<qvdoc version="1">\n<meta>\n<title>%s</title>\n<created>%s</created>\n<modified>%s</modified>\n'
            '<author>Demo User</author>\n<page margin="20mm" size="a4"/>\n</meta>\n<body>%s</body>\n</qvdoc>') % (title, t, t, body)


def seal_text(doc, keys, sign=False):
    return {"cmd": "crypto_encrypt", "args": {"plaintext": doc if isinstance(doc, str) else json.dumps(doc), "isBinary": False,
                                              "recipients": keys, "sign": sign, "wildcard": False}}


def seal_bytes(data, keys):
    return {"cmd": "crypto_encrypt_binary_b64", "args": {"plaintextB64": base64.b64encode(data).decode("ascii"), "recipients": keys}}


def settings_state(qv_run, key):
    """What the settings screens find: a profile, an account signature, a verified own domain
    with a mailbox and an alias on it, a second domain still waiting for its DNS records,
    two trusted devices (one revoked) and one blocked sender."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    ago = lambda **kw: iso(now - datetime.timedelta(**kw))
    me = [key["publicKeyArmored"]]
    blocked = [{"value": "winner@prizes.example", "type": "address", "addedAt": ago(days=4)}]
    signature, blob = run_script(qv_run, [seal_text("Demo User\nSent from Quorvelle", me), seal_text(json.dumps(blocked), me)])

    def records(name):
        return [{"kind": "ownership", "type": "TXT", "host": "_quorvelle." + name, "value": "quorvelle-verify=" + secrets.token_hex(8), "required": True},
                {"kind": "mx", "type": "MX", "host": name, "value": "10 mx1.quorvelle.com", "required": True},
                {"kind": "spf", "type": "TXT", "host": name, "value": "v=spf1 include:_spf.quorvelle.com ~all", "required": True},
                {"kind": "dkim", "type": "CNAME", "host": "qv1._domainkey." + name, "value": "qv1._domainkey.quorvelle.com", "required": True},
                {"kind": "dmarc", "type": "TXT", "host": "_dmarc." + name, "value": "v=DMARC1; p=quarantine", "required": False}]

    house = [dict(r, verified=r["kind"] != "dmarc") for r in records("harbour-house.example")]
    return {
        "phone": None, "externalEmail": "demo.user@mail.example", "signInNotice": False,
        "recentSignIns": [{"at": ago(days=1, hours=3), "method": "email", "client": "ios"},
                          {"at": ago(days=6), "method": "email", "client": "desktop"}],
        "signatureBlob": signature,
        "domains": [
            {"id": "dom-demo-1", "name": "harbour-house.example", "status": "verified", "records": house, "checks": []},
            {"id": "dom-demo-2", "name": "lumen-studio.example", "status": "pending",
             "records": [dict(r, verified=r["kind"] == "ownership") for r in records("lumen-studio.example")], "checks": []},
        ],
        "mailboxes": [{"id": "mbx-demo-house", "email": "hello@harbour-house.example", "isPrimary": False,
                       "domainName": "harbour-house.example", "grantKind": None, "sharedWith": [], "share": None,
                       "grantedBy": None, "removableFrom": ago(days=20), "senderName": "Harbour House",
                       "signatureBlob": None, "ooo": {"enabled": False, "subject": None, "body": None}}],
        "aliases": [{"id": "alias-demo-1", "email": "bookings@harbour-house.example", "targetEmail": "hello@harbour-house.example",
                     "targetId": "mbx-demo-house", "domainId": "dom-demo-1"}],
        "devices": [{"id": "dev-demo-1", "deviceId": "phone-" + secrets.token_hex(6), "name": "Demo's phone",
                     "lastSeenAt": ago(days=1, hours=3), "revokedAt": None},
                    {"id": "dev-demo-2", "deviceId": "laptop-" + secrets.token_hex(6), "name": "Old laptop",
                     "lastSeenAt": ago(days=90), "revokedAt": ago(days=60)}],
        "blocklist": {"blob": blob, "entries": [{"value": b["value"], "type": b["type"]} for b in blocked]},
        "next": 10,
    }


class QvRun:
    """One qv-run process driven a command at a time, so that a later command can use an
    earlier answer while the session (an unlocked key, a generated share key) lives on."""

    def __init__(self, qv_run):
        self.p = subprocess.Popen([qv_run], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def __call__(self, cmd, args):
        self.p.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit("demo: qv-run ended during %s" % cmd)
            if not line.startswith("{"):
                continue
            answer = json.loads(line)
            if "err" in answer:
                raise SystemExit("demo: qv-run %s failed: %s" % (cmd, answer["err"]))
            if "ok" in answer:
                return answer["ok"]

    def seal(self, doc, keys, sign=False):
        return self(**seal_text(doc, keys, sign))

    def seal_bytes(self, data, keys):
        return self(**seal_bytes(data, keys))

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def wrap_entry(member, member_key, blob, signer):
    return {"member": member, "version": 1, "memberFingerprint": boards_api.armored_fingerprint(member_key),
            "wrapped": blob, "signer": signer}


def share_wraps(q, share_id, kind, signer, members):
    """Wraps of version 1 of the share key for each (username, public key), made by `signer`."""
    return [wrap_entry(name, pub, q("share_wrap", {"shareId": share_id, "version": 1, "kind": kind, "member": name,
                                                 "memberPublicKeyArmored": pub, "signer": signer}), signer)
            for name, pub in members]


def seed_friend(qv_run, key, passphrase, friend):
    """The board Sam started with the demo user: its chat share (a key of its own, wrapped for
    both members and signed by Sam) and its messages, each sealed to the share key and signed
    by its sender."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    members = [(USERNAME, key["publicKeyArmored"]), (FRIEND[0], friend["publicKeyArmored"])]
    sealed = {}
    q = QvRun(qv_run)
    try:
        q("crypto_unlock", {"blob": friend["privateKeyArmored"], "passphrase": friend["passphrase"]})
        pub = q("share_generate_key", {"shareId": CHAT_SHARE, "version": 1})["publicKeyArmored"]
        wraps = share_wraps(q, CHAT_SHARE, "chat", FRIEND[0], members)
        labels = {USERNAME: q.seal(FRIEND[2], [key["publicKeyArmored"]]), FRIEND[0]: q.seal("Demo User", [friend["publicKeyArmored"]])}
        for who, blob, secret in (("sam", friend["privateKeyArmored"], friend["passphrase"]), ("demo", key["privateKeyArmored"], passphrase)):
            q("crypto_unlock", {"blob": blob, "passphrase": secret})
            for n, (sender, hours, text) in enumerate(CHAT):
                if sender == who:
                    at = iso(now - datetime.timedelta(hours=hours))
                    sealed[n] = (q.seal({"sender": sender, "date": at}, [pub], True), q.seal(text, [pub], True))
    finally:
        q.close()
    messages = []
    for n, (sender, hours, _text) in enumerate(CHAT):
        messages.append({"id": "bm-demo-%d" % (n + 1), "sender": sender, "headersBlob": sealed[n][0], "bodyBlob": sealed[n][1],
                         "attachments": [], "keyVersion": 1,
                         "readBy": [USERNAME, FRIEND[0]] if n < len(CHAT) - 1 else [FRIEND[0]],
                         "createdAt": (now - datetime.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%S.000Z")})
    board = {"id": BOARD_ID, "createdBy": FRIEND[0], "createdAt": (now - datetime.timedelta(hours=27)).strftime("%Y-%m-%dT%H:%M:%S.000Z"),
             "members": [{"username": FRIEND[0], "state": "active"}, {"username": USERNAME, "state": "active"}],
             "labels": labels, "share": CHAT_SHARE, "historyVisible": True, "messages": messages}
    share = {"id": CHAT_SHARE, "kind": "chat", "version": 1, "publicKeys": {"1": pub},
             "members": {FRIEND[0]: "owner", USERNAME: "member"}, "wraps": wraps}
    return board, share


def seed_files(qv_run, key, passphrase, friend, out, vault_password):
    """The demo user's files: photos, a PDF and a spreadsheet, the notes folder with a
    Markdown note and a document, a vault, and a folder shared with Sam (its own share key,
    wrapped for both and signed by the demo user; what is in it sealed to that key)."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    me = [key["publicKeyArmored"]]
    office = office_files(out)
    folders = [("folder-photos", {"name": "Photos"}), ("folder-docs", {"name": "Documents"}),
               ("folder-notes", {"name": "Notes", "kind": "notesRoot"}), ("folder-vault", {"name": "Vault"})]
    files = [
        ("file-harbour", "folder-photos", "harbour-at-dusk.png", "image/png", harbour(960, 600)),
        ("file-lighthouse", "folder-photos", "lighthouse.jpg", "image/jpeg", lighthouse_jpeg(800, 600)),
        ("file-report", "folder-docs", "Quarterly report.pdf", "application/pdf", office["pdf"]),
        ("file-budget", "folder-docs", "Budget 2027.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", office["xlsx"]),
        ("file-welcome", "folder-notes", "Welcome.md", "text/markdown", WELCOME_NOTE.encode("utf-8")),
        ("file-plan", "folder-notes", "Harbour trip plan.qvdoc", "application/vnd.quorvelle.qvdoc+xml",
         qvdoc("Harbour trip plan", TRIP_PLAN_BODY, now - datetime.timedelta(days=1)).encode("utf-8")),
        ("file-vault", "folder-vault", "Personal.kdbx", "application/octet-stream", vault_file(out, vault_password)),
    ]
    created = iso(now - datetime.timedelta(days=2))
    trip = PACKING_LIST.encode("utf-8")

    def file_row(q, fid, parent, name, ctype, data, keys, share=None):
        row = {"id": fid, "parentId": parent, "createdAt": created, "version": 1, "trashed": False, "sizeBytes": len(data),
               "headersBlob": q.seal({"filename": name, "contentType": ctype, "sizeBytes": len(data), "uploadedAt": created}, keys),
               "ciphertextB64": q.seal_bytes(data, keys)}
        return {**row, "shareId": share} if share else row

    q = QvRun(qv_run)
    try:
        rows_f = [{"id": fid, "parentId": None, "createdAt": created, "trashed": False,
                   "headersBlob": q.seal({**doc, "createdAt": created}, me)} for fid, doc in folders]
        rows = [file_row(q, *f, me) for f in files]
        # The shared folder: a share key of its own, made in the demo user's session.
        q("crypto_unlock", {"blob": key["privateKeyArmored"], "passphrase": passphrase})
        pub = q("share_generate_key", {"shareId": FOLDER_SHARE, "version": 1})["publicKeyArmored"]
        wraps = share_wraps(q, FOLDER_SHARE, "folder", USERNAME, [(USERNAME, key["publicKeyArmored"]), (FRIEND[0], friend["publicKeyArmored"])])
        rows_f.append({"id": "folder-trip", "parentId": None, "createdAt": created, "trashed": False, "shareId": FOLDER_SHARE,
                       "headersBlob": q.seal({"name": "Harbour trip", "createdAt": created}, [pub])})
        rows.append(file_row(q, "file-packing", "folder-trip", "packing-list.txt", "text/plain", trip, [pub], FOLDER_SHARE))
    finally:
        q.close()
    share = {"id": FOLDER_SHARE, "kind": "folder", "version": 1, "publicKeys": {"1": pub},
             "members": {USERNAME: "owner", FRIEND[0]: "editor"}, "wraps": wraps}
    store = {"revision": 2, "folders": rows_f, "files": rows, "next": 100, "idem": {}}
    return store, share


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
    friend = kept_key(args.qv_run, args.out, "sam", "%s <%s>" % (FRIEND[2], FRIEND[1]), secrets.token_hex(16))
    vault_password = kept_secret(args.out, "vault-password", 3)
    feed, stored, contacts = seed_account(args.qv_run, key, team)
    board, chat_share = seed_friend(args.qv_run, key, passphrase, friend)
    files, folder_share = seed_files(args.qv_run, key, passphrase, friend, args.out, vault_password)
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
            "files": files,
            "quota": {"usedBytes": sum(f["sizeBytes"] for f in files["files"]), "limitBytes": 10 * 2**30, "isReadOnly": False},
            "settingsState": settings_state(args.qv_run, key),
        }, {
            # A second person with an account, among the demo user's contacts: the chat
            # board and the shared folder are with Sam, and mail to sam@quorvelle.com arrives
            # in Sam's inbox. Sam's key is kept with its passphrase in OUT/sam.json.
            "username": FRIEND[0],
            "primaryEmail": FRIEND[1],
            "displayName": FRIEND[2],
            "publicKeyArmored": friend["publicKeyArmored"],
            "encryptedPrivateKeyArmored": friend["privateKeyArmored"],
        }, {
            # The team's own account: its address is a service address whose key signs the
            # welcome message. Nobody signs in as it in the demo.
            "username": TEAM[0],
            "primaryEmail": TEAM[1],
            "displayName": TEAM[2],
            "publicKeyArmored": team["publicKeyArmored"],
            "encryptedPrivateKeyArmored": None,
        }],
        "boards": {"boards": {BOARD_ID: board}, "shares": {CHAT_SHARE: chat_share, FOLDER_SHARE: folder_share},
                   "attachments": {}, "idempotency": {}, "blocks": {}},
    }
    with open(os.path.join(args.out, "seed.json"), "w", encoding="utf-8") as f:
        json.dump(seed, f)


if __name__ == "__main__":
    main()
