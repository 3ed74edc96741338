"""The fake service's sending side: key lookups, the send call and server-side drafts.

Used by signin.SignIn under its lock; every function gets the seeded accounts and the
signed-in account, and answers a route dict (or None when the request is not its own).

- POST /api/keys/lookup {emails}: an address that is some account's primary address is
  internal ({username, email, publicKeyArmored}), any other external.
- POST /api/mailbox/send (JSON, or multipart with the JSON in "payload" and one file
  "blobs[KEY]" per attachment ciphertext), with the mailboxMutate token: kept in the
  sender's `sent` list as {idempotencyKey, payload, blobs (base64)}; a repeated
  Idempotency-Key is answered without keeping it twice. The self copy goes into the
  sender's feed as a message of the Sent folder; each internal delivery goes, as the
  service would deliver it, into the inbox of the account it names (the sender's own
  included, for a message to oneself), unread, with its change in that account's feed.
- POST /api/mailbox/draft, DELETE /api/mailbox/draft/{id}: drafts become messages of the
  Drafts folder in the feed (a replaced or deleted draft gets a tombstone entry,
  {"tombstone": id}, in the feed).
- GET /api/mailbox/messages/{id}, GET /api/mailbox/messages/{id}/raw and
  GET /api/mailbox/attachments/{id}: what the fake holds of the account's messages (seeded
  `messages`, sent copies, deliveries and drafts).
"""

import base64
import email.parser
import email.policy
import json
import time
import urllib.parse


def js(status, doc):
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(doc)}


