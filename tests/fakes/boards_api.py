"""The fake service's chat boards and shares, with state across the seeded accounts.

Boards hold members (each "active" or "left"), a per-member label blob, a share, the
history flag and the messages with their attachment blobs; shares hold their kind, key
versions with public keys, members with roles and every wrap the page made. The service
never opens anything: it keeps and serves the blobs and wraps as given, and checks only
what the real one checks (membership, the share's current key version, the 2 MiB bound
on one message's attachments, idempotency keys).

`GET /api/shares/keys` serves every wrap made for the signed-in user, in the form the
native share-key refresh reads.
"""

import base64
import hashlib
import email.parser
import email.policy
import json
import time
import urllib.parse
import uuid

BOARD_PREFIXES = ("/api/boards",)
SHARE_PREFIXES = ("/api/shares/",)
MAX_MESSAGE_BYTES = 2 * 1024 * 1024
PAGE_SIZE = 50


def js(status, doc):
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(doc)}


def empty_state():
    return {"boards": {}, "shares": {}, "attachments": {}, "idempotency": {}, "blocks": {}}


def stamp(now):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % int((now % 1) * 1000)


def parse_json(body):
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return doc if isinstance(doc, dict) else None


def parse_multipart(content_type, body):
    """The text fields and the file parts of a multipart/form-data body."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields, files = {}, {}
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        data = part.get_payload(decode=True) or b""
        if part.get_filename() is None:
            fields[name] = data.decode("utf-8")
        else:
            files[name] = data
    return fields, files


def member_of(board, username):
    return next((m for m in board["members"] if m["username"] == username), None)


def share_doc(state, board):
    sid = board.get("share")
    if not sid:
        return None
    s = state["shares"][sid]
    return {"id": sid, "version": s["version"], "publicKeyArmored": s["publicKeys"][str(s["version"])],
            "rotationPending": s.get("rotationPending", False)}


def board_view(state, accounts, board, username, now):
    me = member_of(board, username)
    unread = sum(1 for m in board["messages"] if m["sender"] != username and username not in m["readBy"])
    created = time.mktime(time.strptime(board["createdAt"][:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
    # A board's members as one member sees them: everyone else.
    members = [{"username": m["username"], "state": m["state"],
                "blockedByMe": m["username"] in state["blocks"].get(username, []),
                "blockWindowOpen": now - created < 86400}
               for m in board["members"] if m["username"] != username]
    return {
        "id": board["id"],
        "labelBlob": board["labels"].get(username),
        "state": me["state"] if me else "left",
        "createdAt": board["createdAt"],
        "lastMessageAt": board["messages"][-1]["createdAt"] if board["messages"] else None,
        "unread": unread,
        "members": members,
        "createdByMe": board["createdBy"] == username,
        "share": share_doc(state, board),
        "historyVisible": board["historyVisible"],
    }


def message_view(m, username, board):
    others = [x["username"] for x in board["members"] if x["username"] != m["sender"]]
    return {
        "id": m["id"],
        "senderUsername": m["sender"],
        "headersBlob": m["headersBlob"],
        "bodyBlob": m["bodyBlob"],
        "attachments": [{"id": a["id"], "sizeBytes": a["sizeBytes"]} for a in m["attachments"]],
        "keyVersion": m["keyVersion"],
        "isRead": m["sender"] == username or username in m["readBy"],
        "readBy": {"read": sum(1 for o in others if o in m["readBy"]), "others": len(others)},
        "createdAt": m["createdAt"],
    }


def add_message(state, board, sender, payload, blobs, now):
    """Stores a posted message; an answer on refusal, else the stored message."""
    share = state["shares"].get(board.get("share") or "")
    if share is None:
        return js(409, {"error": "no_share"})
    if payload.get("keyVersion") != share["version"]:
        return js(409, {"error": "version_mismatch"})
    message = payload.get("message") or {}
    atts = message.get("attachments") or []
    if sum(len(blobs.get("blobs[%s]" % a.get("blobKey"), b"")) for a in atts) > MAX_MESSAGE_BYTES + 64 * 1024 or \
            sum(int(a.get("sizeBytes", 0)) for a in atts) > MAX_MESSAGE_BYTES:
        return js(413, {"error": "too_large"})
    stored = []
    for a in atts:
        key = "blobs[%s]" % a.get("blobKey")
        if key not in blobs:
            return js(400, {"error": "missing_blob"})
        state["attachments"][a["id"]] = {"boardId": board["id"], "bytesB64": base64.b64encode(blobs[key]).decode("ascii")}
        stored.append({"id": a["id"], "sizeBytes": int(a.get("sizeBytes", 0))})
    m = {"id": "bm-" + uuid.uuid4().hex[:12], "sender": sender, "headersBlob": message.get("headersBlob", ""),
         "bodyBlob": message.get("bodyBlob", ""), "attachments": stored, "keyVersion": payload.get("keyVersion"),
         "readBy": [], "createdAt": stamp(now)}
    board["messages"].append(m)
    return m


def handle(state, accounts, username, method, path, query, headers, body, now):
    if path.startswith(SHARE_PREFIXES) and path != "/api/shares/keys":
        return shares(state, accounts, username, method, path, body)
    boards = state["boards"]
    if path == "/api/boards" and method == "GET":
        mine = [b for b in boards.values() if member_of(b, username) and not member_of(b, username).get("deleted")]
        return js(200, {"boards": [board_view(state, accounts, b, username, now) for b in mine]})
    if path == "/api/boards" and method == "POST":
        doc = parse_json(body)
        if doc is None or not isinstance(doc.get("members"), list) or not doc["members"]:
            return js(400, {"error": "invalid_payload"})
        bid = "board-" + uuid.uuid4().hex[:10]
        board = {"id": bid, "createdBy": username, "createdAt": stamp(now), "members": [{"username": username, "state": "active"}],
                 "labels": {}, "share": None, "historyVisible": True, "messages": []}
        if isinstance(doc.get("labelBlob"), str):
            board["labels"][username] = doc["labelBlob"]
        for m in doc["members"]:
            name = str(m.get("username", "")).lower()
            if name not in accounts or name == username:
                return js(400, {"error": "unknown_member", "username": name})
            board["members"].append({"username": name, "state": "active"})
            if isinstance(m.get("labelBlob"), str):
                board["labels"][name] = m["labelBlob"]
        boards[bid] = board
        return js(201, board_view(state, accounts, board, username, now))
    if path == "/api/boards/blocks" and method == "POST":
        doc = parse_json(body) or {}
        state["blocks"].setdefault(username, []).append(str(doc.get("username", "")))
        return {"status": 204}
    if path.startswith("/api/boards/attachments/") and method == "GET":
        aid = urllib.parse.unquote(path[len("/api/boards/attachments/"):])
        a = state["attachments"].get(aid)
        if a is None or not member_of(boards.get(a["boardId"], {"members": []}), username):
            return js(404, {"error": "not_found"})
        return js(200, {"format": "binary", "ciphertextBase64": a["bytesB64"]})
    segs = path[len("/api/boards/"):].split("/")
    board = boards.get(urllib.parse.unquote(segs[0]))
    me = member_of(board, username) if board else None
    if board is None or me is None or me.get("deleted"):
        return js(404, {"error": "not_found"})
    tail = segs[1:]
    if tail == ["messages"] and method == "GET":
        page = int(urllib.parse.parse_qs(query).get("page", ["1"])[0])
        newest = list(reversed(board["messages"]))
        chunk = newest[(page - 1) * PAGE_SIZE: page * PAGE_SIZE]
        return js(200, {"messages": [message_view(m, username, board) for m in chunk], "total": len(newest), "pageSize": PAGE_SIZE})
    if tail == ["messages"] and method == "POST":
        if me["state"] != "active":
            return js(403, {"error": "not_active"})
        key = headers.get("idempotency-key")
        if key and key in state["idempotency"]:
            return js(201, state["idempotency"][key])
        ctype = headers.get("content-type", "")
        if ctype.startswith("multipart/form-data"):
            fields, files = parse_multipart(ctype, body)
            payload = parse_json(fields.get("payload", "").encode("utf-8"))
        else:
            payload, files = parse_json(body), {}
        if payload is None:
            return js(400, {"error": "invalid_payload"})
        m = add_message(state, board, username, payload, files, now)
        if "status" in m:
            return m
        answer = {"id": m["id"], "createdAt": m["createdAt"]}
        if key:
            state["idempotency"][key] = answer
        return js(201, answer)
    if tail == ["read"] and method == "POST":
        for m in board["messages"]:
            if username not in m["readBy"] and m["sender"] != username:
                m["readBy"].append(username)
        return {"status": 204}
    if tail == ["label"] and method == "PATCH":
        doc = parse_json(body) or {}
        if isinstance(doc.get("labelBlob"), str):
            board["labels"][username] = doc["labelBlob"]
        else:
            board["labels"].pop(username, None)
        return {"status": 204}
    if tail == ["members"] and method == "POST":
        doc = parse_json(body) or {}
        name = str(doc.get("username", "")).lower()
        if name not in accounts:
            return js(400, {"error": "unknown_member"})
        existing = member_of(board, name)
        if existing:
            existing.update(state="active", deleted=False)
        else:
            board["members"].append({"username": name, "state": "active"})
        if isinstance(doc.get("labelBlob"), str):
            board["labels"][name] = doc["labelBlob"]
        if board.get("share") and isinstance(doc.get("wraps"), list):
            s = state["shares"][board["share"]]
            s["members"][name] = "member"
            for w in doc["wraps"]:
                s["wraps"].append({"member": name, "version": w.get("version"), "memberFingerprint": w.get("memberFingerprint"),
                                   "wrapped": w.get("wrapped"), "signer": username})
        return js(200, {"members": [{"username": m["username"], "state": m["state"]} for m in board["members"]]})
    if tail == ["share"] and method == "POST":
        if board.get("share"):
            return js(409, {"error": "share_exists"})
        doc = parse_json(body) or {}
        sid = str(doc.get("id", ""))
        if not sid or not isinstance(doc.get("publicKey"), str) or not isinstance(doc.get("wraps"), list):
            return js(400, {"error": "invalid_payload"})
        state["shares"][sid] = {"id": sid, "kind": "chat", "version": 1, "publicKeys": {"1": doc["publicKey"]},
                                "members": {m["username"]: ("owner" if m["username"] == username else "member")
                                            for m in board["members"] if m["state"] == "active"},
                                "wraps": [{"member": w.get("member"), "version": w.get("version"),
                                           "memberFingerprint": w.get("memberFingerprint"), "wrapped": w.get("wrapped"),
                                           "signer": username} for w in doc["wraps"]]}
        board["share"] = sid
        return js(201, {"share": share_doc(state, board)})
    if tail == ["settings"] and method == "PATCH":
        doc = parse_json(body) or {}
        board["historyVisible"] = doc.get("historyVisible") is not False
        return {"status": 204}
    if tail == ["leave"] and method == "POST":
        me["state"] = "left"
        if board.get("share"):
            state["shares"][board["share"]]["members"].pop(username, None)
        return {"status": 204}
    if tail == [] and method == "DELETE":
        me["deleted"] = True
        return {"status": 204}
    return js(404, {"error": "not_found"})


def shares(state, accounts, username, method, path, body):
    segs = path[len("/api/shares/"):].split("/")
    s = state["shares"].get(urllib.parse.unquote(segs[0]))
    if s is None or username not in s["members"]:
        return js(404, {"error": "not_found"})
    tail = segs[1:]
    if tail == [] and method == "GET":
        return js(200, {"id": s["id"], "version": s["version"], "kind": s["kind"],
                        "members": [{"username": u, "role": r, "publicKeyArmored": accounts.get(u, {}).get("publicKeyArmored", "")}
                                    for u, r in s["members"].items()],
                        "canManage": s["members"].get(username) == "owner"})
    if tail == ["rotate"] and method == "POST":
        doc = parse_json(body) or {}
        if doc.get("version") != s["version"] + 1:
            return js(409, {"error": "version_conflict"})
        s["version"] = doc["version"]
        s["publicKeys"][str(s["version"])] = doc.get("publicKey", "")
        s["rotationPending"] = False
        for w in doc.get("wraps", []):
            s["wraps"].append({"member": w.get("member"), "version": w.get("version"), "memberFingerprint": w.get("memberFingerprint"),
                               "wrapped": w.get("wrapped"), "signer": username})
        return js(200, {"version": s["version"]})
    if tail == ["members"] and method == "POST":
        doc = parse_json(body) or {}
        name = str(doc.get("username", "")).lower()
        s["members"][name] = str(doc.get("role", "member"))
        for w in doc.get("wraps", []):
            s["wraps"].append({"member": name, "version": w.get("version"), "memberFingerprint": w.get("memberFingerprint"),
                               "wrapped": w.get("wrapped"), "signer": username})
        return js(200, {"ok": True})
    if len(tail) == 2 and tail[0] == "members" and tail[1] == "me" and method == "PATCH":
        return js(200, {"ok": True})
    if len(tail) == 2 and tail[0] == "members" and method == "DELETE":
        s["members"].pop(urllib.parse.unquote(tail[1]).lower(), None)
        return js(200, {"ok": True})
    return js(404, {"error": "not_found"})


def armored_fingerprint(armored):
    """The lower-case hex v4 fingerprint of the primary key of an armoured certificate, or
    None: SHA-1 over 0x99, the two-byte length and the public-key packet's body."""
    try:
        lines = armored.strip().splitlines()
        start = next(i for i, l in enumerate(lines) if l.startswith("-----BEGIN"))
        body_lines = lines[start + 1:]
        blank = next(i for i, l in enumerate(body_lines) if l.strip() == "")
        data = base64.b64decode("".join(l for l in body_lines[blank + 1:] if not l.startswith(("=", "-----"))))
        tag = data[0]
        if tag & 0x40:  # new format
            if (tag & 0x3F) != 6:
                return None
            first = data[1]
            if first < 192:
                length, off = first, 2
            elif first < 224:
                length, off = ((first - 192) << 8) + data[2] + 192, 3
            else:
                length, off = int.from_bytes(data[2:6], "big"), 6
        else:
            if ((tag >> 2) & 0x0F) != 6:
                return None
            kind = tag & 3
            size = {0: 1, 1: 2, 2: 4}[kind]
            length, off = int.from_bytes(data[1:1 + size], "big"), 1 + size
        packet = data[off:off + length]
        return hashlib.sha1(b"\x99" + len(packet).to_bytes(2, "big") + packet).hexdigest()
    except (StopIteration, ValueError, IndexError, KeyError):
        return None


