"""The fake service's account settings: the profile, the account-wide signature,
out-of-office reply, contact form and mail overrides, the confirmation-code flows
(passphrase change, sign-in email change, account deletion), the authenticator app, own
domains with their DNS check, extra mailboxes and aliases, trusted devices and the
blocked senders list.

Used by signin.SignIn under its lock, after the session and the token of the area were
checked (`AREAS`). Everything is kept in the account document, so it is saved with the
accounts and survives a restart of the fake. `handle` answers a route dict, or None when
the request is not its own. Refusals carry the service's error codes:

| request | answer |
|---|---|
| `GET /api/account` | the profile: `displayName`, `phone`, `sendLimits`, `recentSignIns`, `signInNotice`, `externalEmail`, `totp {enabled}` |
| `PUT /api/account` `{displayName, phone}` | 204; over 100 / 32 characters: 400 `invalid_payload` |
| `POST /api/account/passphrase/start`, `…/delete/start` | 204, a code e-mailed to the external address (`CODE` line with its purpose) |
| `POST /api/account/passphrase/finish` `{otpCode, encryptedPrivateKeyArmored}` | 204, the server's key copy replaced; wrong code: 401 `invalid_or_expired_code`; no private key block: 400 `bad_key` |
| `POST /api/account/delete/finish` `{otpCode}` | 204, the account and its sessions are gone |
| `POST /api/account/external-email/start` `{newEmail}` | 204, a code to the new address; 400 `invalid_email`, `external_email_not_allowed`, `external_email_disposable`, `same_as_current`; 409 `email_taken` |
| `POST /api/account/external-email/finish` `{newEmail, otpCode}` | 204, the address switched |
| `POST /api/account/totp/enroll` | `{otpauthUri, secret}` (the enrolment waits for activation) |
| `POST /api/account/totp/activate`, `…/revert` `{code}` | 204; a code that is not the app's current one: 400 `invalid_code`; five wrong in a row: 429 `rate_limited` for ten minutes. While the app is on, sign-in takes its codes (each once) instead of e-mailed ones |
| `POST /api/account/sign-in-notice` `{enabled}` | 204 |
| `PUT /api/settings/signature` `{signatureBlob}` | 204; not an armoured message: 400 `invalid_payload` |
| `PUT /api/settings/ooo` `{enabled, subject, body}` | 204; on without subject or body: 400 `invalid_settings` |
| `PUT /api/settings/inbound-form` `{enabled, requireVerification, intro}` | the stored form with its public `token` |
| `PUT /api/settings/overrides` | 204; a number out of range or a value of the wrong kind: 400 `invalid_settings` |
| `GET /api/domains`, `POST` `{name}`, `DELETE /{id}`, `POST /{id}/check-now` | `{domains, maxPerUser}`; a new domain (201) with its records; 400 `invalid_domain`, 409 `domain_taken`, `domain_limit`; removal 409 `mailbox_locked` with `removableFrom` while a mailbox on it is new; a check within 5 minutes of the last: 429 `too_soon`, over 20 a day: 429 `daily_limit` |
| `GET /api/mailboxes`, `POST` `{domainId, localPart}`, `DELETE /{id}`, `PUT /{id}/settings` | `{mailboxes, domains}` (verified own domains with the addresses left); 400 `invalid_local_part`, `forbidden_name`, `domain_not_ready`, 409 `address_taken`, `limit_reached`; removal of a new mailbox 409 `mailbox_locked` with `removableFrom`; settings with out-of-office on but no subject or body: 400 `invalid_settings` |
| `GET /api/aliases`, `POST` `{domainId, localPart, targetId}`, `DELETE /{id}` | `{aliases, domains}`; the same refusals |
| `GET /api/devices`, `POST` `{deviceId, name}`, `DELETE /{id}` | `{devices}`; a device registers (201) or is seen again (200); a revoked one: 403 `device_revoked` |
| `GET /api/blocklist`, `PUT` `{blob, entries}` | `{blob}`; 204, the plain entries kept beside the blob |

The DNS check cannot look anything up: a check finds every record of the domain published.
"""

