"""The fake service's accounts and sign-in: e-mailed one-time codes, the CSRF token of the
code check, the session cookie, the identity, and the key endpoints.

It answers only when accounts have been seeded (`--seed FILE` or `PUT /__fake/accounts`)
and only for requests no scripted route took, so tests that script everything see no
difference. It is as strict as the service: an unknown user gets no code (and is not told
so), a code is six digits, used once, valid for CODE_TTL seconds and burnt after
MAX_WRONG wrong tries; asking for codes too often answers 429; the code check needs the
"authenticate" token of the same pre-session; everything behind sign-in needs the session
cookie.

Time is the fake's own clock (`POST /__fake/clock {"advance": seconds}`), so a test can let
a code expire without waiting.
"""

import json
import os
import secrets
import threading
import time
import urllib.parse

import boards_api
import file_shares
import files_api
import mail_send
import settings_api

CODE_TTL = 600
MAX_WRONG = 5
CODES_PER_WINDOW = 10
CODE_WINDOW = 600
PRE_COOKIE = "qv_pre"
SESSION_COOKIE = "qv_session"

CSRF_AREAS = [
    "accountMutate", "blocklistMutate", "boardMutate", "contactsMutate", "devicesMutate",
    "domainsMutate", "externalMessageMutate", "filesMutate", "mailboxMutate", "mailboxesMutate",
    "settingsMutate", "sharesMutate",
]

DEFAULT_PERMISSIONS = {
    "aliases": True, "blocked_senders": True, "boards": True, "contacts": True, "drive": True,
    "external_accounts": True, "external_message": True, "notes": True, "settings_ooo": True,
    "settings_signature": True, "shared_folder_owner": True,
}


def js(status, doc, headers=()):
    return {"status": status, "headers": [["Content-Type", "application/json"], *headers],
            "body": json.dumps(doc)}


def cookies_of(headers):
    out = {}
    for name, value in headers:
        if name.lower() != "cookie":
            continue
        for part in value.split(";"):
            k, _, v = part.strip().partition("=")
            if k:
                out[k] = v
    return out


def header(headers, wanted):
    for name, value in headers:
        if name.lower() == wanted.lower():
            return value
    return None


