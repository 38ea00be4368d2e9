#!/usr/bin/python3
"""Stand-in Corvane server for tests: the command road on 127.0.0.1.

Run with Debian's /usr/bin/python3 (it needs python3-nacl and
python3-cryptography). Its encoding and crypto are written here on their own,
from the protocol, never shared with the Helper's code, so that one encoding
fault cannot hide on both sides.

    /usr/bin/python3 standin_server.py [--port N] [--token TEXT] [--parent-pid N]

Prints "READY <port>" on one line once it listens on 127.0.0.1, then serves
until SIGTERM or SIGINT, or until the process that started it (the one given
with --parent-pid, else its parent at start) has ended: a test that aborts
before it could stop the stand-in must not leave it running, holding the
test runner's output pipes open.

Server API (the Helper's side of it):
  POST /v1/device/proof-key   {"public_key": b64url}         -> {"ok": true}
  POST /v1/device/seal-key    {"announce": "<canonical text>"} -> {"ok": true}
       (the announcement is checked: canonical, five members, signed by the
        announced proof key over "Corvane.sealkey.v1.0\\0" + the four others;
        a good one sets the device's seal key used for sealing steps)
  GET  /v1/device/trustset    -> {"bundle": "<canonical signed bundle>"}
  GET  /v1/device/steps?wait=N  long-polls up to min(N, max_wait) seconds
       while no step is queued -> {"steps": [...]}. Queued steps are handed
       out in order; a step built from a spec without faults (or only
       "replayed") is offered again, before the new ones, in every later
       answer until a result for it is taken (verified, answered below
       300), as the server does. Such an answer is not held once a result
       was taken since the last answer; else after the long poll's wait.
       With "reoffer" false every step is handed out once.
  POST /v1/device/results     {"body": text, "result": "<record text>"}
       (the record is checked: canonical, exactly the sixteen members,
        version "1.0", ok true exactly for "succeeded", proof_key_id naming
        the proof key, signed by it over "Corvane.result.v1.0\\0" + the
        record without signature; for an envelope this stand-in built, the
        copied members and the intent hash of the opened command must
        match it)
  Every answer carries a Date header (IMF-fixdate of the stand-in's clock
  unless told otherwise). Requests without "Authorization: Bearer <token>"
  get 401 when a token is set.

Control interface (only on the stand-in; JSON bodies, JSON answers):
  GET  /_test/info      -> {"directory_key", "directory_seed", "device_id",
                            "device_epoch", "generation", "now", "token",
                            "seal_key", "proof_key", "keys": [{key_id,
                            public_key, in_bundle, not_before, not_after}]}
  GET  /_test/log       -> {"requests": [{method, path, authorization,
                            client_header, content_type, headers, body}], "proof_keys": [...],
                            "seal_keys": [{"announce", "verified", "error"}],
                            "results": [{"body", "result", "verified",
                            "error", "record"}]}
  POST /_test/reset     drops queued steps, logs, failures; keeps keys
  POST /_test/update    {"answer": the update check's answer (default
                        {"update": false}), "jobs": the jobs question's
                        answer (default {"jobs": []})}; the reports of
                        POST /v1/update/result are in the log as
                        "update_results"
  POST /_test/config    any of: device_id, device_epoch, generation, token,
                        max_wait (seconds a poll may be held, default 25),
                        reoffer (default true: steps are offered until
                        answered), result_delay (seconds each result post
                        is answered late, default 0),
                        seal_key (b64url X25519 public key to seal to),
                        proof_key (b64url Ed25519 public key for checks),
                        date_mode ("imf" | "rfc850" | "asctime" | "none" |
                        "raw:<text>"), next_sequence
  POST /_test/clock     {"now": seconds} fixes the clock, {"offset": s}
                        runs it from the real clock plus s, {"real": true}
  POST /_test/keys      {"add": {"key_id", "seed"?: b64url, "in_bundle"?,
                        "not_before"?, "not_after"?}} or {"set": {key_id:
                        {...fields}}} or {"remove": key_id}
  POST /_test/bundle    overrides of the next bundles: {"issued_at",
                        "expires_at", "no_keys", "extra": {...}, "raw":
                        text (served as is), "tamper_signature": bool,
                        "noncanonical": bool, "clear": true}
  POST /_test/steps     {"steps": [spec, ...]} builds, signs and seals each
                        spec, queues it, answers {"texts": [...]}. A spec:
                        {"command", "arguments", and any envelope member to
                        override (command_id, job_id, project_id, sequence,
                        nonce, issued_at, expires_at, device_id,
                        device_epoch, key_id, version), "faults": [...],
                        "queue": false to only build}
                        faults: "plain" (not sealed), "wrong_key" (signed by
                        another key under a bundle key id), "unknown_key"
                        (key id "k-unknown"), "wrong_device", "stale_epoch",
                        "outside_window", "replayed" (the text queued last,
                        again), "tampered" (job_id changed after signing),
                        "wrong_seal" (sealed to another key), "box_chunks"
                        (box split in 3 strings), "seal_context:<member>"
                        (sealed for another value of that member).
                        Extra spec members for odd seals: "inner_text" (the
                        text to compress instead of the canonical inner
                        object), "sealed_extra" (members added to the sealed
                        arguments), "sealed_v", "raw_plaintext" (b64url bytes
                        encrypted as they are, not compressed)
  POST /_test/raw_steps {"steps": [any JSON values]} queued as they are
  POST /_test/fail      {"path": "/v1/...", "status": 403, "body": {...} or
                        text, "count": n (default 1, -1 for ever, 0 removes
                        it), "close": true to drop the connection instead,
                        "cut": true to announce the body's length and close
                        the connection after half of it}
                        answers the next n requests of that path so
                        (refusals: {"detail": "CV-1002"} / "CV-1007" with 403)
  POST /_test/script    {"path": "/v1/taste/...", "answers": [{"status": 200,
                        "body": {...} or text, "delay": seconds}, ...]}
                        answers the next requests of that path in order
                        (then the built-in answer again); {"path", "answers":
                        []} clears it. Built-in Taste answers: switches
                        {"scan_audio", "scan_graphics", "scan_text": true,
                        "scan_footage": false}, jobs/hold {"state": "held"},
                        records {"ok": true, "taken": n}, jobs/used, status
                        {"ok": true}, shots {"read": 0, "shots": []}, device
                        {"scan_auto": false}. Every logged request also holds
                        its "job" (the X-Corvane-Job header).
  POST /_test/down      {"down": true, "mode": "close" | "503"} every
                        non-control request is dropped (connection closed
                        without an answer) or answered 503; {"down": false}
  POST /_test/result_statuses {"statuses": [503, 503, 200]} answers of the
                        next result posts, in order (then 200 again); a
                        3xx answer redirects to /v1/tokens
  POST /_test/hold      {"results": true} holds every result post
                        unanswered (up to 60 s) until {"results": false};
                        {"update_results": true} holds every update result
                        post (up to 300 s) until {"update_results": false};
                        the log's "held" counts the posts held now
  POST /_test/wait      {"results": n, "proof_keys": n, "seal_keys": n,
                        "requests": n, "polls": n, "held": n, "timeout": seconds}
                        blocks until every given count is reached (or the
                        timeout, default 30, passes) and answers the log
                        with "timed_out"; so tests wait without sleeping.
                        "polls" counts requests of the steps path;
                        {"path": p, "count": n} counts requests of path p.
  POST /v1/pclogs, GET /v1/tokens answer {"ok": true} (logged like the
                        others), for the PC-log sender and the token check.
  Sign-in (start and poll need no token, like the real ones):
  POST /v1/auth/sign-in/start {"device", "hardware", "machine", "port"}
                        -> {"code": "code-N", "url": "<its own address>/signin/code-N"}
                        (plus "expires_in" when set)
  POST /v1/auth/sign-in/poll {"code", "proof"} -> {"state": "pending"} while
                        the proof is empty, then {"state": "done", "token":
                        the token it expects}; an unknown code gets 400
  GET  /signin/code-N   the browser's page: 302 to the callback on the port
                        the start named, with a new proof
  GET  /v1/auth/server-key -> {"directory_key": the directory key}
  GET  /v1/whoami       -> {"name": "Test Editor", "user": "editor@example.test"}
  POST /v1/auth/logout  -> {"ok": true}
  POST /_test/signin    any of: "expires_in" (null: none), "start" (an
                        answer object used instead), "whoami" (the account
                        answer), "token" (handed out instead of the expected
                        one), "directory_key" (a text, or null for none),
                        "done_without_proof" (polls end without a proof)
  GET  /v1/blobs/sha256/<hex> the file added under that digest (404 else)
  POST /_test/blobs     {"add": {"content_b64": std base64 | "file": path,
                        "as": hex (serve it under another digest),
                        "stall_after": n (send n bytes, then nothing)}}
                        -> {"sha256": the content's digest}
  POST /v1/upload/address/create answers the upload answer, by default
                        {"upload_url": null, "key": "upload-key-1"}
  POST /_test/uploads   {"answer": JSON value} sets that answer
  POST /v1/uploads/register answers {"ok": true} (logged like the others)
  GET, POST, DELETE of any path under /v1/panel/ (the panel's calls that
                        the door passes on) answer 200 {"ok": true,
                        "method", "path", "body"}; /_test/fail reshapes them.
"""

