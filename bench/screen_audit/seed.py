#!/usr/bin/python3
"""The demo seed (tests/fakes/demo_seed.py) with what a layout must survive beside it: a
long message, one with many attachments, a sender, a subject, a contact, a folder and a
file whose names run past 60 characters without a space. Same arguments and output as the
demo seed; bench/screen_audit/audit.mjs takes OUT/seed.json."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fakes"))
import demo_seed  # noqa: E402

LONG = "Aa" + "x" * 64 + "Zz"
LONG_NAME = "Maximilian" + "Wolfeschlegelsteinhausenbergerdorff" + "Vonhohenzollern"
LONG_MAIL = "maximilian.wolfeschlegelsteinhausenbergerdorff@very-long-subdomain.example"
PARAGRAPH = ("The harbour committee met again on Tuesday. We walked through the ferry timetable, the "
             "parking by the pier, the lighthouse walk and the question of who keeps the keys to the "
             "boat shed over the winter. Nobody had a firm answer, so the question stays on the list. ")
LONG_BODY = "\n\n".join(["Hello,"] + ["%d. %s" % (i + 1, PARAGRAPH * 2) for i in range(40)] +
                        ["A link without a break: https://files.example/" + "segment" * 20 + "/end",
                         "And a word without a break: " + "Unbreakable" * 12, "Maya"])

_base_messages = demo_seed.messages


def messages():
    many = [("%02d-%s.txt" % (i, "quarterly-report-appendix" if i % 3 else LONG), "text/plain",
             ("attachment %d\n" % i).encode()) for i in range(1, 15)]
    return _base_messages() + [
        ("inbox", False, 0, (LONG_NAME, LONG_MAIL), "Minutes:" + LONG, LONG_BODY, {}),
        ("inbox", True, 3, ("Jonas Weber", "jonas@weber.example"), "Fourteen attachments for the archive",
         "All the files for the archive are attached.\n\nJonas", {"attachments": many}),
    ]


demo_seed.messages = messages
demo_seed.CONTACTS = demo_seed.CONTACTS + [
    {"name": LONG_NAME, "emails": [LONG_MAIL], "phone": "+49 30 1234567890", "note": LONG, "category": "Work"},
]

_base_files = demo_seed.seed_files


def seed_files(qv_run, key, passphrase, friend, out, vault_password):
    store, share = _base_files(qv_run, key, passphrase, friend, out, vault_password)
    created = store["folders"][0]["createdAt"]
    me = [key["publicKeyArmored"]]
    q = demo_seed.QvRun(qv_run)
    try:
        store["folders"].append({"id": "folder-long", "parentId": None, "createdAt": created, "trashed": False,
                                 "headersBlob": q.seal({"name": "Folder" + LONG, "createdAt": created}, me)})
        data = b"a file with a long name\n"
        name = "Report" + LONG + ".txt"
        store["files"].append({"id": "file-long", "parentId": None, "createdAt": created, "version": 1, "trashed": False,
                               "sizeBytes": len(data),
                               "headersBlob": q.seal({"filename": name, "contentType": "text/plain", "sizeBytes": len(data),
                                                      "uploadedAt": created}, me),
                               "ciphertextB64": q.seal_bytes(data, me)})
        # A folder the audit has another device trash, with a file in it.
        store["folders"].append({"id": "folder-old", "parentId": None, "createdAt": created, "trashed": False,
                                 "headersBlob": q.seal({"name": "Old minutes", "createdAt": created}, me)})
        name = "Minutes" + LONG + ".txt"
        store["files"].append({"id": "file-old", "parentId": "folder-old", "createdAt": created, "version": 1, "trashed": False,
                               "sizeBytes": len(data),
                               "headersBlob": q.seal({"filename": name, "contentType": "text/plain", "sizeBytes": len(data),
                                                      "uploadedAt": created}, me),
                               "ciphertextB64": q.seal_bytes(data, me)})
    finally:
        q.close()
    return store, share


demo_seed.seed_files = seed_files

if __name__ == "__main__":
    demo_seed.main()
