#!/usr/bin/python3
"""Shows the Helper's main job end to end (called by scripts/try).

Starts the stand-in Corvane server on 127.0.0.1, signs in from an empty
temporary home folder as a new user would (`corvane-helper signin`, with the
browser's part played here), runs `corvane-helper run` on that sign-in,
sends one sealed `version.report` step,
prints the signed result once its signature checks out with the computer's
proof key, asks the panel's door for its health answer with the secret from
door.json (and once without it, to show the refusal), and stops everything
it started.

    /usr/bin/python3 scripts/try_service.py <corvane-helper program>
"""

import base64
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

import nacl.signing

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "tests", "support", "standin", "standin_server.py")
TOKEN = "try-device-token"  # what the stand-in hands out at sign-in


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def canon(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def control(url, name, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + "/_test/" + name, data=data,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as answer:
        return json.loads(answer.read())


def read_line(stream, what):
    line = stream.readline()
    if not line:
        raise SystemExit(what + " ended before it was ready")
    return line.decode().rstrip("\n")


def door_get(port, path, secret=None):
    """One GET to the panel's door, as the panel sends it: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {} if secret is None else {"x-corvane-door": secret}
    conn.request("GET", path, headers=headers)
    answer = conn.getresponse()
    out = (answer.status, answer.read().decode())
    conn.close()
    return out


def show_door(data):
    with open(os.path.join(data, "door.json")) as f:
        door = json.load(f)
    print("\nthe panel's door: door.json names port %d and a secret of %d characters (mode %o)" %
          (door["port"], len(door["secret"]), os.stat(os.path.join(data, "door.json")).st_mode & 0o777))
    print("GET /door/health with the secret:    %d %s" % door_get(door["port"], "/door/health", door["secret"]))
    print("GET /door/health without the secret: %d %s" % door_get(door["port"], "/door/health"))


def sign_in(program, url, env):
    print("\n$ corvane-helper signin --server " + url)
    signin = subprocess.Popen([program, "signin", "--server", url], stdout=subprocess.PIPE, env=env)
    address = json.loads(read_line(signin.stdout, "corvane-helper signin"))["url"]
    print('{"url": "%s"}' % address)
    # The browser: the sign-in page sends it on to the Helper's callback on
    # 127.0.0.1, which answers with a page of its own.
    with urllib.request.urlopen(address, timeout=30) as page:
        print("the browser opens it and lands on " + page.geturl().split("?")[0] + ": " +
              page.read().decode().split("<h1")[1].split(">")[1].split("<")[0])
    print(read_line(signin.stdout, "corvane-helper signin"))
    print("(exit code %d)" % signin.wait(timeout=60))
    print("\n$ corvane-helper account")
    print(subprocess.run([program, "account"], env=env, stdout=subprocess.PIPE).stdout.decode().strip())


def main():
    program = sys.argv[1]
    demo = tempfile.mkdtemp(prefix="corvane-try-service-")
    server = helper = None
    try:
        server = subprocess.Popen(["/usr/bin/python3", STANDIN, "--token", TOKEN],
                                  stdout=subprocess.PIPE)
        ready = read_line(server.stdout, "the stand-in server")
        url = "http://127.0.0.1:" + ready.split()[1]
        print("stand-in Corvane server on " + url)

        # A new user's computer: an empty home folder. Sign in first, with
        # the stand-in's sign-in page in the part of the browser.
        home = os.path.join(demo, "home")
        os.makedirs(home)
        data = os.path.join(home, "Library", "Application Support", "Corvane", "Helper")
        env = dict(os.environ, HOME=home)
        for name in ("CORVANE_DATA_DIR", "CORVANE_CONFIG_DIR"):
            env.pop(name, None)
        sign_in(program, url, env)

        print("\n$ corvane-helper run")
        helper = subprocess.Popen([program, "run"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env)
        print(read_line(helper.stdout, "corvane-helper run"))

        # Steps are sealed to the key the Helper announces after its check-in.
        if control(url, "wait", {"seal_keys": 1, "timeout": 20})["timed_out"]:
            raise SystemExit("the Helper never announced its sealing key")
        texts = control(url, "steps", {"steps": [{"command": "version.report"}]})["texts"]
        envelope = json.loads(texts[0])
        print("\nsent one step: version.report, sealed to this computer and signed by the server's key " +
              envelope["key_id"] + " (command_id " + envelope["command_id"] + ", sequence " +
              str(envelope["sequence"]) + ")")

        got = control(url, "wait", {"results": 1, "timeout": 20})
        if got["timed_out"]:
            raise SystemExit("no result came back")
        result = got["results"][0]
        record = json.loads(result["result"])

        # Checked here on its own, not only by the stand-in: the proof key the
        # Helper announced at check-in signed exactly this record.
        proof_key = b64u_decode(control(url, "info")["proof_key"])
        unsigned = {k: v for k, v in record.items() if k != "signature"}
        nacl.signing.VerifyKey(proof_key).verify(b"Corvane.result.v1.0\x00" + canon(unsigned),
                                                 b64u_decode(record["signature"]))

        print("\nthe signed result (signature checked with the proof key " +
              record["proof_key_id"] + "):")
        print(json.dumps(record, indent=2, sort_keys=True))

        show_door(data)
    finally:
        if helper is not None and helper.poll() is None:
            helper.send_signal(signal.SIGTERM)
            code = helper.wait(timeout=30)
            print("\ncorvane-helper run stopped by SIGTERM, exit code " + str(code))
        if server is not None and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=30)
        shutil.rmtree(demo, ignore_errors=True)


if __name__ == "__main__":
    main()