import base64
import hashlib
import json
import os
import signal
import socket
import sys
import threading
import time
import zlib
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

import nacl.bindings
import nacl.signing
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

COMMAND_LABEL = b"Corvane.command.v1.0\x00"
SEALKEY_LABEL = b"Corvane.sealkey.v1.0\x00"
RESULT_LABEL = b"Corvane.result.v1.0\x00"
RESULT_MEMBERS = sorted(["version", "device_id", "device_epoch", "job_id", "command_id", "sequence",
                         "envelope_hash", "intent_hash", "status", "ok", "code", "message", "data",
                         "finished_at", "proof_key_id", "signature"])
INTENT_MEMBERS = ["version", "device_id", "device_epoch", "project_id", "job_id", "command_id",
                  "command", "arguments"]
JOBKEY_LABEL = b"Corvane.jobkey.v1.0\x00"
TRUST_LABEL = b"Corvane.trust.v1.0\x00"

PATH_PROOF_KEY = "/v1/device/proof-key"
PATH_SEAL_KEY = "/v1/device/seal-key"
PATH_STEPS = "/v1/device/steps"
PATH_TRUSTSET = "/v1/device/trustset"
PATH_RESULTS = "/v1/device/results"
PATH_PCLOGS = "/v1/pclogs"
PATH_TOKENS = "/v1/tokens"
PATH_UPDATE = "/v1/update"
PATH_UPDATE_RESULT = "/v1/update/result"
PATH_UPDATE_JOBS = "/v1/update/jobs"
PATH_UPLOAD_ADDRESS = "/v1/upload/address/create"
PATH_UPLOAD_REGISTER = "/v1/uploads/register"
PATH_BLOBS = "/v1/blobs/sha256/"
CLIENT_HEADER = "x-corvane-helper-app"
PATH_PANEL_PREFIX = "/v1/panel/"
PATH_SIGNIN_START = "/v1/auth/sign-in/start"
PATH_SIGNIN_POLL = "/v1/auth/sign-in/poll"
PATH_SERVER_KEY = "/v1/auth/server-key"
PATH_WHOAMI = "/v1/whoami"
PATH_LOGOUT = "/v1/auth/logout"
NO_TOKEN_PATHS = (PATH_SIGNIN_START, PATH_SIGNIN_POLL)


