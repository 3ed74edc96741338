"""The fake service's shared folders and files: a share made for a folder (with everything
below it) or for one file of the owner's store, kept with the chat shares of boards_api (so
`GET /api/shares/{id}`, its members and rotation, and `GET /api/shares/keys` serve it too).

Used by signin.SignIn under its lock, after the session and the "filesMutate" token were
checked. `handle` answers a route dict, or None when the request is not its own:

| request | answer |
|---|---|
| `POST /api/files/folders/{id}/share` `{id, publicKey, wraps, members}` | 201 `{share: {id, version, fingerprint}}`; the folder and its subfolders carry the share id |
| `POST /api/files/{id}/share` (the same body) | the same for one file |
| `DELETE /api/files/folders/{id}/share`, `DELETE /api/files/{id}/share` | 204; the share is gone |

Refusals as the real service words them: 404 `not_found`; 409 `already_shared` (the item
or a folder above it is shared), `holds_shared_folder`, `holds_shared_file`; 400
`member_unavailable` (an unknown account, or the owner), `wraps_incomplete` (no wrap of
version 1 for the owner or a member), `invalid_payload`; 404 `not_shared` on a DELETE of
an item that is not shared.
"""

import json
import urllib.parse

import boards_api
import files_api


def js(status, doc):
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(doc)}


def _target(path):
    """("folder" | "file", id) of a share path, or None."""
    if not path.endswith("/share"):
        return None
    rest = path[len("/api/files/"):-len("/share")]
    if rest.startswith("folders/"):
        return "folder", urllib.parse.unquote(rest[len("folders/"):])
    if "/" in rest or not rest:
        return None
    return "file", urllib.parse.unquote(rest)


def _ancestors(folders, fid):
    by_id = {d["id"]: d for d in folders}
    seen = set()
    cur = by_id.get(fid)
    while cur is not None and cur.get("parentId") and cur["parentId"] not in seen:
        seen.add(cur["parentId"])
        cur = by_id.get(cur["parentId"])
        if cur is not None:
            yield cur


def _subtree(folders, fid):
    out = [d for d in folders if d["id"] == fid]
    i = 0
    while i < len(out):
        out += [d for d in folders if d.get("parentId") == out[i]["id"] and d not in out]
        i += 1
    return out


def handle(boards, accounts, username, account, method, path, body):
    target = _target(path) if path.startswith("/api/files/") else None
    if target is None or method not in ("POST", "DELETE"):
        return None
    kind, item_id = target
    st = files_api.state(account)
    items = st["folders"] if kind == "folder" else st["files"]
    item = next((x for x in items if x["id"] == item_id and not x.get("trashed")), None)
    if item is None:
        return js(404, {"error": "not_found"})

    if method == "DELETE":
        sid = item.get("shareId")
        if not sid:
            return js(404, {"error": "not_shared"})
        for x in st["folders"] + st["files"]:
            if x.get("shareId") == sid:
                x["shareId"] = None
        boards["shares"].pop(sid, None)
        st["revision"] += 1
        return {"status": 204}

    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        doc = None
    if not isinstance(doc, dict) or not isinstance(doc.get("id"), str) or not doc["id"] \
            or not isinstance(doc.get("publicKey"), str) or not isinstance(doc.get("wraps"), list) \
            or not isinstance(doc.get("members"), list):
        return js(400, {"error": "invalid_payload"})
    parent = item.get("parentId")
    above = ([item] + list(_ancestors(st["folders"], item_id))) if kind == "folder" else \
        ([item] + ([d for d in st["folders"] if d["id"] == parent] + list(_ancestors(st["folders"], parent)) if parent else []))
    if any(x.get("shareId") for x in above):
        return js(409, {"error": "already_shared"})
    if kind == "folder":
        tree = _subtree(st["folders"], item_id)
        ids = {d["id"] for d in tree}
        if any(d.get("shareId") for d in tree):
            return js(409, {"error": "holds_shared_folder"})
        if any(f.get("shareId") and f.get("parentId") in ids for f in st["files"]):
            return js(409, {"error": "holds_shared_file"})
    members = {}
    for m in doc["members"]:
        name = str((m or {}).get("username", "")).lower()
        if name not in accounts or name == username:
            return js(400, {"error": "member_unavailable"})
        members[name] = "reader" if (m or {}).get("role") == "reader" else "editor"
    wrapped_for = {w.get("member") for w in doc["wraps"] if isinstance(w, dict) and w.get("version") == 1 and w.get("wrapped")}
    if not {username, *members} <= wrapped_for:
        return js(400, {"error": "wraps_incomplete"})
    sid = doc["id"]
    if sid in boards["shares"]:
        return js(409, {"error": "share_exists"})
    boards["shares"][sid] = {
        "id": sid, "kind": kind, "version": 1, "publicKeys": {"1": doc["publicKey"]},
        "members": {username: "owner", **members},
        "wraps": [{"member": w.get("member"), "version": w.get("version"), "memberFingerprint": w.get("memberFingerprint"),
                   "wrapped": w.get("wrapped"), "signer": username} for w in doc["wraps"] if isinstance(w, dict)],
    }
    for x in (_subtree(st["folders"], item_id) if kind == "folder" else [item]):
        x["shareId"] = sid
    st["revision"] += 1
    return js(201, {"share": {"id": sid, "version": 1, "fingerprint": boards_api.armored_fingerprint(doc["publicKey"])}})


def listed_shares(boards, account):
    """The shares the owner's rows name, as `GET /api/folders` lists them."""
    st = files_api.state(account)
    out = {}
    for x in st["folders"] + st["files"]:
        s = boards["shares"].get(x.get("shareId") or "")
        if s is not None:
            key = s["publicKeys"][str(s["version"])]
            out[s["id"]] = {"version": s["version"], "fingerprint": boards_api.armored_fingerprint(key), "publicKeyArmored": key}
    return out
