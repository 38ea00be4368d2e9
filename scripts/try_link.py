#!/usr/bin/python3
"""Shows `link download` end to end on this computer (called by scripts/try).

Starts the download peer of the tests on 127.0.0.1 as a stand-in for both the
Corvane server's link check and a video site, makes a one-second clip with
ffmpeg for it to serve, signs a temporary home folder in (a device token in
the keystore, the server in helper.json), installs this machine's downloader
into the tools folder with its tools record (the digest the Helper checks
before every run), runs

    corvane-helper link download --into <shoot> --key Client/Shoot1 --choice both -- <link>

and lists what arrived in the shoot folder. Removes everything afterwards.

    /usr/bin/python3 scripts/try_link.py <corvane-helper program>
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "tests", "support", "standin", "download_peer.py")
TOKEN = "try-device-token"


def route(url, spec):
    req = urllib.request.Request(url + "/_test/route", data=json.dumps(spec).encode(),
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=30).read()


def install_tool(tools, tool, program, source):
    folder = os.path.join(tools, tool)
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, program)
    shutil.copy(source, target)
    os.chmod(target, 0o755)
    with open(target, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(folder, "version.json"), "w") as f:
        json.dump({"programs": {program: digest}, "version": "this machine's"}, f)


def main():
    program = sys.argv[1]
    demo = tempfile.mkdtemp(prefix="corvane-try-link-")
    peer = None
    try:
        home = os.path.join(demo, "home")
        support = os.path.join(demo, "support")
        data = os.path.join(demo, "data")
        shoot = os.path.join(demo, "Projects", "Client", "Shoot1")
        os.makedirs(data)
        clip = os.path.join(demo, "clip.mp4")
        subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=d=1:s=64x64:r=10", "-f", "lavfi", "-i", "sine=d=1", "-shortest",
                        "-c:v", "mpeg4", "-c:a", "aac", clip], check=True)

        peer = subprocess.Popen(["/usr/bin/python3", PEER], stdout=subprocess.PIPE)
        url = "http://127.0.0.1:" + peer.stdout.readline().decode().split()[1]
        route(url, {"target": "/v1/links/check", "link_check": True, "way": "site", "token": TOKEN})
        with open(clip, "rb") as f:
            route(url, {"target": "/videos/clip.mp4", "content_type": "video/mp4",
                        "body_b64": base64.b64encode(f.read()).decode()})
        print("local peer (link check and video site) on " + url)

        # Signed in: the server in helper.json, the device token in the keystore.
        with open(os.path.join(data, "helper.json"), "w") as f:
            json.dump({"server": url}, f)
        secrets = os.path.join(support, "Helper", "secrets", "Corvane_Helper")
        os.makedirs(secrets, mode=0o700)
        for d in (os.path.join(support, "Helper", "secrets"), secrets):
            os.chmod(d, 0o700)
        fd = os.open(os.path.join(secrets, "device-token"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, TOKEN.encode())
        os.close(fd)
        # The tools folder: this machine's downloader and ffmpeg with their records.
        tools = os.path.join(home, "Library", "Application Support", "Corvane", "tools")
        install_tool(tools, "yt-dlp", "yt-dlp", shutil.which("yt-dlp") or "/usr/bin/yt-dlp")
        install_tool(tools, "ffmpeg", "ffmpeg", shutil.which("ffmpeg") or "/usr/bin/ffmpeg")

        env = dict(os.environ, HOME=home, CORVANE_DATA_DIR=support)
        link = url + "/videos/clip.mp4"
        args = [program, "link", "download", "--into", shoot, "--key", "Client/Shoot1",
                "--choice", "both", "--data", data, "--", link]
        print("\n$ corvane-helper link download --into " + shoot +
              " --key Client/Shoot1 --choice both -- " + link)
        run = subprocess.run(args, env=env, stdout=subprocess.PIPE, timeout=300)
        sys.stdout.write(run.stdout.decode())
        print("exit code %d" % run.returncode)
        for folder, _, files in sorted(os.walk(shoot)):
            for name in sorted(files):
                print("  " + os.path.relpath(os.path.join(folder, name), demo))
        return run.returncode
    finally:
        if peer is not None:
            peer.terminate()
            peer.wait()
        shutil.rmtree(demo, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