# --- encodings -------------------------------------------------------------

def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def unb64u(text: str) -> bytes:
    if not isinstance(text, str) or "=" in text:
        raise ValueError("bad base64url")
    pad = "=" * (-len(text) % 4)
    out = base64.urlsafe_b64decode(text + pad)
    if b64u(out) != text:
        raise ValueError("bad base64url")
    return out


def _canon_str(s: str) -> str:
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif o == 0x08:
            out.append("\\b")
        elif o == 0x09:
            out.append("\\t")
        elif o == 0x0A:
            out.append("\\n")
        elif o == 0x0C:
            out.append("\\f")
        elif o == 0x0D:
            out.append("\\r")
        elif o < 0x20:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon(value) -> bytes:
    """The canonical JSON bytes: no blanks, keys in byte order, whole numbers."""
    return _canon(value).encode("utf-8")


def _canon(v) -> str:
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        raise ValueError("numbers must be whole numbers")
    if isinstance(v, str):
        return _canon_str(v)
    if isinstance(v, list):
        return "[" + ",".join(_canon(x) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v.keys(), key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(_canon_str(k) + ":" + _canon(v[k]) for k in keys) + "}"
    raise ValueError("not JSON")


def decode_canonical(text: str):
    value = json.loads(text)
    if _canon(value) != text:
        raise ValueError("not in canonical form")
    return value


def intent_hash(env) -> str:
    """SHA-256 (hex) of the canonical object of the eight intent members."""
    return hashlib.sha256(canon({k: env.get(k) for k in INTENT_MEMBERS})).hexdigest()


def is_hex64(v) -> bool:
    return isinstance(v, str) and len(v) == 64 and all(c in "0123456789abcdef" for c in v)


def proof_key_id(public_key: bytes) -> str:
    return "pk_" + hashlib.sha256(b64u(public_key).encode()).hexdigest()[:32]


def hkdf(salt: bytes, ikm: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def imf_date(t: int) -> str:
    return formatdate(t, usegmt=True)


def rfc850_date(t: int) -> str:
    tm = time.gmtime(t)
    days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
    return "%s, %02d-%s-%02d %02d:%02d:%02d GMT" % (
        days[tm.tm_wday], tm.tm_mday, time.strftime("%b", tm), tm.tm_year % 100,
        tm.tm_hour, tm.tm_min, tm.tm_sec)


def asctime_date(t: int) -> str:
    tm = time.gmtime(t)
    return "%s %s %2d %02d:%02d:%02d %d" % (
        time.strftime("%a", tm), time.strftime("%b", tm), tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year)


# --- state -----------------------------------------------------------------

class Key:
    def __init__(self, key_id, seed=None, in_bundle=True, not_before=None, not_after=None):
        self.key_id = key_id
        self.seed = seed or os.urandom(32)
        self.signer = nacl.signing.SigningKey(self.seed)
        self.in_bundle = in_bundle
        self.not_before = not_before  # None: now - 3600
        self.not_after = not_after    # None: now + 86400

    def public(self) -> str:
        return b64u(bytes(self.signer.verify_key))


class State:
    def __init__(self, token):
        self.cv = threading.Condition()
        self.directory_seed = os.urandom(32)
        self.directory = nacl.signing.SigningKey(self.directory_seed)
        self.keys = {"k1": Key("k1")}
        self.device_id = "dev-1"
        self.device_epoch = 1
        self.generation = 1
        self.token = token
        self.max_wait = 25
        self.reoffer = True
        self.result_delay = 0
        self.seal_key = None    # bytes: the device's X25519 public key
        self.proof_key = None   # bytes: the device's Ed25519 public key
        self.date_mode = "imf"
        self.fixed_now = None
        self.offset = 0
        self.bundle_opts = {}
        self.next_sequence = {}
        self.signin = {"expires_in": None, "start": None, "token": None, "directory_key": "",
                       "done_without_proof": False,
                       "whoami": {"name": "Test Editor", "user": "editor@example.test"}}
        self.codes = {}  # sign-in code -> the callback port its start named
        self.base_url = ""
        # Envelopes built here, by the SHA-256 (hex) of their text: (the
        # envelope as sent, the envelope with the sealed command opened).
        self.issued = {}
        self.reset()

    def reset(self):
        # Queued steps not handed out yet: (the value, offered until answered).
        self.queue = []
        # Steps handed out that are offered again until answered, in order:
        # {"text", "hash", "need": taken results of the hash that answer it}.
        self.offered = []
        self.taken = {}  # envelope hash -> results taken for it
        self.changes = 0  # results taken so far
        self.answered_changes = 0  # changes at the last steps answer
        self.last_text = None
        self.requests = []
        self.proof_keys = []
        self.seal_keys = []
        self.results = []
        self.failures = {}
        self.update_answer = {"update": False}
        self.update_jobs = {"jobs": []}
        self.update_results = []
        self.scripts = {}  # path -> scripted answers, in order
        self.down = None
        self.result_statuses = []
        self.hold_results = False
        self.hold_update_results = False
        if not hasattr(self, "held"):
            self.held = 0
        # Downloads by digest: hex -> {"data": bytes} or {"file": path},
        # with "stall_after": n to send n bytes and then nothing.
        self.blobs = {}
        self.upload_answer = {"upload_url": None, "key": "upload-key-1"}

    def now(self) -> int:
        if self.fixed_now is not None:
            return self.fixed_now
        return int(time.time()) + self.offset

    # The trust bundle, signed by the directory key.
    def bundle_text(self) -> str:
        o = self.bundle_opts
        if "raw" in o:
            return o["raw"]
        now = self.now()
        keys = []
        for k in self.keys.values():
            if not k.in_bundle:
                continue
            keys.append({
                "key_id": k.key_id,
                "public_key": k.public(),
                "not_before": k.not_before if k.not_before is not None else now - 3600,
                "not_after": k.not_after if k.not_after is not None else now + 86400,
            })
        b = {
            "device_id": self.device_id,
            "device_epoch": self.device_epoch,
            "generation": self.generation,
            "issued_at": o.get("issued_at", now - 10),
            "expires_at": o.get("expires_at", now + 3600),
        }
        if not o.get("no_keys"):
            b["keys"] = keys
        b.update(o.get("extra", {}))
        sig = self.directory.sign(TRUST_LABEL + canon(b)).signature
        if o.get("tamper_signature"):
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        b["signature"] = b64u(sig)
        text = canon(b).decode("utf-8")
        if o.get("noncanonical"):
            text = text.replace(":", ": ", 1)
        return text

    # One envelope from a test's spec.
    def build_envelope(self, spec) -> str:
        faults = set(spec.get("faults", []))
        if "replayed" in faults:
            if self.last_text is None:
                raise ValueError("nothing to replay")
            return self.last_text
        now = self.now()
        device_id = spec.get("device_id", "other-device" if "wrong_device" in faults else self.device_id)
        epoch = spec.get("device_epoch", self.device_epoch - 1 if "stale_epoch" in faults else self.device_epoch)
        if "sequence" in spec:
            seq = spec["sequence"]
        else:
            seq = self.next_sequence.get((device_id, epoch), 1)
            self.next_sequence[(device_id, epoch)] = seq + 1
        issued = spec.get("issued_at", now - 1000 if "outside_window" in faults else now - 5)
        expires = spec.get("expires_at", issued + 300 if "outside_window" in faults else now + 240)
        key_id = spec.get("key_id", "k-unknown" if "unknown_key" in faults else "k1")
        env = {
            "version": spec.get("version", "1.0"),
            "device_id": device_id,
            "device_epoch": epoch,
            "job_id": spec.get("job_id", "job-" + b64u(os.urandom(6))),
            "command_id": spec.get("command_id", "cmd-" + b64u(os.urandom(6))),
            "project_id": spec.get("project_id", None),
            "sequence": seq,
            "issued_at": issued,
            "expires_at": expires,
            "nonce": spec.get("nonce", b64u(os.urandom(16))),
            "key_id": key_id,
        }
        command = spec.get("command", "version.report")
        arguments = spec.get("arguments", {})
        if "plain" in faults:
            env["command"] = command
            env["arguments"] = arguments
        else:
            env["command"] = "sealed"
            env["arguments"] = self.seal(env, command, arguments, spec, faults)
        if key_id in self.keys and "wrong_key" not in faults:
            signer = self.keys[key_id].signer
        else:
            signer = nacl.signing.SigningKey(os.urandom(32))
        sig = signer.sign(COMMAND_LABEL + canon(env)).signature
        env["signature"] = b64u(sig)
        if "tampered" in faults:
            env["job_id"] = env["job_id"] + "x"
        text = canon(env).decode("utf-8")
        effective = dict(env)
        if "plain" not in faults and "raw_plaintext" not in spec:
            inner = {"command": command, "arguments": arguments}
            if "inner_text" in spec:
                try:
                    inner = json.loads(spec["inner_text"])
                except ValueError:
                    inner = None
            if isinstance(inner, dict) and "command" in inner and "arguments" in inner:
                effective["command"], effective["arguments"] = inner["command"], inner["arguments"]
        self.issued[hashlib.sha256(text.encode("utf-8")).hexdigest()] = (env, effective)
        return text

    def seal(self, env, command, arguments, spec, faults):
        seal_pub = self.seal_key
        if "wrong_seal" in faults or seal_pub is None:
            seal_pub = nacl.bindings.crypto_scalarmult_base(os.urandom(32))
        ctx = dict(env)
        for f in faults:
            if f.startswith("seal_context:"):
                member = f.split(":", 1)[1]
                v = ctx.get(member)
                ctx[member] = (v + 1) if isinstance(v, int) else ((v or "p") + "x")
        if "raw_plaintext" in spec:
            plaintext = unb64u(spec["raw_plaintext"])
        else:
            if "inner_text" in spec:
                inner = spec["inner_text"].encode("utf-8")
            else:
                inner = canon({"command": command, "arguments": arguments})
            plaintext = zlib.compress(inner, 9)
        esk = os.urandom(32)
        epk = nacl.bindings.crypto_scalarmult_base(esk)
        shared = nacl.bindings.crypto_scalarmult(esk, seal_pub)
        info = JOBKEY_LABEL + canon({"device_epoch": ctx["device_epoch"],
                                     "device_id": ctx["device_id"],
                                     "job_id": ctx["job_id"]})
        job_key = hkdf(epk + seal_pub, shared, info)
        aad = canon({"command_id": ctx["command_id"], "device_epoch": ctx["device_epoch"],
                     "device_id": ctx["device_id"], "job_id": ctx["job_id"],
                     "project_id": ctx["project_id"], "version": "1.0"})
        nonce = os.urandom(12)
        box = b64u(ChaCha20Poly1305(job_key).encrypt(nonce, plaintext, aad))
        if "box_chunks" in faults and len(box) >= 3:
            n = len(box) // 3
            boxes = [box[:n], box[n:2 * n], box[2 * n:]]
        else:
            boxes = [box]
        sealed = {"box": boxes, "epk": b64u(epk), "nonce": b64u(nonce), "v": spec.get("sealed_v", 1)}
        sealed.update(spec.get("sealed_extra", {}))
        return sealed

    # Checks of what the Helper sends.
    def check_seal_announcement(self, text):
        ann = decode_canonical(text)
        if sorted(ann.keys()) != ["device_epoch", "device_id", "proof_key_id", "seal_key", "signature"]:
            raise ValueError("announcement members")
        if self.proof_key is None:
            raise ValueError("no proof key announced")
        unsigned = {k: v for k, v in ann.items() if k != "signature"}
        nacl.signing.VerifyKey(self.proof_key).verify(SEALKEY_LABEL + canon(unsigned),
                                                      unb64u(ann["signature"]))
        if ann["proof_key_id"] != proof_key_id(self.proof_key):
            raise ValueError("proof_key_id does not name the proof key")
        seal = unb64u(ann["seal_key"])
        if len(seal) != 32:
            raise ValueError("seal key length")
        return ann, seal

    def check_result(self, text):
        rec = decode_canonical(text)
        if not isinstance(rec, dict) or sorted(rec.keys()) != RESULT_MEMBERS:
            raise ValueError("result members")
        if self.proof_key is None:
            raise ValueError("no proof key announced")
        if rec["version"] != "1.0":
            raise ValueError("result version")
        for m in ("status", "code", "message"):
            if not isinstance(rec[m], str):
                raise ValueError("result " + m + " is not a text")
        if rec["ok"] is not (rec["status"] == "succeeded"):
            raise ValueError("ok does not follow the status")
        if not isinstance(rec["finished_at"], int) or isinstance(rec["finished_at"], bool) \
                or rec["finished_at"] < 0:
            raise ValueError("bad finished_at")
        if not is_hex64(rec["envelope_hash"]) or not is_hex64(rec["intent_hash"]):
            raise ValueError("bad envelope_hash or intent_hash")
        if rec["proof_key_id"] != proof_key_id(self.proof_key):
            raise ValueError("proof_key_id does not name the proof key")
        signature = unb64u(rec["signature"])
        if len(signature) != 64:
            raise ValueError("signature length")
        unsigned = {k: v for k, v in rec.items() if k != "signature"}
        nacl.signing.VerifyKey(self.proof_key).verify(RESULT_LABEL + canon(unsigned), signature)
        known = self.issued.get(rec["envelope_hash"])
        if known is not None:
            outer, effective = known
            for m in ("device_id", "device_epoch", "job_id", "command_id", "sequence"):
                if rec[m] != outer[m]:
                    raise ValueError(m + " is not the envelope's")
            # The intent of the command the Helper ran: the opened one of a
            # sealed envelope, never the outer envelope's.
            if rec["intent_hash"] != intent_hash(effective):
                raise ValueError("intent_hash is not the envelope's")
        return rec

    def open_offers(self):
        """The handed-out steps still offered again: those not answered."""
        self.offered = [o for o in self.offered if self.taken.get(o["hash"], 0) < o["need"]]
        return self.offered

    def hold_while(self, holding, timeout):
        """Keeps the answer back while holding() is true, counted in held
        for the control agent. Called with cv held."""
        if not holding():
            return
        self.held += 1
        self.cv.notify_all()
        self.cv.wait_for(lambda: not holding(), timeout=timeout)
        self.held -= 1
        self.cv.notify_all()


STATE = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def date_header(self):
        st = STATE
        mode = st.date_mode
        now = st.now()
        if mode == "none":
            return None
        if mode == "rfc850":
            return rfc850_date(now)
        if mode == "asctime":
            return asctime_date(now)
        if mode.startswith("raw:"):
            return mode[4:]
        return imf_date(now)

    def answer(self, status, body, content_type="application/json", extra_headers=()):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response_only(status)
        self.send_header("Server", "standin")
        with STATE.cv:
            date = self.date_header()
        if date is not None:
            self.send_header("Date", date)
        self.send_header("Content-Type", content_type)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_DELETE(self):
        self.route("DELETE")

    def route(self, method):
        url = urlsplit(self.path)
        path = url.path
        body = self.read_body()
        if path.startswith("/_test/"):
            try:
                data = json.loads(body) if body else {}
                self.answer(200, self.control(method, path, data))
            except Exception as e:  # a test's mistake: tell it
                self.answer(400, {"error": "%s: %s" % (type(e).__name__, e)})
            return
        st = STATE
        with st.cv:
            st.requests.append({
                "method": method, "path": self.path,
                "authorization": self.headers.get("Authorization"),
                "client_header": self.headers.get(CLIENT_HEADER),
                "job_header": self.headers.get("X-Corvane-Job"),
                "content_type": self.headers.get("Content-Type"),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "job": self.headers.get("X-Corvane-Job"),
                "body": body.decode("utf-8", "replace"),
            })
            scripted = st.scripts.get(path)
            scripted = scripted.pop(0) if scripted else None
            st.cv.notify_all()
            down = st.down
            fail = st.failures.get(path)
            if fail is not None:
                if fail["count"] > 0:
                    fail["count"] -= 1
                    if fail["count"] == 0:
                        del st.failures[path]
            token_ok = st.token is None or self.headers.get("Authorization") == "Bearer " + st.token \
                or path in NO_TOKEN_PATHS or path.startswith("/signin/")
        if down == "close":
            return self.drop()
        if down == "503":
            return self.answer(503, {"detail": "down"})
        if scripted is not None:
            if scripted.get("delay"):
                time.sleep(float(scripted["delay"]))
            b = scripted.get("body", {})
            return self.answer(scripted.get("status", 200), b if not isinstance(b, str) else b.encode(),
                               "application/json" if not isinstance(b, str) else "text/html")
        if fail is not None:
            if fail.get("close"):
                return self.drop()
            if fail.get("cut"):
                data = json.dumps(fail.get("body", {})).encode()
                self.send_response_only(fail.get("status", 200))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                return self.drop()
            b = fail.get("body", {})
            return self.answer(fail.get("status", 500), b if not isinstance(b, str) else b.encode(),
                               "application/json" if not isinstance(b, str) else "text/html")
        if not token_ok:
            return self.answer(401, {"detail": "not signed in"})
        if method == "POST" and path == PATH_PROOF_KEY:
            return self.proof_key(body)
        if method == "POST" and path == PATH_SEAL_KEY:
            return self.seal_key(body)
        if method == "GET" and path == PATH_TRUSTSET:
            with st.cv:
                text = st.bundle_text()
            return self.answer(200, {"bundle": text})
        if method == "GET" and path == PATH_STEPS:
            return self.steps(url)
        if method == "POST" and path == PATH_RESULTS:
            return self.result(body)
        if method == "POST" and path == PATH_PCLOGS:
            return self.answer(200, {"ok": True})
        if method == "GET" and path == PATH_TOKENS:
            return self.answer(200, {"ok": True})
        if method == "POST" and path == PATH_SIGNIN_START:
            with st.cv:
                code = "code-%d" % (len(st.codes) + 1)
                try:
                    st.codes[code] = int(json.loads(body).get("port", 0))
                except (ValueError, AttributeError, TypeError):
                    st.codes[code] = 0
                answer = {"code": code, "url": st.base_url + "/signin/" + code}
                if st.signin["expires_in"] is not None:
                    answer["expires_in"] = st.signin["expires_in"]
                if st.signin["start"] is not None:
                    answer = st.signin["start"]
            return self.answer(200, answer)
        if method == "POST" and path == PATH_SIGNIN_POLL:
            try:
                data = json.loads(body)
            except ValueError:
                data = {}
            with st.cv:
                if data.get("code") not in st.codes:
                    return self.answer(400, {"error": "unknown sign-in code"})
                if not data.get("proof") and not st.signin["done_without_proof"]:
                    return self.answer(200, {"state": "pending"})
                token = st.signin["token"] if st.signin["token"] is not None else (st.token or "signed-in")
            return self.answer(200, {"state": "done", "token": token})
        if method == "GET" and path.startswith("/signin/"):
            with st.cv:
                port = st.codes.get(path[len("/signin/"):])
            if port is None:
                return self.answer(404, {"detail": "no such sign-in"})
            self.send_response_only(302)
            self.send_header("Location", "http://127.0.0.1:%d/corvane-signin?proof=%s" % (port, b64u(os.urandom(24))))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if method == "GET" and path == PATH_SERVER_KEY:
            with st.cv:
                key = st.signin["directory_key"]
                if key == "":
                    key = b64u(bytes(st.directory.verify_key))
            return self.answer(200, {} if key is None else {"directory_key": key})
        if method == "GET" and path == PATH_WHOAMI:
            with st.cv:
                return self.answer(200, st.signin["whoami"])
        if method == "POST" and path == PATH_LOGOUT:
            return self.answer(200, {"ok": True})
        if method == "GET" and path == PATH_UPDATE:
            with st.cv:
                return self.answer(200, st.update_answer)
        if method == "GET" and path == PATH_UPDATE_JOBS:
            with st.cv:
                return self.answer(200, st.update_jobs)
        if method == "POST" and path == PATH_UPDATE_RESULT:
            with st.cv:
                st.update_results.append(json.loads(body) if body else None)
                st.cv.notify_all()
                st.hold_while(lambda: st.hold_update_results, 300)
            return self.answer(200, {"ok": True})
        if method == "GET" and path.startswith(PATH_BLOBS):
            return self.blob(path[len(PATH_BLOBS):])
        if method == "POST" and path == PATH_UPLOAD_ADDRESS:
            with st.cv:
                answer = st.upload_answer
            return self.answer(200, answer)
        if method == "POST" and path == PATH_UPLOAD_REGISTER:
            return self.answer(200, {"ok": True})
        if path.startswith(PATH_PANEL_PREFIX):
            return self.answer(200, {"ok": True, "method": method, "path": self.path,
                                     "body": body.decode("utf-8", "replace")})
        taste = self.taste_answer(method, path, body)
        if taste is not None:
            return self.answer(200, taste)
        return self.answer(404, {"detail": "no such path"})

    def taste_answer(self, method, path, body):
        """The built-in answers of the Taste paths (None for other paths)."""
        if method == "GET" and path == "/v1/taste/switches":
            return {"scan_audio": True, "scan_footage": False, "scan_graphics": True, "scan_text": True}
        if method == "POST" and path == "/v1/taste/jobs/hold":
            return {"state": "held"}
        if method == "POST" and path == "/v1/taste/records":
            try:
                n = len(json.loads(body)["records"])
            except Exception:
                n = 0
            return {"ok": True, "taken": n}
        if method == "POST" and path in ("/v1/taste/jobs/used", "/v1/taste/status"):
            return {"ok": True}
        if method == "POST" and path == "/v1/taste/shots":
            return {"read": 0, "shots": []}
        if method == "GET" and path == "/v1/taste/device":
            return {"scan_auto": False}
        return None

    def blob(self, digest):
        st = STATE
        with st.cv:
            b = st.blobs.get(digest)
        if b is None:
            return self.answer(404, {"detail": "no such file"})
        size = len(b["data"]) if "data" in b else os.path.getsize(b["file"])
        self.send_response_only(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        limit = min(size, b.get("stall_after", size))
        try:
            if "data" in b:
                self.wfile.write(b["data"][:limit])
            else:
                with open(b["file"], "rb") as f:
                    sent = 0
                    while sent < limit:
                        chunk = f.read(min(1 << 20, limit - sent))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        sent += len(chunk)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return
        if limit < size:
            # Holds the connection, sending nothing, until the client leaves.
            self.close_connection = True
            try:
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass

    def proof_key(self, body):
        st = STATE
        try:
            data = json.loads(body)
            key = unb64u(data["public_key"])
            if len(key) != 32:
                raise ValueError("length")
        except Exception as e:
            return self.answer(400, {"detail": "bad proof key: %s" % e})
        with st.cv:
            st.proof_key = key
            st.proof_keys.append(data["public_key"])
            st.cv.notify_all()
        return self.answer(200, {"ok": True})

    def seal_key(self, body):
        st = STATE
        entry = {"announce": None, "verified": False, "error": None}
        try:
            data = json.loads(body)
            entry["announce"] = data["announce"]
            with st.cv:
                ann, seal = st.check_seal_announcement(data["announce"])
                if ann["device_id"] != st.device_id or ann["device_epoch"] != st.device_epoch:
                    raise ValueError("announcement for another device or epoch")
                st.seal_key = seal
            entry["verified"] = True
        except Exception as e:
            entry["error"] = "%s: %s" % (type(e).__name__, e)
        with st.cv:
            st.seal_keys.append(entry)
            st.cv.notify_all()
        if not entry["verified"]:
            return self.answer(400, {"detail": "bad announcement"})
        return self.answer(200, {"ok": True})

    def steps(self, url):
        st = STATE
        q = parse_qs(url.query)
        try:
            wait = float(q.get("wait", ["0"])[0])
        except ValueError:
            wait = 0
        with st.cv:
            deadline = time.monotonic() + min(wait, st.max_wait)
            while not st.queue and not (st.reoffer and st.changes != st.answered_changes
                                        and st.open_offers()):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                st.cv.wait(left)
            steps = [o["text"] for o in st.open_offers()] if st.reoffer else []
            for value, again in st.queue:
                steps.append(value)
                if again:
                    h = hashlib.sha256(value.encode("utf-8")).hexdigest()
                    st.offered.append({"text": value, "hash": h, "need": st.taken.get(h, 0) + 1})
            st.queue = []
            st.answered_changes = st.changes
        return self.answer(200, {"steps": steps})

    def result(self, body):
        st = STATE
        entry = {"body": None, "result": None, "verified": False, "error": None, "record": None}
        try:
            data = json.loads(body)
            entry["body"] = data.get("body")
            entry["result"] = data.get("result")
            with st.cv:
                entry["record"] = st.check_result(data["result"])
            entry["verified"] = True
        except Exception as e:
            entry["error"] = "%s: %s" % (type(e).__name__, e)
        with st.cv:
            st.results.append(entry)
            status = st.result_statuses.pop(0) if st.result_statuses else 200
            if entry["verified"] and status < 300:
                h = entry["record"]["envelope_hash"]
                st.taken[h] = st.taken.get(h, 0) + 1
                st.changes += 1
            st.cv.notify_all()
            st.hold_while(lambda: st.hold_results, 60)
            delay = st.result_delay
        if delay > 0:
            time.sleep(delay)  # a slow server, outside the lock
        if 300 <= status < 400:
            return self.answer(status, {"ok": False}, extra_headers=[("Location", "/v1/tokens")])
        return self.answer(status, {"ok": status < 400})

    # The control interface.
    def control(self, method, path, d):
        st = STATE
        with st.cv:
            if path == "/_test/info":
                return {
                    "directory_key": b64u(bytes(st.directory.verify_key)),
                    "directory_seed": b64u(st.directory_seed),
                    "device_id": st.device_id, "device_epoch": st.device_epoch,
                    "generation": st.generation, "now": st.now(), "token": st.token,
                    "seal_key": b64u(st.seal_key) if st.seal_key else None,
                    "proof_key": b64u(st.proof_key) if st.proof_key else None,
                    "keys": [{"key_id": k.key_id, "public_key": k.public(), "seed": b64u(k.seed),
                              "in_bundle": k.in_bundle, "not_before": k.not_before,
                              "not_after": k.not_after} for k in st.keys.values()],
                }
            if path == "/_test/log":
                return {"requests": st.requests, "proof_keys": st.proof_keys,
                        "seal_keys": st.seal_keys, "results": st.results,
                        "queued": len(st.queue), "held": st.held, "update_results": st.update_results}
            if path == "/_test/update":
                if "answer" in d:
                    st.update_answer = d["answer"]
                if "jobs" in d:
                    st.update_jobs = d["jobs"]
                return {"ok": True}
            if path == "/_test/reset":
                st.reset()
                st.cv.notify_all()  # held result posts are let go
                return {"ok": True}
            if path == "/_test/blobs":
                a = d["add"]
                entry = {}
                if "file" in a:
                    entry["file"] = a["file"]
                    h = hashlib.sha256()
                    with open(a["file"], "rb") as f:
                        for chunk in iter(lambda: f.read(1 << 20), b""):
                            h.update(chunk)
                    digest = h.hexdigest()
                else:
                    entry["data"] = base64.b64decode(a.get("content_b64", ""))
                    digest = hashlib.sha256(entry["data"]).hexdigest()
                if "stall_after" in a:
                    entry["stall_after"] = int(a["stall_after"])
                st.blobs[a.get("as", digest)] = entry
                return {"sha256": digest}
            if path == "/_test/uploads":
                st.upload_answer = d["answer"]
                return {"ok": True}
            if path == "/_test/config":
                for k in ("device_id", "device_epoch", "generation", "token", "max_wait", "date_mode",
                          "reoffer", "result_delay"):
                    if k in d:
                        setattr(st, k, d[k])
                if "seal_key" in d:
                    st.seal_key = unb64u(d["seal_key"]) if d["seal_key"] else None
                if "proof_key" in d:
                    st.proof_key = unb64u(d["proof_key"]) if d["proof_key"] else None
                if "next_sequence" in d:
                    st.next_sequence[(st.device_id, st.device_epoch)] = d["next_sequence"]
                return {"ok": True}
            if path == "/_test/clock":
                if d.get("real"):
                    st.fixed_now, st.offset = None, 0
                if "now" in d:
                    st.fixed_now = d["now"]
                if "offset" in d:
                    st.fixed_now, st.offset = None, d["offset"]
                return {"now": st.now()}
            if path == "/_test/keys":
                if "add" in d:
                    a = d["add"]
                    st.keys[a["key_id"]] = Key(a["key_id"], unb64u(a["seed"]) if "seed" in a else None,
                                               a.get("in_bundle", True), a.get("not_before"),
                                               a.get("not_after"))
                for kid, fields in d.get("set", {}).items():
                    for f, v in fields.items():
                        setattr(st.keys[kid], f, v)
                if "remove" in d:
                    st.keys.pop(d["remove"], None)
                return {"ok": True}
            if path == "/_test/bundle":
                if d.get("clear"):
                    st.bundle_opts = {}
                else:
                    st.bundle_opts.update(d)
                return {"ok": True, "bundle": st.bundle_text()}
            if path == "/_test/steps":
                texts = []
                for spec in d.get("steps", []):
                    text = st.build_envelope(spec)
                    texts.append(text)
                    if spec.get("queue", True):
                        odd = set(spec.get("faults", [])) - {"replayed"} or any(
                            k in spec for k in ("inner_text", "sealed_extra", "sealed_v", "raw_plaintext"))
                        st.queue.append((text, not odd))
                        st.last_text = text
                st.cv.notify_all()
                return {"texts": texts}
            if path == "/_test/raw_steps":
                st.queue.extend((v, False) for v in d.get("steps", []))
                st.cv.notify_all()
                return {"ok": True}
            if path == "/_test/fail":
                if d.get("count") == 0:
                    st.failures.pop(d["path"], None)
                    return {"ok": True}
                st.failures[d["path"]] = {"status": d.get("status", 500), "body": d.get("body", {}),
                                          "count": d.get("count", 1), "close": d.get("close", False),
                                          "cut": d.get("cut", False)}
                return {"ok": True}
            if path == "/_test/script":
                st.scripts[d["path"]] = list(d.get("answers", []))
                return {"ok": True}
            if path == "/_test/down":
                st.down = (d.get("mode", "close") if d.get("down", True) else None)
                return {"ok": True}
            if path == "/_test/wait":
                deadline = time.monotonic() + d.get("timeout", 30)

                def counts_reached():
                    have = {"results": len(st.results), "proof_keys": len(st.proof_keys),
                            "seal_keys": len(st.seal_keys), "requests": len(st.requests),
                            "polls": sum(1 for r in st.requests if r["path"].startswith(PATH_STEPS)),
                            "held": st.held}
                    if "path" in d:  # requests of one path, query left out
                        have["count"] = sum(1 for r in st.requests
                                            if r["path"].split("?")[0] == d["path"])
                    return all(have[k] >= d[k] for k in have if k in d)

                while not counts_reached():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    st.cv.wait(left)
                return {"timed_out": not counts_reached(), "requests": st.requests,
                        "proof_keys": st.proof_keys, "seal_keys": st.seal_keys,
                        "results": st.results}
            if path == "/_test/signin":
                for k in ("expires_in", "start", "whoami", "token", "directory_key", "done_without_proof"):
                    if k in d:
                        st.signin[k] = d[k]
                return {"ok": True}
            if path == "/_test/result_statuses":
                st.result_statuses = list(d.get("statuses", []))
                return {"ok": True}
            if path == "/_test/hold":
                if "results" in d or "update_results" not in d:
                    st.hold_results = bool(d.get("results", False))
                if "update_results" in d:
                    st.hold_update_results = bool(d["update_results"])
                st.cv.notify_all()
                return {"ok": True}
        raise ValueError("no such control path " + path)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def end_with_parent(parent_pid):
    """Ends this process at once when its parent has gone (it is then adopted
    by another process); checked every 200 ms on a thread of its own."""
    def watch():
        while os.getppid() == parent_pid:
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def main():
    global STATE
    port = 0
    token = "test-token"
    parent_pid = os.getppid()
    args = sys.argv[1:]
    while args:
        a = args.pop(0)
        if a == "--port":
            port = int(args.pop(0))
        elif a == "--token":
            token = args.pop(0) or None
        elif a == "--parent-pid":
            parent_pid = int(args.pop(0))
        else:
            print("unknown option " + a, file=sys.stderr)
            sys.exit(2)
    end_with_parent(parent_pid)
    STATE = State(token)
    httpd = Server(("127.0.0.1", port), Handler)
    STATE.base_url = "http://127.0.0.1:%d" % httpd.server_address[1]
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=httpd.shutdown).start())
    print("READY %d" % httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    httpd.server_close()


if __name__ == "__main__":
    main()
