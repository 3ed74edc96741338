"""The fake service's file store: folders and files with their manifests, content and
versions, both trashes and the files revision, kept per account.

Used by signin.SignIn under its lock, after the session and (for changes) the
"filesMutate" token were checked; `handle` answers a route dict, or None when the request
is not its own. The state lives in the account document ("files"), so it is saved with the
accounts and survives a restart of the fake.

A trashed folder keeps its files and subfolders as they were: they are listed under it
(`GET /api/files?folder=`, `GET /api/folders`), not in the file trash; restoring one of its
files brings the folder back, with the trashed folders above it.

Every change raises the revision. A content replacement whose `expectedVersion` is not the
file's version answers 409 {"error": "version_conflict", "currentVersion"}; a trashed file
answers 400 {"error": "in_trash"}; an unknown one 404. Uploads with an Idempotency-Key
already seen answer the file they made then.

Admin (through fake_service's /__fake/files): `admin_get` lists the state, `admin_update`
changes a file as another device would (new manifest and/or content: version and revision
raised), `admin_trash_folder` trashes a folder as another device would, `admin_seed` replaces the folders and files.
"""

import base64
import json
import time
import urllib.parse

import mail_send

PREFIXES = ("/api/files", "/api/folders")
PAGE_SIZE = 50


def js(status, doc, headers=()):
    return {"status": status, "headers": [["Content-Type", "application/json"], *headers], "body": json.dumps(doc)}


def now_text(now):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))


def state(account):
    return account.setdefault("files", {"revision": 1, "folders": [], "files": [], "next": 1, "idem": {}})


def _new_id(st, prefix):
    taken = {x["id"] for x in st["folders"] + st["files"]}
    while True:
        st["next"] += 1
        if "%s-%d" % (prefix, st["next"]) not in taken:
            return "%s-%d" % (prefix, st["next"])


def _file_row(f):
    row = {k: f[k] for k in ("id", "parentId", "headersBlob", "sizeBytes", "createdAt", "version")}
    if f.get("shareId"):
        row["shareId"] = f["shareId"]
    return row


def _folder_row(d):
    row = {k: d[k] for k in ("id", "parentId", "headersBlob", "createdAt")}
    if d.get("shareId"):
        row["shareId"] = d["shareId"]
    return row


def _page(rows, query):
    q = urllib.parse.parse_qs(query)
    if q.get("all") == ["1"]:
        return js(200, {"rows": rows, "total": len(rows), "pageSize": len(rows) or PAGE_SIZE})
    page = int(q.get("page", ["1"])[0]) if q.get("page", ["1"])[0].isdigit() else 1
    start = (max(page, 1) - 1) * PAGE_SIZE
    return js(200, {"rows": rows[start:start + PAGE_SIZE], "total": len(rows), "pageSize": PAGE_SIZE})


def _json(body):
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return doc if isinstance(doc, dict) else None


def _find(items, item_id):
    return next((x for x in items if x["id"] == item_id), None)