def parse_multipart(content_type, body):
    """The fields of a multipart/form-data body: name -> (filename or None, bytes)."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    out = {}
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        out[name] = (part.get_filename(), part.get_payload(decode=True) or b"")
    return out


def now_text(now):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))


def lookup(accounts, body):
    try:
        emails = json.loads(body.decode("utf-8")).get("emails", [])
    except (ValueError, AttributeError):
        return js(400, {"error": "bad_request"})
    by_email = {a["primaryEmail"].lower(): a for a in accounts.values()}
    internal, external = [], []
    for e in emails:
        a = by_email.get(str(e).strip().lower())
        if a and a["publicKeyArmored"]:
            internal.append({"username": a["username"], "email": a["primaryEmail"],
                             "publicKeyArmored": a["publicKeyArmored"]})
        else:
            external.append(e)
    return js(200, {"internal": internal, "external": external})


def _store_message(account, mid, folder, mailbox_id, headers_blob, body_blob, attachments, now,
                   raw_blob="", read=True):
    account.setdefault("messages", {})[mid] = {
        "headersBlob": headers_blob, "bodyBlob": body_blob, "rawBlob": raw_blob, "mailboxId": mailbox_id,
        "attachments": attachments,
    }
    account["feed"].append({"id": mid, "folder": folder, "mailboxId": mailbox_id, "parentId": None,
                            "isRead": read, "hasAttachments": bool(attachments),
                            "receivedAt": now_text(now), "headersBlob": headers_blob})


def _binary_attachments(listed, blobs):
    return [{"id": a["id"], "sizeBytes": a["sizeBytes"], "format": "binary",
             "ciphertextBase64": blobs.get(a["blobKey"], "")} for a in listed]


def _deliver(accounts, deliveries, blobs, now):
    """Each internal delivery into the named account's inbox; unknown users are skipped, as
    the service bounces them before accepting the message."""
    for d in deliveries:
        target = accounts.get(str(d.get("username", "")).lower())
        if target is None:
            continue
        target["deliveryCount"] = target.get("deliveryCount", 0) + 1
        mid = "in-%s-%d" % (target["username"], target["deliveryCount"])
        _store_message(target, mid, "inbox", target["primaryMailboxId"], d.get("headersBlob", ""),
                       d.get("bodyBlob", ""), _binary_attachments(d.get("attachments", []), blobs), now,
                       raw_blob=d.get("rawBlob", ""), read=False)


def send(accounts, account, headers, body, now):
    ctype = headers.get("content-type", "")
    blobs = {}
    try:
        if ctype.startswith("multipart/form-data"):
            fields = parse_multipart(ctype, body)
            payload = json.loads(fields.pop("payload")[1].decode("utf-8"))
            for name, (_, data) in fields.items():
                if name.startswith("blobs[") and name.endswith("]"):
                    blobs[name[6:-1]] = base64.b64encode(data).decode("ascii")
        else:
            payload = json.loads(body.decode("utf-8"))
    except (ValueError, KeyError, UnicodeDecodeError):
        return js(400, {"error": "bad_payload"})
    key = headers.get("idempotency-key", "")
    sent = account.setdefault("sent", [])
    if key and any(s["idempotencyKey"] == key for s in sent):
        return js(200, {"ok": True})
    sent.append({"idempotencyKey": key, "payload": payload, "blobs": blobs})
    self_copy = payload.get("selfCopy") or {}
    mid = "sent-%d" % len(sent)
    _store_message(account, mid, "sent", payload.get("fromMailboxId") or account["primaryMailboxId"],
                   self_copy.get("headersBlob", ""), self_copy.get("bodyBlob", ""),
                   _binary_attachments(self_copy.get("attachments", []), blobs), now,
                   raw_blob=self_copy.get("rawBlob", ""))
    _deliver(accounts, payload.get("internalDeliveries") or [], blobs, now)
    return js(200, {"ok": True})


def save_draft(account, body, now):
    try:
        doc = json.loads(body.decode("utf-8"))
        draft = doc["draft"]
    except (ValueError, KeyError, TypeError):
        return js(400, {"error": "bad_payload"})
    messages = account.setdefault("messages", {})
    keep = []
    old = messages.get(doc.get("replaceId") or "")
    if old:
        keep = [a for a in old["attachments"] if a["id"] in (doc.get("keepAttachmentIds") or [])]
        _tombstone(account, doc["replaceId"])
    account["draftCount"] = account.get("draftCount", 0) + 1
    mid = "draft-%d" % account["draftCount"]
    attachments = keep + [{"id": a["id"], "sizeBytes": a["sizeBytes"], "format": "inline",
                           "ciphertextBlob": a["ciphertextBlob"]} for a in draft.get("attachments", [])]
    _store_message(account, mid, "drafts", doc.get("mailboxId") or account["primaryMailboxId"],
                   draft["headersBlob"], draft["bodyBlob"], attachments, now, raw_blob=draft.get("rawBlob", ""))
    return js(200, {"id": mid})


def _tombstone(account, mid):
    account.setdefault("messages", {}).pop(mid, None)
    account["feed"].append({"tombstone": mid})


def handle(accounts, account, method, path, headers, body, now):
    """The sending routes; `headers` is a dict with lower-case names."""
    if path == "/api/keys/lookup" and method == "POST":
        return lookup(accounts, body)
    if path == "/api/mailbox/send" and method == "POST":
        return send(accounts, account, headers, body, now)
    if path == "/api/mailbox/draft" and method == "POST":
        return save_draft(account, body, now)
    if path.startswith("/api/mailbox/draft/") and method == "DELETE":
        mid = urllib.parse.unquote(path[len("/api/mailbox/draft/"):])
        if mid not in account.get("messages", {}):
            return js(404, {"error": "not_found"})
        _tombstone(account, mid)
        return {"status": 204}
    if path.startswith("/api/mailbox/messages/") and path.endswith("/raw") and method == "GET":
        mid = urllib.parse.unquote(path[len("/api/mailbox/messages/"):-len("/raw")])
        m = account.get("messages", {}).get(mid)
        if m is None or not m.get("rawBlob"):
            return js(404, {"error": "not_found"})
        return js(200, {"rawBlob": m["rawBlob"]})
    if path.startswith("/api/mailbox/messages/") and method == "GET":
        mid = urllib.parse.unquote(path[len("/api/mailbox/messages/"):])
        m = account.get("messages", {}).get(mid)
        if m is None:
            return None
        return js(200, {"headersBlob": m["headersBlob"], "bodyBlob": m["bodyBlob"],
                        "attachments": [{"id": a["id"], "sizeBytes": a["sizeBytes"]} for a in m["attachments"]],
                        "mailbox": {"id": m["mailboxId"]}})
    if path.startswith("/api/mailbox/attachments/") and method == "GET":
        aid = urllib.parse.unquote(path[len("/api/mailbox/attachments/"):])
        for m in account.get("messages", {}).values():
            for a in m["attachments"]:
                if a["id"] == aid:
                    return js(200, {k: v for k, v in a.items() if k in ("format", "ciphertextBase64", "ciphertextBlob")})
        return js(404, {"error": "not_found"})
    return None

# The paths (besides the key lookup) that this module answers.
PREFIXES = ("/api/mailbox/send", "/api/mailbox/draft", "/api/mailbox/messages/", "/api/mailbox/attachments/")
