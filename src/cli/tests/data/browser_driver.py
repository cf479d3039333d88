#!/usr/bin/python3
"""Starts Debian's chromium headless with a fresh profile and the test extension, which talks to
the native-messaging host through the manifest the program registered; prints what happened as
one JSON object on standard output.

    browser_driver.py PROGRAM WORK_DIR

XDG_CONFIG_HOME and HOME must point into the test's sandbox.
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def extension_id(manifest):
    # Chromium's id: the first 128 bits of the key's SHA-256, each hex digit as a letter a..p.
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def main():
    program, work = sys.argv[1], sys.argv[2]
    config = os.environ["XDG_CONFIG_HOME"]
    result = {}
    # A fresh profile each run; the program writes its manifest into it below.
    profile = os.path.join(config, "chromium")
    shutil.rmtree(profile, ignore_errors=True)

    extension = os.path.join(work, "extension")
    shutil.rmtree(extension, ignore_errors=True)
    shutil.copytree(os.path.join(HERE, "browser_extension"), extension)
    with open(os.path.join(extension, "manifest.json")) as f:
        ext_id = extension_id(json.load(f))
    result["extension_id"] = ext_id

    # An installed model, so that the translation reaches the engine.
    model = os.path.join(config, "Quillmere", "en-de-browser")
    os.makedirs(model, exist_ok=True)
    committed = os.path.join(HERE, "..", "..", "..", "..", "tools", "reference", "models", "en-de")
    for name in os.listdir(committed):
        if name != "model_info.json":
            shutil.copy(os.path.join(committed, name), model)
    with open(os.path.join(model, "model_info.json"), "w") as f:
        json.dump({"shortName": "en-de-browser", "src": "English", "trg": "German", "srcTags": {"en": "English"},
                   "trgTag": "de", "type": "base", "version": 1, "API": 1}, f)

    allow = subprocess.run([program, "--allow-client", ext_id], capture_output=True, text=True, timeout=60)
    result["allow_status"] = allow.returncode
    manifest_path = os.path.join(config, "chromium", "NativeMessagingHosts", "quillmere.json")
    result["manifest_found"] = os.path.exists(manifest_path)
    if not result["manifest_found"]:
        print(json.dumps(result))
        return 0
    # The host is started through a wrapper that notes the arguments the browser passes.
    args_file = os.path.join(work, "host-arguments.json")
    wrapper = os.path.join(work, "host-wrapper.py")
    with open(wrapper, "w") as f:
        f.write("#!/usr/bin/python3\nimport json, os, sys\n"
                f"json.dump(sys.argv[1:], open({args_file!r}, 'w'))\n"
                f"os.execv({program!r}, [{program!r}] + sys.argv[1:])\n")
    os.chmod(wrapper, 0o755)
    with open(manifest_path) as f:
        manifest = json.load(f)
    result["manifest_path_was_program"] = manifest["path"] == program
    result["allowed_origins"] = manifest["allowed_origins"]
    manifest["path"] = wrapper
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)

    reports = []
    got = threading.Event()

    class Recorder(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            reports.append(json.loads(body))
            got.set()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(os.path.join(extension, "config.js"), "w") as f:
        f.write(f"const REPORT_URL = 'http://127.0.0.1:{server.server_address[1]}/report';\n")

    # The profile lives where Chromium looks for user-level hosts.
    command = ["chromium", "--headless=new", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--no-first-run", "--disable-gpu", "--user-data-dir=" + profile,
               "--disable-features=DisableLoadExtensionCommandLineSwitch",
               "--load-extension=" + extension, "about:blank"]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    log = open(os.path.join(work, "chromium.log"), "w")
    browser = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline and browser.poll() is None:
        if got.wait(0.5) and any(len(r.get("replies", [])) >= 2 or "disconnected" in r for r in reports):
            time.sleep(0.5)
            break
    result["browser_ended_early"] = browser.poll() is not None
    if browser.poll() is None:
        os.killpg(browser.pid, signal.SIGTERM)
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
    server.shutdown()
    result["reports"] = reports
    if os.path.exists(args_file):
        with open(args_file) as f:
            result["host_arguments"] = json.load(f)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