import base64
import hashlib
import hmac
import json
import re
import secrets
import struct
import time
import urllib.parse

CODE_TTL = 600
REMOVAL_LOCK = 7 * 86400
CHECK_SPACING = 300
CHECKS_PER_DAY = 20
MAX_DOMAINS = 3
ADDRESSES_PER_DOMAIN = 5
MAX_TOTP_WRONG = 5

# The service's values where the account overrides nothing (read as the page reads an
# absent value, so that an account seeded without them behaves as before).
DEFAULTS = {
    "itemsPerPage": 50, "sessionTimeoutMinutes": 60, "emailNotifications": False,
    "allowImagesInMail": False, "autoSaveContacts": True, "composeRichDefault": False,
    "mailViewHtml": False, "proxyRemoteImages": True,
}
OVERRIDE_NUMBERS = {"itemsPerPage": (10, 200), "sessionTimeoutMinutes": (5, 1440)}
OVERRIDE_FLAGS = ("emailNotifications", "allowImagesInMail", "autoSaveContacts", "composeRichDefault",
                  "mailViewHtml", "proxyRemoteImages")

SERVICE_DOMAIN = "quorvelle.com"
DISPOSABLE = ("mailinator.com", "guerrillamail.com", "10minutemail.com", "yopmail.com", "trashmail.com")
FORBIDDEN_NAMES = ("abuse", "admin", "administrator", "hostmaster", "postmaster", "root", "webmaster")
LOCAL_PART = re.compile(r"^[a-z0-9](?:[a-z0-9._-]{0,62}[a-z0-9])?$")
DOMAIN_NAME = re.compile(r"^(?=.{4,253}$)(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$")
EMAIL = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")

# Which token each family of paths needs for changes.
AREAS = (("/api/settings/", "settingsMutate"), ("/api/account/", "accountMutate"), ("/api/account", "accountMutate"),
         ("/api/domains", "domainsMutate"), ("/api/devices", "devicesMutate"), ("/api/blocklist", "blocklistMutate"),
         ("/api/mailboxes", "mailboxesMutate"), ("/api/aliases", "mailboxesMutate"))


def js(status, doc):
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(doc)}


NO_CONTENT = {"status": 204}


def stamp(now):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))