class SignIn:
    def __init__(self, on_code=None, state_path=None):
        self.lock = threading.Lock()
        self.accounts = {}   # username -> account document
        self.codes = {}      # username -> {"code", "expires", "wrong"}
        self.sent = {}       # username -> [times a code was sent]
        self.pre = {}        # pre-session cookie -> {"authenticate": token}
        self.sessions = {}   # session cookie -> {"username", "tokens"}
        self.offset = 0.0
        self.on_code = on_code
        self.contact_count = 0
        # Chat boards and shares span accounts: one store for all of them.
        self.boards = boards_api.empty_state()
        self.state_path = state_path
        self._load()

    # Persistence: everything but the code callback, written after every change.

    _SAVED = ("accounts", "codes", "sent", "pre", "sessions", "offset", "contact_count", "boards")

    def _load(self):
        if not self.state_path or not os.path.exists(self.state_path):
            return
        with open(self.state_path, encoding="utf-8") as f:
            doc = json.load(f)
        for name in self._SAVED:
            if name in doc:
                setattr(self, name, doc[name])

    def _save(self):
        if not self.state_path:
            return
        tmp = self.state_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({name: getattr(self, name) for name in self._SAVED}, f)
        os.replace(tmp, self.state_path)

    def now(self):
        return time.time() + self.offset

    # Admin side.

    def seed(self, doc):
        accounts = doc.get("accounts", []) if isinstance(doc, dict) else doc
        with self.lock:
            self.accounts = {}
            for a in accounts:
                username = a["username"].strip().lower()
                self.accounts[username] = {
                    "username": username,
                    "primaryEmail": a.get("primaryEmail", username + "@quorvelle.com"),
                    "primaryMailboxId": a.get("primaryMailboxId", "mbx-" + username),
                    "displayName": a.get("displayName", username),
                    "accountType": a.get("accountType", "personal"),
                    "publicKeyArmored": a.get("publicKeyArmored", ""),
                    "encryptedPrivateKeyArmored": a.get("encryptedPrivateKeyArmored"),
                    "permissions": a.get("permissions", DEFAULT_PERMISSIONS),
                    "status": a.get("status", "active"),
                    "quota": a.get("quota", {"usedBytes": 0, "limitBytes": 10 * 2**30, "isReadOnly": False}),
                    "fixedCode": a.get("fixedCode"),
                    # The account's change feed (message changes in sequence order) and
                    # its address book, served as given; the address book also takes
                    # changes.
                    "feed": a.get("feed", []),
                    # The stored form of messages (headersBlob, bodyBlob, rawBlob, mailboxId,
                    # attachments) by id, for the message, raw and attachment fetches.
                    "messages": a.get("messages", {}),
                    "contacts": [dict(c) for c in a.get("contacts", [])],
                    # The mailbox overview (default: the primary mailbox alone) and the
                    # custom folders of each mailbox, by mailbox id.
                    "mailboxes": a.get("mailboxes"),
                    "folders": a.get("folders", {}),
                    # The effective user settings of GET /api/auth/me.
                    "settings": a.get("settings", {}),
                }
                # Profile, signature, out-of-office, domains, devices, blocklist... (settings_api).
                settings_api.seed(self.accounts[username], a)
                # The file store as files_api keeps it.
                if "files" in a:
                    self.accounts[username]["files"] = json.loads(json.dumps(a["files"]))
            self.codes, self.sent, self.pre, self.sessions = {}, {}, {}, {}
            # Boards and shares across the accounts (boards_api's state), empty by default.
            given = doc.get("boards") if isinstance(doc, dict) else None
            self.boards = {**boards_api.empty_state(), **(given or {})}
            self._save()

    def active(self):
        return bool(self.accounts)

    def admin_codes(self):
        with self.lock:
            return {u: c["code"] for u, c in self.codes.items()}

    def admin_confirm_codes(self):
        """The live confirmation codes (passphrase change, deletion, e-mail change) per user."""
        with self.lock:
            return {u: settings_api.live_codes(a) for u, a in self.accounts.items()}

    def admin_accounts(self):
        with self.lock:
            return list(self.accounts.values())

    def set_account_key(self, username, key):
        # As a passphrase change on another device leaves it: the sessions stay.
        with self.lock:
            self.accounts[username.strip().lower()]["encryptedPrivateKeyArmored"] = key
            self._save()

    def append_feed(self, username, changes):
        with self.lock:
            self.accounts[username.strip().lower()]["feed"].extend(changes)
            self._save()

    def files_admin(self, doc):
        """The file store of one account: {"username", "op": "get" | "update" | "trash_folder" | "seed", ...}."""
        with self.lock:
            a = self.accounts[doc["username"].strip().lower()]
            if doc.get("op") == "update":
                ok = files_api.admin_update(a, doc["change"])
                self._save()
                return {"ok": ok}
            if doc.get("op") == "trash_folder":
                ok = files_api.admin_trash_folder(a, doc["id"])
                self._save()
                return {"ok": ok}
            if doc.get("op") == "seed":
                files_api.admin_seed(a, doc)
                self._save()
            return files_api.admin_get(a)

    def boards_admin(self, doc):
        with self.lock:
            answer = boards_api.admin(self.boards, self.accounts, doc, self.now())
            self._save()
            return answer

    def advance(self, seconds):
        with self.lock:
            self.offset += float(seconds)
            self._save()

    def end_sessions(self):
        with self.lock:
            self.sessions = {}
            self._save()

    # Service side: an answer, or None when the request is not ours.

    def handle(self, method, path, query, headers, body):
        with self.lock:
            answer = self._handle(method, path, query, headers, body)
            if answer is not None and method != "GET" or path == "/api/auth/csrf-token":
                self._save()
            return answer

    def _session(self, headers):
        token = cookies_of(headers).get(SESSION_COOKIE)
        return self.sessions.get(token) if token else None

    def _handle(self, method, path, query, headers, body):
        if path == "/api/auth/request-code" and method == "POST":
            return self._request_code(body)
        if path == "/api/auth/csrf-token" and method == "GET":
            return self._csrf(headers)
        if path == "/api/auth/verify" and method == "POST":
            return self._verify(headers, body)
        if path == "/api/auth/me" and method == "GET":
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            return js(200, self._me(self.accounts[s["username"]]))
        if path == "/api/account/key-storage" and method == "POST":
            return self._key_storage(headers, body)
        if path.startswith("/api/keys/") and path.endswith("/public") and method == "GET":
            user = urllib.parse.unquote(path[len("/api/keys/"):-len("/public")]).lower()
            a = self.accounts.get(user)
            if not a or not a["publicKeyArmored"]:
                return js(404, {"error": "not_found"})
            return js(200, {"publicKeyArmored": a["publicKeyArmored"]})
        if path == "/api/keys/lookup" or path.startswith(mail_send.PREFIXES):
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            if method != "GET" and path != "/api/keys/lookup":
                token = header(headers, "X-CSRF-Token")
                if not token or not secrets.compare_digest(token, s["tokens"]["mailboxMutate"]):
                    return js(403, {"error": "csrf_failed"})
            answer = mail_send.handle(self.accounts, self.accounts[s["username"]], method, path,
                                      {k.lower(): v for k, v in headers}, body, self.now())
            if answer is not None:
                return answer
        if path == "/api/sync/changes" and method == "GET":
            # One batch with every change after the cursor; past the end an empty one.
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            raw = urllib.parse.parse_qs(query).get("since", ["0"])[0]
            since = int(raw) if raw.isdigit() else 0
            feed = self.accounts[s["username"]]["feed"]
            # A feed entry {"tombstone": id} is a message the service deleted for good.
            batch = feed[since:]
            changes = [c for c in batch if "tombstone" not in c]
            tombstones = [{"id": c["tombstone"]} for c in batch if "tombstone" in c]
            return js(200, {"changes": changes, "tombstones": tombstones, "shares": [], "nextSeq": max(since, len(feed))})
        if path.startswith("/api/mailbox/messages/"):
            return self._message_change(method, path, headers, body)
        if path == "/api/contacts" or path.startswith("/api/contacts/"):
            return self._contacts(method, path, headers, body)
        if path == "/api/mailboxes/overview" and method == "GET":
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            return js(200, {"mailboxes": self._mailboxes(self.accounts[s["username"]])})
        if path == "/api/mailbox/folders" and method == "GET":
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            a = self.accounts[s["username"]]
            mailbox = urllib.parse.parse_qs(query).get("mailbox", [a["primaryMailboxId"]])[0]
            return js(200, {"rows": a["folders"].get(mailbox, [])})
        if path == "/api/shares/keys" and method == "GET":
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            return js(200, boards_api.served_keys(self.boards, self.accounts, s["username"]))
        if path.startswith(boards_api.BOARD_PREFIXES) or path.startswith(boards_api.SHARE_PREFIXES):
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            if method != "GET":
                area = "boardMutate" if path.startswith(boards_api.BOARD_PREFIXES) else "sharesMutate"
                token = header(headers, "X-CSRF-Token")
                if not token or not secrets.compare_digest(token, s["tokens"][area]):
                    return js(403, {"error": "csrf_failed"})
            return boards_api.handle(self.boards, self.accounts, s["username"], method, path, query,
                                     {k.lower(): v for k, v in headers}, body, self.now())
        if path.startswith(files_api.PREFIXES):
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            if method != "GET":
                token = header(headers, "X-CSRF-Token")
                if not token or not secrets.compare_digest(token, s["tokens"]["filesMutate"]):
                    return js(403, {"error": "csrf_failed"})
            account = self.accounts[s["username"]]
            shared = file_shares.handle(self.boards, self.accounts, s["username"], account, method, path, body)
            if shared is not None:
                return shared
            return files_api.handle(account, method, path, query, {k.lower(): v for k, v in headers}, body, self.now(),
                                    file_shares.listed_shares(self.boards, account))
        if settings_api.owns(path):
            s = self._session(headers)
            if not s:
                return js(401, {"error": "unauthorized"})
            if method != "GET":
                token = header(headers, "X-CSRF-Token")
                if not token or not secrets.compare_digest(token, s["tokens"][settings_api.area_of(path)]):
                    return js(403, {"error": "csrf_failed"})
            return settings_api.handle(self.accounts, self.accounts[s["username"]], self.sessions, method, path,
                                       headers, body, self.now(), self._announce)
        return None

    def _announce(self, username, code, purpose):
        if self.on_code:
            self.on_code(username, code, purpose)

    @staticmethod
    def _mailboxes(a):
        # The seeded overview (or the primary mailbox alone), and the mailboxes added in Settings.
        return SignIn._seeded_mailboxes(a) + settings_api.overview_entries(a)

    @staticmethod
    def _seeded_mailboxes(a):
        if a["mailboxes"] is not None:
            return a["mailboxes"]
        return [{"id": a["primaryMailboxId"], "email": a["primaryEmail"], "isPrimary": True, "locked": False,
                 "unread": 0, "suspended": False, "listed": True, "sharedWith": [], "grantedBy": None,
                 "holder": None, "share": None}]

    def _contacts(self, method, path, headers, body):
        """The address book: list, and create, replace or delete one blob with the token."""
        s = self._session(headers)
        if not s:
            return js(401, {"error": "unauthorized"})
        book = self.accounts[s["username"]]["contacts"]
        if path == "/api/contacts" and method == "GET":
            return js(200, {"contacts": book})
        token = header(headers, "X-CSRF-Token")
        if not token or not secrets.compare_digest(token, s["tokens"]["contactsMutate"]):
            return js(403, {"error": "csrf_failed"})
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.now()))
        if path == "/api/contacts" and method == "POST":
            doc = self._json(body)
            if doc is None or not isinstance(doc.get("blob"), str) or not doc["blob"]:
                return js(400, {"error": "invalid_payload"})
            self.contact_count += 1
            contact = {"id": "contact-%d" % self.contact_count, "blob": doc["blob"], "updatedAt": stamp}
            book.append(contact)
            return js(201, contact)
        cid = urllib.parse.unquote(path[len("/api/contacts/"):])
        found = next((c for c in book if c["id"] == cid), None)
        if found is None or "/" in cid:
            return js(404, {"error": "not_found"})
        if method == "PUT":
            doc = self._json(body)
            if doc is None or not isinstance(doc.get("blob"), str) or not doc["blob"]:
                return js(400, {"error": "invalid_payload"})
            found.update(blob=doc["blob"], updatedAt=stamp)
            return js(200, found)
        if method == "DELETE":
            book.remove(found)
            return {"status": 204}
        return js(405, {"error": "method_not_allowed"})

    def _json(self, body):
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return doc if isinstance(doc, dict) else None

    def _request_code(self, body):
        doc = self._json(body)
        if doc is None or not isinstance(doc.get("username"), str) or not doc["username"].strip():
            return js(400, {"error": "bad_request"})
        username = doc["username"].strip().lower()
        now = self.now()
        recent = [t for t in self.sent.get(username, []) if now - t < CODE_WINDOW]
        if len(recent) >= CODES_PER_WINDOW:
            return js(429, {"error": "rate_limited"})
        recent.append(now)
        self.sent[username] = recent
        account = self.accounts.get(username)
        # Unknown users get the same answer and no code: the service never says who exists.
        if account and not settings_api.totp_enabled(account):
            code = account["fixedCode"] or "%06d" % secrets.randbelow(1_000_000)
            self.codes[username] = {"code": code, "expires": now + CODE_TTL, "wrong": 0}
            if self.on_code:
                self.on_code(username, code)
        return {"status": 204}

    def _csrf(self, headers):
        cookies = cookies_of(headers)
        s = self._session(headers)
        extra = []
        pre = cookies.get(PRE_COOKIE)
        if pre not in self.pre:
            pre = secrets.token_hex(16)
            self.pre[pre] = {"authenticate": secrets.token_hex(16)}
            extra.append(["Set-Cookie", "%s=%s; Path=/; Secure; HttpOnly; SameSite=Strict" % (PRE_COOKIE, pre)])
        doc = {"authenticate": self.pre[pre]["authenticate"]}
        if s:
            doc.update(s["tokens"])
        return js(200, doc, extra)

    def _verify(self, headers, body):
        pre = self.pre.get(cookies_of(headers).get(PRE_COOKIE, ""))
        token = header(headers, "X-CSRF-Token")
        if not pre or not token or not secrets.compare_digest(token, pre["authenticate"]):
            return js(403, {"error": "csrf_failed", "message": "This sign-in page expired. Start again."})
        doc = self._json(body)
        if doc is None or not isinstance(doc.get("username"), str) or not isinstance(doc.get("code"), str):
            return js(400, {"error": "bad_request"})
        username = doc["username"].strip().lower()
        account = self.accounts.get(username)
        if account and settings_api.totp_enabled(account):
            # With an authenticator app the code is the app's, not an e-mailed one.
            verdict = settings_api.totp_sign_in(account, doc["code"], self.now())
            if verdict == "rate_limited":
                return js(429, {"error": "rate_limited"})
            if verdict != "ok":
                return js(401, {"error": "invalid_or_expired_code"})
            return self._signed_in(account, "totp", headers)
        entry = self.codes.get(username)
        if not entry or self.now() >= entry["expires"] or entry["wrong"] >= MAX_WRONG:
            self.codes.pop(username, None)
            return js(401, {"error": "invalid_or_expired_code"})
        if not secrets.compare_digest(doc["code"].strip(), entry["code"]):
            entry["wrong"] += 1
            return js(401, {"error": "invalid_or_expired_code"})
        del self.codes[username]
        return self._signed_in(self.accounts[username], "email", headers)

    def _signed_in(self, account, method, headers):
        username = account["username"]
        settings_api.record_sign_in(account, self.now(), method, header(headers, "User-Agent"))
        session = secrets.token_hex(24)
        self.sessions[session] = {"username": username,
                                  "tokens": {area: secrets.token_hex(12) for area in CSRF_AREAS}}
        answer = {
            "ok": True,
            "username": username,
            "keyStored": bool(account["encryptedPrivateKeyArmored"]),
            "encryptedPrivateKeyArmored": account["encryptedPrivateKeyArmored"],
            "publicKeyArmored": account["publicKeyArmored"],
        }
        return js(200, answer, [["Set-Cookie", "%s=%s; Path=/; Secure; HttpOnly; SameSite=Strict" % (SESSION_COOKIE, session)]])

    def _key_storage(self, headers, body):
        s = self._session(headers)
        if not s:
            return js(401, {"error": "unauthorized"})
        token = header(headers, "X-CSRF-Token")
        if not token or not secrets.compare_digest(token, s["tokens"]["accountMutate"]):
            return js(403, {"error": "csrf_failed", "message": "Reload and try again."})
        doc = self._json(body)
        if doc is None or not isinstance(doc.get("store"), bool):
            return js(400, {"error": "bad_request"})
        account = self.accounts[s["username"]]
        if doc["store"]:
            key = doc.get("encryptedPrivateKeyArmored")
            if not isinstance(key, str) or "BEGIN PGP PRIVATE KEY BLOCK" not in key:
                return js(400, {"error": "bad_key"})
            account["encryptedPrivateKeyArmored"] = key
        else:
            account["encryptedPrivateKeyArmored"] = None
        return js(200, {"keyStored": bool(account["encryptedPrivateKeyArmored"])})

    def _message_change(self, method, path, headers, body):
        # A change of one of the account's feed messages, applied as the service would: the
        # message's new state is appended to the feed, so the next pull brings it back.
        s = self._session(headers)
        if not s:
            return js(401, {"error": "unauthorized"})
        token = header(headers, "X-CSRF-Token")
        if not token or not secrets.compare_digest(token, s["tokens"]["mailboxMutate"]):
            return js(403, {"error": "csrf_failed"})
        rest = path[len("/api/mailbox/messages/"):]
        mid, _, action = rest.partition("/")
        mid = urllib.parse.unquote(mid)
        feed = self.accounts[s["username"]]["feed"]
        current = next((m for m in reversed(feed) if m.get("id") == mid), None)
        if current is None:
            return None
        doc = self._json(body) or {}
        change = dict(current)
        if method == "POST" and action == "flag":
            change["flag"] = doc.get("flag")
        elif method == "POST" and action in ("mark-read", "mark-unread"):
            change["isRead"] = action == "mark-read"
        elif method == "POST" and action == "restore":
            change.pop("deletedAt", None)
        elif method == "PATCH" and action == "":
            change["parentId"] = doc.get("parentId")
        elif method == "DELETE" and action == "":
            change["deletedAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.now()))
        else:
            return None
        feed.append(change)
        return js(200, {"ok": True})

    @staticmethod
    def _me(a):
        me = {k: a[k] for k in ("username", "primaryEmail", "primaryMailboxId", "displayName", "accountType",
                                "publicKeyArmored", "encryptedPrivateKeyArmored", "permissions", "status", "quota")}
        me["frozenReason"] = None
        me.update(settings_api.me_fields(a))
        return me
