#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/: typical inputs of each decoder, a few damaged
ones, and one large entry per target (a few hundred KB) on which a quadratic cost shows
against the per-input time limit. Run once; the files are kept in the repository."""
import json
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def many_keys(n, extra):
    obj = {"k%d" % i: i for i in range(n)}
    obj.update(extra)
    return json.dumps(obj, separators=(",", ":"))


deep = "[" * 300 + "]" * 300

put("json_state_fuzz", "state", '{"MachineID":"m-1","Enabled":true,"Name":"pc","UpdateChannel":"production"}')
put("json_state_fuzz", "lower_keys", '{"machineid":"m-2","enabled":null,"name":"\\u003cpc\\u003e"}')
put("json_state_fuzz", "wrong_type", '{"Enabled":"true"}')
put("json_state_fuzz", "deep", '{"Name":' + deep + ',"MachineID":"x"}')
put("json_state_fuzz", "large", many_keys(30000, {"MachineID": "m-3"}))

put("json_startup_state_fuzz", "state",
    '{"LastStartupSubmit":1700000000,"Software":"1adda733b84c39f99e3c4e53f41fdd0a","IP":"","KB":"","Roles":""}')
put("json_startup_state_fuzz", "overflow", '{"LastStartupSubmit":9223372036854775808}')
put("json_startup_state_fuzz", "large", many_keys(30000, {"LastStartupSubmit": -1}))

conf = {"machine_id": "m-1", "pelagora_id": "00042", "enabled": True, "agent_channel": "beta",
        "submit_startup_minute": 1440,
        "active_modules": [{"name": "hello-world", "description": "d", "config_url": "https://x.test/c"}]}
put("json_agent_conf_fuzz", "conf", json.dumps(conf))
put("json_agent_conf_fuzz", "null_modules", '{"enabled":false,"machine_id":"m","active_modules":null}')
put("json_agent_conf_fuzz", "large", json.dumps(dict(conf, active_modules=[conf["active_modules"][0]] * 4000)))

put("json_machine_enabled_fuzz", "yes", '{"enabled":true}')
put("json_machine_enabled_fuzz", "no", '{"Enabled":false,"other":[1,2,{"a":null}]}')
put("json_machine_enabled_fuzz", "large", many_keys(30000, {"enabled": True}))

put("json_certificate_bundle_fuzz", "bundle", json.dumps(
    {"certificate_id": "1", "full_ca_chain": "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
     "certificate": "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n", "ca": "", "server": ""}))
put("json_certificate_bundle_fuzz", "large", json.dumps({"certificate": "A" * 400000}))

put("json_digest_file_fuzz", "digest", '{"FileName":"orvakagent-updater.exe","MD5":"0123456789abcdef0123456789abcdef"}')
put("json_digest_file_fuzz", "tool_output", "0123456789abcdef0123456789abcdef  orvakagent-updater.exe\n")
put("json_digest_file_fuzz", "large", many_keys(30000, {"MD5": "x"}))

put("json_powershell_records_fuzz", "os", '{"Caption":"Microsoft Windows 11 Pro","Version":"10.0.22631","ProductType":1,"OperatingSystemSKU":48}')
put("json_powershell_records_fuzz", "kbs", '[{"HotFixID":"KB5034441","Description":"Security Update","InstalledOn":{"value":"/Date(1705017600000)/","DateTime":"Friday"}}]')
put("json_powershell_records_fuzz", "roles", '[{"Name":"Web-Server","DisplayName":"Web Server (IIS)","Description":"d","AdditionalInfo":{"NumericId":2}}]')
put("json_powershell_records_fuzz", "large", json.dumps([{"HotFixID": "KB%d" % i, "Description": "u"} for i in range(12000)]))

put("json_document_fuzz", "doc", '{"a":[1,2.5,-3,"x\\u2028",true,null,{"b":{}}],"a":"dup","\\u00e9":1e300}')
put("json_document_fuzz", "deep", deep)
put("json_document_fuzz", "large", many_keys(30000, {}))

block = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n-----END CERTIFICATE-----\n"
put("pem_fuzz", "block", block)
put("pem_fuzz", "key_first", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n" + block)
put("pem_fuzz", "unmatched", "-----BEGIN CERTIFICATE-----\nQUJD\n" * 12000)
put("pem_fuzz", "one_line", "-----BEGIN A----- " * 12000 + "\n" + "A" * 100001 + "\n-----END A-----\n")

put("hosts_file_fuzz", "hosts", "backend.orvak.test\n127.0.0.1 localhost\n10.0.0.5 Backend.Orvak.Test api # c\n::1 backend.orvak.test.\n")
put("hosts_file_fuzz", "large", "busy.test\n" + "".join("10.%d.%d.%d busy.test\n" % (i >> 16, (i >> 8) & 255, i & 255) for i in range(20000)))

put("semver_fuzz", "plain", "1.2.3")
put("semver_fuzz", "pre_build", "1.0.0-rc.1+build.5")
put("semver_fuzz", "file_version", "5.1.2.345")
put("semver_fuzz", "large", "1.2.3-" + ".".join(["a1"] * 100000))

put("template_fuzz", "groups", b"(?P<major>\\d+)\\.(\\d+)\0$major-${2}$$x$1y\0v1.2 and 10.20")
put("template_fuzz", "empty_matches", b"a*\0[$0]\0baaac")
put("template_fuzz", "large", b"(a)(b)?\0$1$2${1}\0" + b"ab" * 150000)

put("switches_fuzz", "version", b"-version\0--show-info=false")
put("switches_fuzz", "unknown", b"--bogus")
put("switches_fuzz", "stop", b"-interactive\0file\0-version")
put("switches_fuzz", "large", b"\0".join([b"-interactive=true"] * 20000))

put("dsn_fuzz", "dsn", "https://0123456789abcdef0123456789abcdef@errors.orvak.test:18444/42")
put("dsn_fuzz", "path_secret", "https://pub:secret@host/a/b/7")
put("dsn_fuzz", "large", "https://k@h/" + "p/" * 150000 + "1")