def parse_time(text):
    return time.mktime(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone


def owns(path):
    """Whether the path is one of this module's (the overview and key storage are not)."""
    if path in ("/api/mailboxes/overview", "/api/account/key-storage"):
        return False
    return any(path == p.rstrip("/") or path.startswith(p.rstrip("/") + "/") for p, _ in AREAS)


def area_of(path):
    return next(area for p, area in AREAS if path == p.rstrip("/") or path.startswith(p.rstrip("/") + "/"))


def body_of(body):
    try:
        doc = json.loads(body.decode("utf-8")) if body else {}
    except (UnicodeDecodeError, ValueError):
        return None
    return doc if isinstance(doc, dict) else None


def text_or_null(v):
    return v is None or isinstance(v, str)


def armoured_message(v):
    return isinstance(v, str) and "-----BEGIN PGP MESSAGE-----" in v


# ---- the account's settings state -------------------------------------------------------

def state(account):
    """The settings kept in the account document (made on first use)."""
    st = account.setdefault("settingsState", {})
    st.setdefault("phone", None)
    st.setdefault("signInNotice", False)
    st.setdefault("externalEmail", account["username"] + "@mail.example")
    st.setdefault("recentSignIns", [])
    st.setdefault("totp", {"enabled": False, "secret": None, "pending": None, "wrong": 0})
    st.setdefault("signatureBlob", None)
    st.setdefault("ooo", {"enabled": False, "subject": None, "body": None})
    st.setdefault("inboundForm", {"enabled": False, "requireVerification": True, "intro": None, "token": None})
    st.setdefault("defaults", dict(DEFAULTS))
    st.setdefault("overrides", {k: None for k in DEFAULTS})
    st.setdefault("domains", [])
    st.setdefault("mailboxes", [])
    st.setdefault("aliases", [])
    st.setdefault("devices", [])
    st.setdefault("blocklist", {"blob": None, "entries": []})
    st.setdefault("codes", {})
    st.setdefault("next", 0)
    return st


def seed(account, doc):
    """Takes the seeded settings of an account (the member `settingsState` of its seed)."""
    account["settingsState"] = json.loads(json.dumps(doc.get("settingsState", {})))
    state(account)


def new_id(st, prefix):
    st["next"] += 1
    return "%s-%d" % (prefix, st["next"])


def me_fields(account):
    """What GET /api/auth/me adds for the settings screens."""
    st = state(account)
    effective = dict(st["defaults"])
    effective.update(account.get("settings", {}))
    effective.update({k: v for k, v in st["overrides"].items() if v is not None})
    return {
        "signatureBlob": st["signatureBlob"],
        "ooo": dict(st["ooo"]),
        "inboundForm": dict(st["inboundForm"]),
        "settings": {"defaults": dict(st["defaults"]), "overrides": dict(st["overrides"]), "effective": effective},
    }


def record_sign_in(account, now, method, user_agent):
    st = state(account)
    client = "desktop" if "desktop" in (user_agent or "").lower() else "web"
    st["recentSignIns"] = ([{"at": stamp(now), "method": method, "client": client}] + st["recentSignIns"])[:10]


# ---- one-time codes ----------------------------------------------------------------------

def send_code(account, purpose, now, announce, email=None):
    st = state(account)
    code = "%06d" % secrets.randbelow(1_000_000)
    st["codes"][purpose] = {"code": code, "expires": now + CODE_TTL, "wrong": 0, "email": email}
    if announce:
        announce(account["username"], code, purpose)


def take_code(account, purpose, given, now, email=None):
    """Whether the code is the live one of that purpose (used once; five wrong tries burn it)."""
    st = state(account)
    entry = st["codes"].get(purpose)
    if not entry or now >= entry["expires"] or entry["wrong"] >= 5 or (email is not None and entry["email"] != email):
        st["codes"].pop(purpose, None)
        return False
    if not isinstance(given, str) or not secrets.compare_digest(given.strip(), entry["code"]):
        entry["wrong"] += 1
        return False
    del st["codes"][purpose]
    return True


def live_codes(account):
    return {p: c["code"] for p, c in state(account)["codes"].items()}


def totp_code(secret, at, step=30, digits=6):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", int(at // step)), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    value = (struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % (10 ** digits)
    return "%0*d" % (digits, value)


def totp_step(secret, code, now):
    """The 30-second step whose code this is (the current one or one either side), or None."""
    if not secret or not isinstance(code, str):
        return None
    for d in (-1, 0, 1):
        if secrets.compare_digest(code.strip(), totp_code(secret, now + d * 30)):
            return int((now + d * 30) // 30)
    return None


def totp_ok(secret, code, now):
    return totp_step(secret, code, now) is not None


def totp_enabled(account):
    return state(account)["totp"]["enabled"]


def totp_sign_in(account, code, now):
    """A sign-in with the app's code: each code counts once, and five wrong ones in a row
    hold sign-in off for ten minutes. "ok", "wrong" or "rate_limited"."""
    totp = state(account)["totp"]
    if totp.get("heldUntil", 0) > now:
        return "rate_limited"
    step = totp_step(totp["secret"], code, now)
    if step is None or step <= totp.get("lastStep", -1):
        totp["signInWrong"] = totp.get("signInWrong", 0) + 1
        if totp["signInWrong"] >= MAX_TOTP_WRONG:
            totp.update(signInWrong=0, heldUntil=now + CODE_TTL)
        return "wrong"
    totp.update(signInWrong=0, lastStep=step)
    return "ok"


# ---- the routes --------------------------------------------------------------------------

def handle(accounts, account, sessions, method, path, headers, body, now, announce):
    if not owns(path):
        return None
    doc = body_of(body)
    if method in ("POST", "PUT") and doc is None:
        return js(400, {"error": "invalid_payload"})
    st = state(account)
    if path == "/api/account" or path.startswith("/api/account/"):
        return _account(accounts, account, sessions, st, method, path, doc, now, announce)
    if path.startswith("/api/settings/"):
        return _settings(st, method, path, doc)
    if path == "/api/domains" or path.startswith("/api/domains/"):
        return _domains(accounts, account, st, method, path, doc, now)
    if path == "/api/mailboxes" or path.startswith("/api/mailboxes/"):
        return _mailboxes(accounts, account, st, method, path, doc, now)
    if path == "/api/aliases" or path.startswith("/api/aliases/"):
        return _aliases(accounts, account, st, method, path, doc, now)
    if path == "/api/devices" or path.startswith("/api/devices/"):
        return _devices(st, method, path, doc, now)
    if path == "/api/blocklist":
        return _blocklist(st, method, doc)
    return js(404, {"error": "not_found"})


def _profile(account, st):
    return {
        "displayName": account.get("displayName"), "phone": st["phone"],
        "sendLimits": {"hourly": 100, "daily": 500},
        "recentSignIns": st["recentSignIns"], "signInNotice": st["signInNotice"],
        "externalEmail": st["externalEmail"], "totp": {"enabled": st["totp"]["enabled"]},
    }


def _email_taken(accounts, account, email):
    return any(a is not account and state(a)["externalEmail"] == email for a in accounts.values())


def _account(accounts, account, sessions, st, method, path, doc, now, announce):
    if path == "/api/account" and method == "GET":
        return js(200, _profile(account, st))
    if path == "/api/account" and method == "PUT":
        name, phone = doc.get("displayName"), doc.get("phone")
        if not text_or_null(name) or not text_or_null(phone) or len(name or "") > 100 or len(phone or "") > 32:
            return js(400, {"error": "invalid_payload"})
        account["displayName"] = (name or "").strip() or account["username"]
        st["phone"] = (phone or "").strip() or None
        return NO_CONTENT
    if method != "POST":
        return js(405, {"error": "method_not_allowed"})
    action = path[len("/api/account/"):]
    if action in ("passphrase/start", "delete/start"):
        send_code(account, action.split("/")[0], now, announce, st["externalEmail"])
        return NO_CONTENT
    if action == "passphrase/finish":
        key = doc.get("encryptedPrivateKeyArmored")
        if not isinstance(key, str) or "BEGIN PGP PRIVATE KEY BLOCK" not in key:
            return js(400, {"error": "bad_key"})
        if not take_code(account, "passphrase", doc.get("otpCode"), now):
            return js(401, {"error": "invalid_or_expired_code"})
        account["encryptedPrivateKeyArmored"] = key
        return NO_CONTENT
    if action == "delete/finish":
        if not take_code(account, "delete", doc.get("otpCode"), now):
            return js(401, {"error": "invalid_or_expired_code"})
        accounts.pop(account["username"], None)
        for token in [t for t, s in sessions.items() if s["username"] == account["username"]]:
            del sessions[token]
        return NO_CONTENT
    if action == "external-email/start":
        email = str(doc.get("newEmail") or "").strip().lower()
        if not EMAIL.match(email):
            return js(400, {"error": "invalid_email"})
        domain = email.rsplit("@", 1)[1]
        if domain == SERVICE_DOMAIN or domain.endswith("." + SERVICE_DOMAIN):
            return js(400, {"error": "external_email_not_allowed"})
        if domain in DISPOSABLE:
            return js(400, {"error": "external_email_disposable"})
        if email == st["externalEmail"]:
            return js(400, {"error": "same_as_current"})
        if _email_taken(accounts, account, email):
            return js(409, {"error": "email_taken"})
        send_code(account, "external-email", now, announce, email)
        return NO_CONTENT
    if action == "external-email/finish":
        email = str(doc.get("newEmail") or "").strip().lower()
        if not take_code(account, "external-email", doc.get("otpCode"), now, email):
            return js(401, {"error": "invalid_or_expired_code"})
        if _email_taken(accounts, account, email):
            return js(409, {"error": "email_taken"})
        st["externalEmail"] = email
        return NO_CONTENT
    totp = st["totp"]
    if action == "totp/enroll":
        if totp["enabled"]:
            return js(409, {"error": "already_enabled"})
        secret = base64.b32encode(secrets.token_bytes(20)).decode("ascii").rstrip("=")
        totp["pending"], totp["wrong"] = secret, 0
        label = urllib.parse.quote("Quorvelle:" + account["primaryEmail"])
        return js(200, {"otpauthUri": "otpauth://totp/%s?secret=%s&issuer=Quorvelle&algorithm=SHA1&digits=6&period=30" % (label, secret),
                        "secret": secret})
    if action in ("totp/activate", "totp/revert"):
        secret = totp["pending"] if action == "totp/activate" else (totp["secret"] if totp["enabled"] else None)
        if secret is None:
            return js(409, {"error": "not_enrolled" if action == "totp/activate" else "not_enabled"})
        if totp.get("heldUntil", 0) > now:
            return js(429, {"error": "rate_limited"})
        if not totp_ok(secret, doc.get("code"), now):
            totp["wrong"] += 1
            if totp["wrong"] >= MAX_TOTP_WRONG:
                totp.update(wrong=0, heldUntil=now + CODE_TTL)
            return js(400, {"error": "invalid_code"})
        totp["wrong"] = 0
        if action == "totp/activate":
            totp.update(enabled=True, secret=secret, pending=None)
        else:
            totp.update(enabled=False, secret=None, pending=None)
        return NO_CONTENT
    if action == "sign-in-notice":
        if not isinstance(doc.get("enabled"), bool):
            return js(400, {"error": "invalid_payload"})
        st["signInNotice"] = doc["enabled"]
        return NO_CONTENT
    return js(404, {"error": "not_found"})


def _settings(st, method, path, doc):
    if method != "PUT":
        return js(405, {"error": "method_not_allowed"})
    what = path[len("/api/settings/"):]
    if what == "signature":
        blob = doc.get("signatureBlob")
        if blob is not None and not armoured_message(blob):
            return js(400, {"error": "invalid_payload"})
        st["signatureBlob"] = blob
        return NO_CONTENT
    if what == "ooo":
        enabled, subject, text = doc.get("enabled"), doc.get("subject"), doc.get("body")
        if not isinstance(enabled, bool) or not text_or_null(subject) or not text_or_null(text):
            return js(400, {"error": "invalid_payload"})
        if enabled and not ((subject or "").strip() and (text or "").strip()):
            return js(400, {"error": "invalid_settings"})
        st["ooo"] = {"enabled": enabled, "subject": subject, "body": text}
        return NO_CONTENT
    if what == "inbound-form":
        enabled, verify, intro = doc.get("enabled"), doc.get("requireVerification"), doc.get("intro")
        if not isinstance(enabled, bool) or not isinstance(verify, bool) or not text_or_null(intro) or len(intro or "") > 500:
            return js(400, {"error": "invalid_payload"})
        form = st["inboundForm"]
        form.update(enabled=enabled, requireVerification=verify, intro=intro)
        if enabled and not form["token"]:
            form["token"] = secrets.token_urlsafe(12)
        return js(200, dict(form))
    if what == "overrides":
        out = {}
        for k in DEFAULTS:
            v = doc.get(k)
            if k in OVERRIDE_NUMBERS:
                lo, hi = OVERRIDE_NUMBERS[k]
                if v is not None and (isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi):
                    return js(400, {"error": "invalid_settings", "field": k})
            elif v is not None and not isinstance(v, bool):
                return js(400, {"error": "invalid_settings", "field": k})
            out[k] = v
        st["overrides"] = out
        return NO_CONTENT
    return js(404, {"error": "not_found"})


# ---- domains, mailboxes and aliases ------------------------------------------------------

def _records(name, token):
    return [
        {"kind": "ownership", "type": "TXT", "host": "_quorvelle." + name, "value": "quorvelle-verify=" + token, "required": True},
        {"kind": "mx", "type": "MX", "host": name, "value": "10 mx1.quorvelle.com", "required": True},
        {"kind": "spf", "type": "TXT", "host": name, "value": "v=spf1 include:_spf.quorvelle.com ~all", "required": True},
        {"kind": "dkim", "type": "CNAME", "host": "qv1._domainkey." + name, "value": "qv1._domainkey.quorvelle.com", "required": True},
        {"kind": "dmarc", "type": "TXT", "host": "_dmarc." + name, "value": "v=DMARC1; p=quarantine", "required": False},
    ]


def new_domain(st, name, now, verified=False):
    d = {"id": new_id(st, "dom"), "name": name, "status": "verified" if verified else "pending",
         "records": [dict(r, verified=verified) for r in _records(name, secrets.token_hex(8))],
         "checks": []}
    st["domains"].insert(0, d)
    return d


def _domain_view(d):
    return {k: d[k] for k in ("id", "name", "status", "records")}


def _lock_of(st, domain_name, now):
    """The latest end of a removal lock among the mailboxes on that domain, if one holds."""
    ends = [m["removableFrom"] for m in st["mailboxes"]
            if m["domainName"] == domain_name and m.get("removableFrom") and parse_time(m["removableFrom"]) > now]
    return max(ends) if ends else None


def _domains(accounts, account, st, method, path, doc, now):
    if path == "/api/domains" and method == "GET":
        return js(200, {"domains": [_domain_view(d) for d in st["domains"]], "maxPerUser": MAX_DOMAINS})
    if path == "/api/domains" and method == "POST":
        name = str(doc.get("name") or "").strip().lower().rstrip(".")
        if not DOMAIN_NAME.match(name) or name == SERVICE_DOMAIN or name.endswith("." + SERVICE_DOMAIN):
            return js(400, {"error": "invalid_domain"})
        if any(d["name"] == name for a in accounts.values() for d in state(a)["domains"]):
            return js(409, {"error": "domain_taken"})
        if len(st["domains"]) >= MAX_DOMAINS:
            return js(409, {"error": "domain_limit"})
        return js(201, _domain_view(new_domain(st, name, now)))
    segs = path[len("/api/domains/"):].split("/")
    d = next((x for x in st["domains"] if x["id"] == urllib.parse.unquote(segs[0])), None)
    if d is None:
        return js(404, {"error": "not_found"})
    if segs[1:] == [] and method == "DELETE":
        until = _lock_of(st, d["name"], now)
        if until:
            return js(409, {"error": "mailbox_locked", "removableFrom": until})
        st["domains"].remove(d)
        gone = {m["id"] for m in st["mailboxes"] if m["domainName"] == d["name"]}
        st["mailboxes"] = [m for m in st["mailboxes"] if m["id"] not in gone]
        st["aliases"] = [a for a in st["aliases"] if a["domainId"] != d["id"] and a["targetId"] not in gone]
        return NO_CONTENT
    if segs[1:] == ["check-now"] and method == "POST":
        checks = [t for t in d["checks"] if now - t < 86400]
        if checks and now - checks[-1] < CHECK_SPACING:
            return js(429, {"error": "too_soon"})
        if len(checks) >= CHECKS_PER_DAY:
            return js(429, {"error": "daily_limit"})
        d["checks"] = checks + [now]
        for r in d["records"]:
            r["verified"] = True
        d["status"] = "verified"
        return js(200, _domain_view(d))
    return js(404, {"error": "not_found"})


def _primary(account, st):
    return {"id": account["primaryMailboxId"], "email": account["primaryEmail"], "isPrimary": True,
            "domainName": account["primaryEmail"].rsplit("@", 1)[1], "grantKind": None, "sharedWith": [],
            "share": None, "grantedBy": None, "removableFrom": None,
            "senderName": st.get("primarySenderName"), "signatureBlob": st.get("primarySignatureBlob"),
            "ooo": st.get("primaryOoo") or {"enabled": False, "subject": None, "body": None}}


def mailbox_list(account):
    """The primary mailbox and the ones added here, as GET /api/mailboxes lists them."""
    st = state(account)
    return [_primary(account, st)] + [{k: v for k, v in m.items()} for m in st["mailboxes"]]


def overview_entries(account):
    """The added mailboxes as the mailbox overview lists them."""
    return [{"id": m["id"], "email": m["email"], "isPrimary": False, "locked": False, "unread": 0, "suspended": False,
             "listed": True, "sharedWith": [], "grantedBy": None, "holder": None, "share": None,
             "senderName": m["senderName"], "signatureBlob": m["signatureBlob"]} for m in state(account)["mailboxes"]]


def _offered(st):
    out = []
    for d in st["domains"]:
        if d["status"] != "verified":
            continue
        used = sum(1 for m in st["mailboxes"] if m["domainName"] == d["name"]) + \
            sum(1 for a in st["aliases"] if a["domainId"] == d["id"])
        out.append({"id": d["id"], "name": d["name"], "remaining": max(0, ADDRESSES_PER_DOMAIN - used)})
    return out


def _address_taken(accounts, email):
    for a in accounts.values():
        if a["primaryEmail"].lower() == email:
            return True
        s = state(a)
        if any(m["email"] == email for m in s["mailboxes"]) or any(x["email"] == email for x in s["aliases"]):
            return True
    return False


def _new_address(accounts, st, doc):
    """(domain, email) for a new mailbox or alias, or a refusal."""
    d = next((x for x in st["domains"] if x["id"] == doc.get("domainId")), None)
    local = str(doc.get("localPart") or "").strip().lower()
    if d is None:
        return None, js(400, {"error": "domain_not_ready"})
    if not LOCAL_PART.match(local) or ".." in local:
        return None, js(400, {"error": "invalid_local_part"})
    if local in FORBIDDEN_NAMES:
        return None, js(400, {"error": "forbidden_name"})
    if d["status"] != "verified":
        return None, js(400, {"error": "domain_not_ready"})
    email = "%s@%s" % (local, d["name"])
    if _address_taken(accounts, email):
        return None, js(409, {"error": "address_taken"})
    if next(o for o in _offered(st) if o["id"] == d["id"])["remaining"] <= 0:
        return None, js(409, {"error": "limit_reached"})
    return (d, email), None


def _mailboxes(accounts, account, st, method, path, doc, now):
    if path == "/api/mailboxes" and method == "GET":
        return js(200, {"mailboxes": mailbox_list(account), "domains": _offered(st)})
    if path == "/api/mailboxes" and method == "POST":
        got, refusal = _new_address(accounts, st, doc)
        if refusal:
            return refusal
        d, email = got
        m = {"id": new_id(st, "mbx"), "email": email, "isPrimary": False, "domainName": d["name"], "grantKind": None,
             "sharedWith": [], "share": None, "grantedBy": None, "removableFrom": stamp(now + REMOVAL_LOCK),
             "senderName": None, "signatureBlob": None, "ooo": {"enabled": False, "subject": None, "body": None}}
        st["mailboxes"].append(m)
        return js(201, m)
    segs = path[len("/api/mailboxes/"):].split("/")
    mid = urllib.parse.unquote(segs[0])
    primary = mid == account["primaryMailboxId"]
    m = None if primary else next((x for x in st["mailboxes"] if x["id"] == mid), None)
    if m is None and not primary:
        return js(404, {"error": "not_found"})
    if segs[1:] == [] and method == "DELETE":
        if primary:
            return js(400, {"error": "primary_mailbox"})
        if m.get("removableFrom") and parse_time(m["removableFrom"]) > now:
            return js(409, {"error": "mailbox_locked", "removableFrom": m["removableFrom"]})
        st["mailboxes"].remove(m)
        st["aliases"] = [a for a in st["aliases"] if a["targetId"] != mid]
        return NO_CONTENT
    if segs[1:] == ["settings"] and method == "PUT":
        name, blob, ooo = doc.get("senderName"), doc.get("signatureBlob"), doc.get("ooo")
        if not text_or_null(name) or len(name or "") > 100 or (blob is not None and not armoured_message(blob)) \
                or not isinstance(ooo, dict) or not isinstance(ooo.get("enabled"), bool) \
                or not text_or_null(ooo.get("subject")) or not text_or_null(ooo.get("body")):
            return js(400, {"error": "invalid_payload"})
        if ooo["enabled"] and not ((ooo.get("subject") or "").strip() and (ooo.get("body") or "").strip()):
            return js(400, {"error": "invalid_settings"})
        kept = {"enabled": ooo["enabled"], "subject": ooo.get("subject"), "body": ooo.get("body")}
        if primary:
            st.update(primarySenderName=name, primarySignatureBlob=blob, primaryOoo=kept)
            return js(200, _primary(account, st))
        m.update(senderName=name, signatureBlob=blob, ooo=kept)
        return js(200, m)
    return js(404, {"error": "not_found"})


def _aliases(accounts, account, st, method, path, doc, now):
    if path == "/api/aliases" and method == "GET":
        return js(200, {"aliases": [{k: a[k] for k in ("id", "email", "targetEmail")} for a in st["aliases"]],
                        "domains": _offered(st)})
    if path == "/api/aliases" and method == "POST":
        target = next((m for m in mailbox_list(account) if m["id"] == doc.get("targetId")), None)
        if target is None:
            return js(400, {"error": "invalid_target"})
        got, refusal = _new_address(accounts, st, doc)
        if refusal:
            return refusal
        d, email = got
        a = {"id": new_id(st, "alias"), "email": email, "targetEmail": target["email"], "targetId": target["id"], "domainId": d["id"]}
        st["aliases"].append(a)
        return js(201, {k: a[k] for k in ("id", "email", "targetEmail")})
    aid = urllib.parse.unquote(path[len("/api/aliases/"):])
    a = next((x for x in st["aliases"] if x["id"] == aid), None)
    if a is None or method != "DELETE":
        return js(404, {"error": "not_found"})
    st["aliases"].remove(a)
    return NO_CONTENT


# ---- devices and the blocklist -----------------------------------------------------------

def _devices(st, method, path, doc, now):
    if path == "/api/devices" and method == "GET":
        return js(200, {"devices": [dict(d) for d in st["devices"]]})
    if path == "/api/devices" and method == "POST":
        device_id, name = doc.get("deviceId"), doc.get("name")
        if not isinstance(device_id, str) or not device_id.strip() or not text_or_null(name) or len(name or "") > 100:
            return js(400, {"error": "invalid_payload"})
        d = next((x for x in st["devices"] if x["deviceId"] == device_id), None)
        if d is not None and d["revokedAt"]:
            return js(403, {"error": "device_revoked"})
        if d is not None:
            d.update(name=name or d["name"], lastSeenAt=stamp(now))
            return js(200, dict(d))
        d = {"id": new_id(st, "dev"), "deviceId": device_id, "name": name, "lastSeenAt": stamp(now), "revokedAt": None}
        st["devices"].append(d)
        return js(201, dict(d))
    did = urllib.parse.unquote(path[len("/api/devices/"):])
    d = next((x for x in st["devices"] if x["id"] == did), None)
    if d is None or method != "DELETE":
        return js(404, {"error": "not_found"})
    if not d["revokedAt"]:
        d["revokedAt"] = stamp(now)
    return NO_CONTENT


def _blocklist(st, method, doc):
    if method == "GET":
        return js(200, {"blob": st["blocklist"]["blob"]})
    if method != "PUT":
        return js(405, {"error": "method_not_allowed"})
    blob, entries = doc.get("blob"), doc.get("entries")
    if not armoured_message(blob) or not isinstance(entries, list):
        return js(400, {"error": "invalid_payload"})
    plain = []
    for e in entries:
        if not isinstance(e, dict) or e.get("type") not in ("address", "domain") \
                or not isinstance(e.get("value"), str) or not e["value"].strip():
            return js(400, {"error": "invalid_payload"})
        plain.append({"value": e["value"].strip().lower(), "type": e["type"]})
    st["blocklist"] = {"blob": blob, "entries": plain}
    return NO_CONTENT