def handle(account, method, path, query, headers, body, now, shares=None):
    """`shares`: the shares the account's rows name (file_shares.listed_shares)."""
    st = state(account)
    if path.startswith("/api/files/uploads"):
        return None  # resumable sessions are scripted routes of the fake
    folders, files = st["folders"], st["files"]

    def changed():
        st["revision"] += 1

    if path == "/api/files/revision" and method == "GET":
        return js(200, {"revision": st["revision"]})
    if path == "/api/folders" and method == "GET":
        return js(200, {"rows": [_folder_row(d) for d in folders if not d["trashed"]], "shares": shares or {}, "sharedFiles": []})
    if path == "/api/folders/trash" and method == "GET":
        return _page([_folder_row(d) for d in folders if d["trashed"]], query)
    if path == "/api/folders" and method == "POST":
        doc = _json(body)
        if doc is None or not isinstance(doc.get("headersBlob"), str):
            return js(400, {"error": "invalid_payload"})
        d = {"id": _new_id(st, "folder"), "parentId": doc.get("parentId"), "headersBlob": doc["headersBlob"],
             "createdAt": now_text(now), "trashed": False}
        folders.append(d)
        changed()
        return js(201, _folder_row(d))
    if path.startswith("/api/folders/"):
        rest = urllib.parse.unquote(path[len("/api/folders/"):])
        permanent = rest.endswith("/permanent")
        fid = rest[: -len("/permanent")] if permanent else rest
        d = _find(folders, fid)
        if d is None:
            return js(404, {"error": "not_found"})
        if method == "PATCH":
            doc = _json(body) or {}
            for k in ("headersBlob", "parentId"):
                if k in doc:
                    d[k] = doc[k]
        elif method == "DELETE" and permanent:
            folders.remove(d)
            st["files"] = [f for f in files if f["parentId"] != fid]
        elif method == "DELETE":
            d["trashed"] = True
        else:
            return js(405, {"error": "method_not_allowed"})
        changed()
        return js(200, {"ok": True})

    if path == "/api/files" and method == "GET":
        folder = urllib.parse.parse_qs(query).get("folder", [None])[0]
        return _page([_file_row(f) for f in files if not f["trashed"] and f["parentId"] == folder], query)
    if path == "/api/files/trash" and method == "GET":
        return _page([_file_row(f) for f in files if f["trashed"]], query)
    if path == "/api/files/trash" and method == "DELETE":
        st["files"] = [f for f in files if not f["trashed"]]
        changed()
        return {"status": 204}
    if path == "/api/files" and method == "POST":
        key = headers.get("idempotency-key")
        if key and key in st["idem"]:
            f = _find(files, st["idem"][key])
            if f is not None:
                return js(201, _file_row(f))
        parts = mail_send.parse_multipart(headers.get("content-type", ""), body)
        if "headersBlob" not in parts or "ciphertext" not in parts:
            return js(400, {"error": "invalid_payload"})
        parent = parts["parentId"][1].decode("utf-8") if "parentId" in parts else None
        f = {"id": _new_id(st, "file"), "parentId": parent, "headersBlob": parts["headersBlob"][1].decode("utf-8"),
             "sizeBytes": int(parts.get("sizeBytes", (None, b"0"))[1] or b"0"), "createdAt": now_text(now),
             "version": 1, "trashed": False, "ciphertextB64": base64.b64encode(parts["ciphertext"][1]).decode("ascii")}
        files.append(f)
        if key:
            st["idem"][key] = f["id"]
        changed()
        return js(201, _file_row(f))
    if not path.startswith("/api/files/"):
        return None
    rest = urllib.parse.unquote(path[len("/api/files/"):])
    fid, _, tail = rest.partition("/")
    f = _find(files, fid)
    if f is None:
        return js(404, {"error": "not_found"})
    if tail == "" and method == "GET":
        return js(200, {**_file_row(f), "ciphertextBlob": f["ciphertextB64"]})
    if tail == "blob" and method == "PATCH":
        if f["trashed"]:
            return js(400, {"error": "in_trash"})
        parts = mail_send.parse_multipart(headers.get("content-type", ""), body)
        if "ciphertext" not in parts:
            return js(400, {"error": "invalid_payload"})
        if "expectedVersion" in parts and int(parts["expectedVersion"][1] or b"0") != f["version"]:
            return js(409, {"error": "version_conflict", "currentVersion": f["version"]})
        f["ciphertextB64"] = base64.b64encode(parts["ciphertext"][1]).decode("ascii")
        f["sizeBytes"] = int(parts.get("sizeBytes", (None, b"0"))[1] or b"0")
        if "headersBlob" in parts:
            f["headersBlob"] = parts["headersBlob"][1].decode("utf-8")
        f["version"] += 1
        changed()
        return js(200, {"ok": True, "version": f["version"]}, [["X-File-Version", str(f["version"])]])
    if tail == "" and method == "PATCH":
        doc = _json(body) or {}
        for k in ("headersBlob", "parentId"):
            if k in doc:
                f[k] = doc[k]
    elif tail == "" and method == "DELETE":
        f["trashed"] = True
    elif tail == "permanent" and method == "DELETE":
        files.remove(f)
    elif tail == "restore" and method == "POST":
        f["trashed"] = False
        # A file restored out of a trashed folder brings that folder (and the trashed
        # folders above it) back with it.
        met = set()
        d = _find(folders, f["parentId"]) if f["parentId"] else None
        while d is not None and d["id"] not in met:
            met.add(d["id"])
            d["trashed"] = False
            d = _find(folders, d["parentId"]) if d["parentId"] else None
    else:
        return js(405, {"error": "method_not_allowed"})
    changed()
    return js(200, {"ok": True})


def admin_get(account):
    return state(account)


def admin_update(account, change):
    """Another device changes a file: a new manifest and/or content, a new version."""
    st = state(account)
    f = _find(st["files"], change["id"])
    if f is None:
        return False
    for k in ("headersBlob", "ciphertextB64", "sizeBytes", "parentId"):
        if k in change:
            f[k] = change[k]
    f["version"] += 1
    st["revision"] += 1
    return True


def admin_trash_folder(account, folder_id):
    """Another device moves a folder to the trash."""
    st = state(account)
    d = _find(st["folders"], folder_id)
    if d is None:
        return False
    d["trashed"] = True
    st["revision"] += 1
    return True


def admin_seed(account, doc):
    st = state(account)
    st["folders"] = [{"trashed": False, **d} for d in doc.get("folders", [])]
    st["files"] = [{"trashed": False, "version": 1, **f} for f in doc.get("files", [])]
    st["revision"] += 1