def served_keys(state, accounts, username):
    """The wraps made for the user, as GET /api/shares/keys serves them."""
    out = []
    for s in state["shares"].values():
        for w in s["wraps"]:
            if w["member"] != username:
                continue
            signer = accounts.get(w["signer"], {})
            out.append({"shareId": s["id"], "kind": s["kind"], "version": w["version"], "wrappedPrivateKey": w["wrapped"],
                        "ownerUsername": w["signer"] if s["kind"] == "chat" else next((u for u, r in s["members"].items() if r == "owner"), w["signer"]),
                        "signerUsername": w["signer"], "signerPublicKeyArmored": signer.get("publicKeyArmored") or None,
                        "shareFingerprint": armored_fingerprint(s["publicKeys"].get(str(w["version"]), ""))})
    return {"keys": out}


def admin(state, accounts, doc, now):
    """`POST /__fake/boards`: {"op": "get"} the whole state; {"op": "post", "username", "boardId",
    "payload"} a message posted as that member (blobs as {"blobs[key]": base64}), or with
    "payloads" several in that order, a millisecond apart ({"messages": [...]}); {"op": "leave",
    "shareId", "username"} a member leaves a share as from another device; {"op": "as", "username",
    "method", "path", "body"} a request of the boards API made as that user ({"status", "body"})."""
    if doc.get("op") == "as":
        answer = handle(state, accounts, doc["username"], doc["method"], doc["path"], "", {},
                        json.dumps(doc.get("body")).encode("utf-8"), now)
        text = answer.get("body") or ""
        return {"status": answer.get("status", 200), "body": json.loads(text) if text else None}
    if doc.get("op") == "leave":
        share = state["shares"].get(doc.get("shareId", ""))
        if share is None or share["members"].pop(doc.get("username", ""), None) is None:
            return {"error": "not_a_member"}
        return {"ok": True}
    if doc.get("op") == "post":
        board = state["boards"][doc["boardId"]]
        blobs = {k: base64.b64decode(v) for k, v in (doc.get("blobs") or {}).items()}
        if "payloads" in doc:
            posted = []
            for i, payload in enumerate(doc["payloads"]):
                m = add_message(state, board, doc["username"], payload, blobs, now + i / 1000)
                if "status" in m:
                    return {"error": json.loads(m["body"])}
                posted.append(m)
            return {"messages": posted}
        m = add_message(state, board, doc["username"], doc["payload"], blobs, now)
        return m if "status" not in m else {"error": json.loads(m["body"])}
    return state
