#!/usr/bin/python3
"""The control API as its document describes it.

A live helper (the Linux build) is driven through a whole session: status
before a start, a start of the sing-box stand-in, status with startup lines
until the API is ready, stop, a failed start, shutdown; and the refusals
(401, 404, 405, 400). Every answer must match what docs/control-api.openapi.yaml
says for its route, method and status: the content type it names, and a body
that validates against the document's own schema (JSON answers also compact,
keys in the document's order). The start bodies sent validate against the
request schema, and bodies the helper refuses fail it. Launch request files
are checked against docs/schemas/launch-request.schema.json both ways: the
one the session starts with validates, and every one the schema refuses
leaves the helper without settings.

  contract_test.py <quarry-helper> <sing-box stand-in> <source dir>

Needs Debian's python3-jsonschema and python3-yaml (run by /usr/bin/python3).
"""
import datetime
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import jsonschema
import yaml

HELPER, STANDIN, SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
DOCUMENT = yaml.safe_load(open(os.path.join(SOURCE, "docs/control-api.openapi.yaml"), encoding="utf-8"))
LAUNCH_SCHEMA = json.load(open(os.path.join(SOURCE, "docs/schemas/launch-request.schema.json"), encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(LAUNCH_SCHEMA)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def follow(ref):
    node = DOCUMENT
    for part in ref.lstrip("#/").split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def deref(schema):
    return follow(schema["$ref"]) if "$ref" in schema else schema


def validator(schema):
    # The schema with the document's components beside it, so that its
    # "#/components/..." references resolve.
    root = dict(schema)
    root["components"] = DOCUMENT["components"]
    return jsonschema.Draft202012Validator(root)


def errors(schema, instance):
    return [e.message for e in validator(schema).iter_errors(instance)]


def property_order(schema, instance):
    """The keys of the schema (or of the branch of oneOf that fits) in order."""
    schema = deref(schema)
    if "oneOf" in schema:
        for branch in schema["oneOf"]:
            if not errors(branch, instance):
                return property_order(branch, instance)
    return list(schema.get("properties", {}))


def in_document_order(schema, value):
    if isinstance(value, dict):
        order = property_order(schema, value)
        keys = list(value)
        if keys != sorted(keys, key=lambda k: order.index(k) if k in order else len(order)):
            return False
        props = deref(schema).get("properties", {})
        return all(in_document_order(props.get(k, {}), v) for k, v in value.items())
    if isinstance(value, list):
        items = deref(schema).get("items", {})
        return all(in_document_order(items, v) for v in value)
    return True


class Helper:
    def __init__(self, work):
        self.work = work
        self.token = os.urandom(16).hex()

    def launch(self, record_text, tmp):
        path = os.path.join(self.work, "request.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(record_text)
        return subprocess.Popen([HELPER, "--quarry-elevated-helper", "--request-file", path],
                                env=dict(os.environ, TMPDIR=tmp))

    def request(self, method, target, body=None, token=True, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        all_headers = dict(headers or {})
        if token:
            all_headers["X-Quarry-Helper-Token"] = self.token
        connection.request(method, target, body=body, headers=all_headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, answer.getheader("Content-Type"), data


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def expiry(seconds):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def conforms(helper, path, method, target, body=None, token=True, request_schema_ok=None):
    """Sends the request and checks its answer against the document."""
    status, content_type, data = helper.request(method, target, body, token)
    what = f"{method} {target} -> {status}"
    operation = DOCUMENT["paths"][path].get(method.lower())
    check(operation is not None, f"{what}: the document has no {method.lower()} for {path}")
    if operation is None:
        return status, data
    if request_schema_ok is not None:
        schema = operation["requestBody"]["content"]["application/json"]["schema"]
        problems = errors(schema, json.loads(body))
        check(not problems if request_schema_ok else bool(problems),
              f"{what}: the request body should {'' if request_schema_ok else 'not '}validate: {problems}")
    response = operation["responses"].get(str(status))
    check(response is not None, f"{what}: status {status} is not in the document")
    if response is None:
        return status, data
    response = deref(response)
    content = response.get("content")
    if content is None:
        check(data == b"", f"{what}: the document names no body, got {data!r}")
        return status, data
    check(content_type in content, f"{what}: content type {content_type!r} is not one of {list(content)}")
    if content_type not in content:
        return status, data
    schema = content[content_type]["schema"]
    text = data.decode("utf-8")
    if content_type.startswith("application/json"):
        value = json.loads(text)
        check(json.dumps(value, separators=(",", ":"), ensure_ascii=False) == text, f"{what}: not compact: {text}")
        check(in_document_order(schema, value), f"{what}: keys out of the document's order: {text}")
    else:
        value = text
    problems = errors(schema, value)
    check(not problems, f"{what}: {text!r} does not validate: {problems}")
    return status, value


def launch_records_without_settings(work, tmp):
    """Records the schema refuses are refused by the helper too."""
    port = free_port()
    good = {"port": port, "token": "t0ken", "parentPid": 0, "expiresAtUtc": expiry(60)}
    cases = {
        "port 0": dict(good, port=0),
        "blank token": dict(good, token=" \t "),
        "no expiry": {k: v for k, v in good.items() if k != "expiresAtUtc"},
        "null expiry": dict(good, expiresAtUtc=None),
        "expiry without zone": dict(good, expiresAtUtc="2099-01-01T00:00:00"),
        "expiry with a four-digit zone": dict(good, expiresAtUtc="2099-01-01T00:00:00+0100"),
        "port as a string": dict(good, port=str(port)),
        "port beyond 65535": dict(good, port=65536),
        "negative parentPid": dict(good, parentPid=-1),
        "three values": [port, "t0ken", 0],
    }
    helper = Helper(work)
    for name, record in cases.items():
        check(bool(errors(LAUNCH_SCHEMA, record)), f"launch record '{name}' should not validate")
        process = helper.launch(json.dumps(record), tmp)
        try:
            code = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            code = None
        check(code in (0, 1), f"launch record '{name}': the helper should end at once, ended with {code}")
    for name, record in {"object": good, "array": list(good.values())}.items():
        check(not errors(LAUNCH_SCHEMA, record), f"launch record '{name}' should validate: {errors(LAUNCH_SCHEMA, record)}")


def session(work, tmp):
    helper = Helper(work)
    api_port = free_port()
    box = os.path.join(work, "sing-box")
    os.makedirs(box)
    config = os.path.join(box, "config.json")
    with open(config, "w", encoding="utf-8") as f:
        f.write("out INFO sing-box started\nerr WARN a line on stderr\nout tab\\tquote\"backslash\\\\\n"
                f"sleep 300\nhttp 200 {api_port}\nout INFO [api] listening\nwait\n")

    for _ in range(5):
        helper.port = free_port()
        record = {"port": helper.port, "token": helper.token, "parentPid": os.getpid(), "expiresAtUtc": expiry(60)}
        check(not errors(LAUNCH_SCHEMA, record), f"the session's launch record should validate: {record}")
        process = helper.launch(json.dumps(record, separators=(",", ":")), tmp)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            try:
                if helper.request("GET", "/ping")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        if process.poll() is None:
            break
    else:
        check(False, "the helper did not start")
        return

    try:
        for method in ("GET", "POST"):
            status, value = conforms(helper, "/ping", method, "/ping")
            check(status == 200 and value == helper.token, f"{method} ping answers the token")
        check(conforms(helper, "/ping", "GET", "/ping", token=False)[0] == 401, "no token: 401")
        check(conforms(helper, "/{route}", "GET", "/nothing/here")[0] == 404, "unknown route: 404")
        check(conforms(helper, "/start", "GET", "/start")[0] == 405, "GET /start: 405")

        status, value = conforms(helper, "/status", "GET", "/status")
        check(value == {"hasProcess": False, "isRunning": False, "apiReady": False, "startupLogGap": False},
              f"status before a start: {value}")

        start = {"singBoxPath": STANDIN, "configPath": config, "workingDirectory": box,
                 "logPath": os.path.join(box, "sing-box.log"), "resultFilePath": os.path.join(box, "result.json"),
                 "apiAddress": f"http://127.0.0.1:{api_port}", "apiSecret": None}
        refused = {
            "no apiAddress": {k: v for k, v in start.items() if k != "apiAddress"},
            "configPath a number": dict(start, configPath=7),
            "logPath null": dict(start, logPath=None),
            "six values": list(start.values())[:6],
            "a string": "start",
        }
        for name, body in refused.items():
            status, value = conforms(helper, "/start", "POST", "/start", json.dumps(body), request_schema_ok=False)
            check(status == 400, f"start body '{name}': 400, got {status}")

        status, value = conforms(helper, "/start", "POST", "/start", json.dumps(start), request_schema_ok=True)
        check(status == 200 and value.get("success") is True and "pid" in value, f"start: {value}")
        result_file = json.load(open(start["resultFilePath"], encoding="utf-8"))
        check(result_file == value, f"the result file holds the answer: {result_file}")

        seen, lines, ready = 0, [], False
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not ready:
            status, value = conforms(helper, "/status", "POST", f"/status?afterStartupLogSequence={seen}")
            for entry in value.get("startupLogs", []):
                lines.append(entry["message"])
                seen = entry["sequence"]
            ready = value.get("apiReady", False)
            time.sleep(0.1)
        check(ready, "status reports the API ready")
        # Standard output and standard error are read apart: their lines may interleave.
        expected = {"INFO sing-box started", "WARN a line on stderr", 'tab\tquote"backslash\\'}
        check(expected <= set(lines), f"startup lines: {lines}")

        status, value = conforms(helper, "/stop", "POST", "/stop?force=1")
        check(value == {"success": True}, f"stop: {value}")
        status, value = conforms(helper, "/stop", "GET", "/stop")
        check(value == {"success": True}, f"stop with nothing running: {value}")
        status, value = conforms(helper, "/status", "GET", "/status")
        check(value.get("hasProcess") is True and value.get("isRunning") is False, f"status after stop: {value}")

        missing = dict(start, configPath=os.path.join(box, "missing.json"))
        status, value = conforms(helper, "/start", "POST", "/start", json.dumps(missing), request_schema_ok=True)
        check(value.get("success") is False and "error" in value, f"failed start: {value}")

        as_array = list(start.values())
        status, value = conforms(helper, "/start", "POST", "/start", json.dumps(as_array), request_schema_ok=True)
        check(value.get("success") is True, f"start from the array form: {value}")

        # Both methods end it; POST, as the demo sends it, here.
        status, value = conforms(helper, "/shutdown", "POST", "/shutdown")
        check(value == {"success": True}, f"shutdown: {value}")
        check(process.wait(timeout=15) == 0, "the helper ends with 0 after shutdown")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


with tempfile.TemporaryDirectory(prefix="quarry-contract-") as work:
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    launch_records_without_settings(work, tmp)
    session(work, tmp)

print(f"{len(failures)} failure(s)" if failures else "every answer matches the document")
sys.exit(1 if failures else 0)
