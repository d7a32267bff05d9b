#!/usr/bin/python3
"""The host programs' command lines as a person types them: help on standard
output with exit 0, misuse on standard error with exit 2 and the usage,
errors in one line without a trace. With no device, only commands that are
right try to reach one; with a device running, help and misuse leave it
alone (its link and central sockets are held here, so a program that
connected would wait and fail).

  host_command_lines_test.py BUILD_DIR SOURCE_DIR
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD, SOURCE = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
PEER = os.path.join(BUILD, "tools/peer/k37_peer")
CENTRAL = os.path.join(BUILD, "tools/central/k37_central")
DEVICE = os.path.join(BUILD, "targets/k37/src/k37_device")
CONTROLLER = os.path.join(SOURCE, "tools/matter_controller")
KEYSTORE = os.path.join(SOURCE, "tools/keystore/k37_keystore.py")
# Every script of the controller (the modules it imports excepted), so that a
# new one is in the table as soon as it exists.
MODULES = {"args.mjs", "stack.mjs"}
SCRIPTS = sorted(f for f in os.listdir(CONTROLLER) if f.endswith(".mjs") and f not in MODULES)

# Generous for a loaded machine; a right answer comes at once.
LIMIT_S = 60


def argv_of(program, args):
    if program == "peer":
        return [PEER] + args
    if program == "central":
        return [CENTRAL] + args
    if program == "device":
        return [DEVICE] + args
    if program == "keystore":
        return [sys.executable, KEYSTORE] + args
    if program == "group_send.py":
        return [sys.executable, os.path.join(CONTROLLER, program)] + args
    return ["node", os.path.join(CONTROLLER, program)] + args


def run(program, args, cwd):
    try:
        done = subprocess.run(argv_of(program, args), cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=LIMIT_S)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or "", e.stderr or ""


def no_device_rows(tmp):
    nodir = os.path.join(tmp, "nodir")
    long_tap = "x" * 16
    rows = [
        # (program, args, exit, stream, text)
        ("peer", ["--help"], 0, "out", "usage: k37_peer"),
        ("peer", ["-h"], 0, "out", "wifi connect SSID SECURITY"),
        ("peer", ["help"], 0, "out", "ble notify SERVICE INDEX HEX"),
        ("peer", ["--run-dir", nodir, "--help"], 0, "out", "usage: k37_peer"),
        ("peer", ["ble", "--help"], 0, "out", "ble init SERVICE"),
        ("peer", [], 2, "err", "k37_peer: no command"),
        ("peer", ["bogus"], 2, "err", "unknown command bogus"),
        ("peer", ["--bogus", "sync"], 2, "err", "unknown option --bogus"),
        ("peer", ["--run-dir"], 2, "err", "--run-dir needs a directory"),
        ("peer", ["--run-dir=", "sync"], 2, "err", "the run directory is empty"),
        ("peer", ["help", "me"], 2, "err", "help takes no arguments"),
        ("peer", ["sync", "now"], 2, "err", "sync takes no arguments"),
        ("peer", ["shell", "x"], 2, "err", "shell takes no arguments"),
        ("peer", ["reset", "x"], 2, "err", "reset takes no arguments"),
        ("peer", ["watch", "abc"], 2, "err", "not a number of seconds: abc"),
        ("peer", ["watch", "-1"], 2, "err", "not a number of seconds: -1"),
        ("peer", ["watch", "1.5"], 2, "err", "not a number of seconds: 1.5"),
        ("peer", ["watch", "99999999999"], 2, "err", "not a number of seconds"),
        ("peer", ["watch", "1", "2"], 2, "err", "watch takes at most one argument"),
        ("peer", ["cmd"], 2, "err", "cmd needs at least one shell line"),
        ("peer", ["led", "blink"], 2, "err", "led:"),
        ("peer", ["led", "static", "1", "2"], 2, "err", "led:"),
        ("peer", ["led", "static", "256", "0", "0"], 2, "err", "led:"),
        ("peer", ["led", "static", "x", "0", "0"], 2, "err", "led:"),
        # Decimal, as the usage says: no octal, hexadecimal or sign.
        ("peer", ["led", "static", "0256", "0", "0"], 2, "err", "led:"),
        ("peer", ["led", "static", "0x10", "0", "0"], 2, "err", "led:"),
        ("peer", ["led", "static", "0", "+1", "0"], 2, "err", "led:"),
        ("peer", ["led", "static", "0", "0", ""], 2, "err", "led:"),
        ("peer", ["ble", "notify", "battery", "0x0", "55"], 2, "err", "wrong arguments for ble"),
        ("peer", ["ble", "init", "battery", "0x1=55"], 2, "err", "wrong arguments for ble"),
        ("peer", ["wifi", "connect", "Home", ""], 2, "err", "wrong arguments for wifi"),
        ("peer", ["wifi", "connect", "Home", "0x2"], 2, "err", "wrong arguments for wifi"),
        ("peer", ["wifi", "connect", "Home", "2", "static", "10.0.0.2/", "10.0.0.1"], 2, "err",
         "wrong arguments for wifi"),
        ("peer", ["watch", "+5"], 2, "err", "not a number of seconds: +5"),
        ("peer", ["backup"], 2, "err", "backup: read FILE"),
        ("peer", ["backup", "read"], 2, "err", "backup: read FILE"),
        ("peer", ["backup", "wipe", "now"], 2, "err", "backup: read FILE"),
        ("peer", ["ble"], 2, "err", "wrong arguments for ble"),
        ("peer", ["ble", "status", "x"], 2, "err", "wrong arguments for ble"),
        ("peer", ["ble", "init", "nosuch"], 2, "err", "wrong arguments for ble"),
        ("peer", ["ble", "init", "battery", "0=zz"], 2, "err", "wrong arguments for ble"),
        ("peer", ["ble", "notify", "battery", "0"], 2, "err", "wrong arguments for ble"),
        ("peer", ["ble", "watch", "-1"], 2, "err", "wrong arguments for ble"),
        ("peer", ["ble", "watch", "abc"], 2, "err", "wrong arguments for ble"),
        ("peer", ["wifi"], 2, "err", "wrong arguments for wifi"),
        ("peer", ["wifi", "scan", "now"], 2, "err", "wrong arguments for wifi"),
        ("peer", ["wifi", "connect", "x" * 33, "0"], 2, "err", "wrong arguments for wifi"),
        ("peer", ["wifi", "connect", "Home", "2", "static", "10.0.0.2/33", "10.0.0.1"], 2, "err",
         "wrong arguments for wifi"),
        ("peer", ["wifi", "data", "--tap", long_tap], 2, "err", "wrong arguments for wifi"),
        # Right, so they try the device, and there is none.
        ("peer", ["--run-dir", nodir, "sync"], 1, "err", "k37_peer: cannot connect"),
        ("peer", ["--run-dir", nodir, "led", "static", "010", "0", "255"], 1, "err", "k37_peer: cannot connect"),
        ("peer", ["--run-dir", nodir, "wifi", "connect", "Home", "0"], 1, "err", "k37_peer: cannot connect"),
        ("peer", ["--run-dir=" + nodir, "watch", "1"], 1, "err", "k37_peer: cannot connect"),
        ("peer", ["--run-dir", nodir, "ble", "watch", "0"], 1, "err", "k37_peer: cannot connect"),
        ("central", ["--help"], 0, "out", "usage: k37_central"),
        ("central", ["-h"], 0, "out", "notifications"),
        ("central", ["help"], 0, "out", "write HANDLE HEX"),
        ("central", ["read", "--help"], 0, "out", "usage: k37_central"),
        ("central", [], 2, "err", "k37_central: no command"),
        ("central", ["bogus"], 2, "err", "unknown command bogus"),
        ("central", ["--bogus"], 2, "err", "unknown option --bogus"),
        ("central", ["--run-dir"], 2, "err", "--run-dir needs a directory"),
        ("central", ["scan", "now"], 2, "err", "scan takes no arguments"),
        ("central", ["connect", "slowly"], 2, "err", "connect takes only: enhanced"),
        ("central", ["read"], 2, "err", "read takes one handle"),
        ("central", ["read", "0"], 2, "err", "read takes one handle"),
        ("central", ["read", "65536"], 2, "err", "read takes one handle"),
        ("central", ["subscribe", "-3"], 2, "err", "subscribe takes one handle"),
        ("central", ["read", "0x"], 2, "err", "read takes one handle"),
        ("central", ["read", "+3"], 2, "err", "read takes one handle"),
        ("central", ["read", "08g"], 2, "err", "read takes one handle"),
        ("central", ["read", "0x10000"], 2, "err", "read takes one handle"),
        ("central", ["watch", "+5"], 2, "err", "watch: not a number of seconds: +5"),
        ("central", ["write", "3", "abc"], 2, "err", "write takes a handle and hex bytes"),
        ("central", ["write", "3", "zz"], 2, "err", "write takes a handle and hex bytes"),
        ("central", ["write", "3", "00" * 256], 2, "err", "write takes a handle and hex bytes"),
        ("central", ["watch", "-1"], 2, "err", "watch: not a number of seconds: -1"),
        ("central", ["watch", "abc"], 2, "err", "watch: not a number of seconds: abc"),
        ("central", ["--run-dir", nodir, "scan"], 1, "err", "k37_central: cannot connect"),
        ("central", ["--run-dir=" + nodir, "read", "0x10"], 1, "err", "k37_central: cannot connect"),
        ("device", ["--help"], 0, "out", "usage: k37_device [--run-dir DIR] [--wifi-wired none|socket|tap:NAME]\n"),
        ("device", ["-h"], 0, "out", "\n  --run-dir DIR "),
        ("device", ["--help"], 0, "out", "\n  --wifi-wired MODE "),
        ("device", ["--help"], 0, "out", "tap:NAME (a TAP"),
        ("device", ["--help"], 0, "out", "\n  --help, -h "),
        ("device", ["--run-dir", os.path.join(tmp, "dev"), "--wifi-wired", "bogus"], 2, "err",
         "k37_device: --wifi-wired takes none, socket or tap:NAME (NAME 1 to 15 bytes), not bogus\n"),
        ("device", ["--run-dir", os.path.join(tmp, "dev"), "--wifi-wired", "tap:"], 2, "err", "not tap:\n"),
        ("device", ["--run-dir", os.path.join(tmp, "dev"), "--wifi-wired", "tap:" + long_tap], 2, "err",
         "not tap:" + long_tap + "\n"),
        ("device", ["--run-dir", os.path.join(tmp, "dev"), "--wifi-wired"], 2, "err",
         "k37_device: --wifi-wired needs none, socket or tap:NAME\n"),
        ("device", ["--bogus"], 2, "err", "k37_device: unknown option --bogus\n"),
        ("device", ["--run-dir"], 2, "err", "k37_device: --run-dir needs a directory\n"),
        ("device", ["--run-dir="], 2, "err", "k37_device: the run directory is empty\n"),
        ("device", ["--run-dir", os.path.join(tmp, "dev"), "extra"], 2, "err", "k37_device: unexpected word extra\n"),
        # Right, so it runs, and the run directory cannot be made.
        ("device", ["--run-dir", os.path.join(tmp, "file", "run")], 1, "err",
         "k37_device: cannot create run directory " + os.path.join(tmp, "file", "run") + ": Not a directory"),
        ("keystore", ["--help"], 0, "out", "k37_keystore.py build OUT"),
        ("keystore", ["-h"], 0, "out", "k37_keystore.py parse IMAGE"),
        ("keystore", [], 2, "err", "k37_keystore.py parse IMAGE"),
        ("keystore", ["parse"], 2, "err", "k37_keystore.py parse IMAGE"),
        ("keystore", ["bogus"], 2, "err", "k37_keystore.py: unknown command bogus\n"),
        ("keystore", ["build", os.path.join(tmp, "image.bin"), "main:x:1:0:aa"], 2, "err",
         "k37_keystore.py: main:x:1:0:aa: TYPE x is not a number\n"),
        ("keystore", ["build", os.path.join(tmp, "image.bin"), "main:1"], 2, "err", "main:1: "),
        ("keystore", ["parse", os.path.join(nodir, "image.bin")], 1, "err", "No such file or directory"),
        ("keystore", ["build", os.path.join(nodir, "image.bin")], 1, "err", "No such file or directory"),
        ("group_send.py", ["--help"], 0, "out", "usage: group_send.py"),
        ("group_send.py", ["--root-public-key", "04", "--fabric-id", "1", "--epoch-key", "00" * 16, "--group", "1",
                           "--source-node", "1", "--counter", "1", "--bogus"], 2, "err",
         "unrecognized arguments: --bogus"),
        ("group_send.py", [], 2, "err", "the following arguments are required"),
        ("group_send.py", ["--root-public-key", "04", "--fabric-id", "1", "--epoch-key", "00", "--group", "1",
                           "--source-node", "1", "--counter", "1"], 2, "err", "takes 16 bytes"),
        ("group_send.py", ["--root-public-key", "04", "--fabric-id", "1", "--epoch-key", "00" * 16, "--group", "1",
                           "--source-node", "1", "--counter", "1", "--interface", "nosuch0"], 1, "err",
         "group_send.py: "),
        ("commission.mjs", ["--storage", os.path.join(tmp, "controller"), "--address", "::1", "--setup-file",
                            os.path.join(nodir, "matter_setup.txt")], 1, "err", "ENOENT"),
        ("commission.mjs", ["--storage", os.path.join(tmp, "controller"), "--address", "::1", "--passcode", "1",
                            "--interface", "nosuch0"], 1, "err", "--interface nosuch0: no such network interface"),
        ("commission.mjs", ["--storage", tmp, "--phase", "later"], 2, "err", "--phase takes commission, reconnect"),
        ("commission.mjs", ["--storage", tmp, "--address", "::1", "--passcode", "abc"], 2, "err",
         "--passcode takes a whole number"),
        ("commission.mjs", ["--storage", tmp, "extra"], 2, "err", "Unexpected argument 'extra'"),
        ("pase_onoff.mjs", ["--storage", tmp, "--address", "::1", "--passcode", "1", "--timeout", "x"], 2, "err",
         "--timeout takes a whole number"),
        ("groups.mjs", ["--storage", tmp, "--phase", "setup"], 2, "err", "--epoch-key takes 16 bytes in hex"),
        ("admin.mjs", ["--storage", tmp], 2, "err", "--phase is needed"),
    ]
    rows += controller_rows(tmp)
    for script in SCRIPTS:
        rows += [
            (script, ["--help"], 0, "out", "usage: " + script),
            (script, ["-h"], 0, "out", "usage: " + script),
            (script, ["--bogus"], 2, "err", "Unknown option '--bogus'"),
            (script, [], 2, "err", "--storage is needed"),
        ]
    return rows


# The scripts that need a controller made before (a storage commission.mjs
# filled), and those that take an address.
NEEDS_CONTROLLER = [
    ("commission.mjs", ["--phase", "reconnect"]),
    ("admin.mjs", ["--phase", "open-window"]),
    ("datamodel.mjs", ["--phase", "read-all"]),
    ("events.mjs", []),
    ("groups.mjs", ["--phase", "check"]),
    ("time_source.mjs", ["--phase", "ntp", "--ntp", "::1"]),
]
TAKES_ADDRESS = ["commission.mjs", "ota_provider.mjs", "time_source.mjs", "pase_onoff.mjs"]


def controller_rows(tmp):
    nodir = os.path.join(tmp, "nodir")
    empty = os.path.join(tmp, "empty")
    os.makedirs(empty, exist_ok=True)
    rows = []
    for script, args in NEEDS_CONTROLLER:
        for storage in (os.path.join(nodir, "controller"), empty):
            rows.append((script, ["--storage", storage] + args, 1, "err",
                         "--storage %s holds no controller" % storage))
    for script in TAKES_ADDRESS:
        rows.append((script, ["--storage", os.path.join(tmp, "c"), "--address", "fe80::1", "--passcode", "20202021"],
                     2, "err", "--address fe80::1 is link-local: it needs its interface, fe80::1%IF"))
    rows += [
        ("commission.mjs", ["--storage", os.path.join(tmp, "c"), "--code", "1234"], 2, "err",
         "--code takes a QR code payload (MT:...) or a manual pairing code of 11 or 21 digits, not 1234"),
        ("commission.mjs", ["--storage", os.path.join(tmp, "c"), "--code", "34970112332", "--passcode", "1"], 2, "err",
         "--code, --passcode and --setup-file: one of them"),
        ("commission.mjs", ["--storage", os.path.join(tmp, "c"), "--code", "34970112331"], 1, "err",
         "--code 34970112331: Invalid checksum"),
        # Nothing answers there: said on standard error, with what to check.
        ("commission.mjs", ["--storage", os.path.join(tmp, "c"), "--address", "::1", "--passcode", "20202021",
                            "--pase-timeout", "3"], 3, "err", "check that the node's station is up"),
    ]
    return rows


class HostCommandLines(unittest.TestCase):
    def check(self, rows, cwd):
        for program, args, code, stream, text in rows:
            with self.subTest(program=program, args=" ".join(args)):
                rc, out, err = run(program, args, cwd)
                shown = "exit %s\nstdout:\n%s\nstderr:\n%s" % (rc, out, err)
                self.assertEqual(rc, code, shown)
                self.assertIn(text, out if stream == "out" else err, shown)
                if code == 0:
                    self.assertEqual(err, "", shown)
                if code in (1, 3):
                    # An error is one line.
                    self.assertEqual(err.count("\n"), 1, shown)
                if code == 2:
                    self.assertEqual(out, "", shown)
                    self.assertIn("usage", err, shown)
                if program == "device":
                    # One prefix, never the program's path; misuse names the
                    # word at fault, then the usage.
                    self.assertNotIn(DEVICE, out + err, shown)
                    if code != 0:
                        self.assertTrue(err.startswith("k37_device: "), shown)
                    if code == 2:
                        self.assertEqual(err.split("\n")[1], "usage: k37_device [--run-dir DIR] "
                                         "[--wifi-wired none|socket|tap:NAME]", shown)
                for trace in ("Traceback", "\n    at "):
                    self.assertNotIn(trace, out + err, shown)

    def test_with_no_device(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The default run directory (./run) is missing too.
            open(os.path.join(tmp, "file"), "w").close()
            self.check(no_device_rows(tmp), tmp)
            # A script that needs a controller made none where there was none.
            self.assertFalse(os.path.exists(os.path.join(tmp, "nodir")))
            self.assertEqual(os.listdir(os.path.join(tmp, "empty")), [])

    def test_handles_reach_the_central_in_decimal(self):
        # The central socket as the device serves it, one command a line.
        rows = [
            (["read", "010"], "read 10"),
            (["read", "0x10"], "read 16"),
            (["subscribe", "0X1f"], "subscribe 31"),
            (["write", "00012", "ab"], "write 12 ab"),
            (["read", "65535"], "read 65535"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            run_dir = os.path.join(tmp, "run")
            os.mkdir(run_dir)
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(os.path.join(run_dir, "central.sock"))
            server.listen(1)
            server.settimeout(LIMIT_S)
            try:
                for args, sent in rows:
                    with self.subTest(args=" ".join(args)):
                        central = subprocess.Popen(argv_of("central", ["--run-dir", run_dir] + args),
                                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE, text=True)
                        try:
                            client, _ = server.accept()
                            with client:
                                client.settimeout(LIMIT_S)
                                line = b""
                                while not line.endswith(b"\n"):
                                    got = client.recv(256)
                                    if not got:
                                        break
                                    line += got
                                client.sendall(b"value 00\nok\n")
                            out, err = central.communicate(timeout=LIMIT_S)
                        finally:
                            if central.poll() is None:
                                central.kill()
                                central.wait()
                        self.assertEqual(line.decode(), sent + "\n")
                        self.assertEqual(central.returncode, 0, err)
            finally:
                server.close()

    def test_with_a_device_running(self):
        with tempfile.TemporaryDirectory() as tmp:
            run_dir = os.path.join(tmp, "run")
            log = open(os.path.join(tmp, "device.log"), "w")
            device = subprocess.Popen([DEVICE, "--run-dir", run_dir], cwd=tmp, stdout=log, stderr=subprocess.STDOUT)
            held = []
            try:
                end = time.monotonic() + LIMIT_S
                names = ("link.sock", "central.sock")
                while not all(os.path.exists(os.path.join(run_dir, n)) for n in names):
                    self.assertIsNone(device.poll(), "the device ended")
                    self.assertLess(time.monotonic(), end, "the device made no sockets")
                    time.sleep(0.05)
                # Each serves one client at a time: these two are it.
                for name in names:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(os.path.join(run_dir, name))
                    held.append(s)
                self.check([
                    ("peer", ["--help"], 0, "out", "usage: k37_peer"),
                    ("peer", ["help"], 0, "out", "usage: k37_peer"),
                    ("peer", ["bogus"], 2, "err", "unknown command bogus"),
                    ("peer", ["watch", "-1"], 2, "err", "not a number of seconds: -1"),
                    ("central", ["--help"], 0, "out", "usage: k37_central"),
                    ("central", ["bogus"], 2, "err", "unknown command bogus"),
                ], tmp)
                self.assertIsNone(device.poll(), "the device ended")
            finally:
                for s in held:
                    s.close()
                device.terminate()
                try:
                    device.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    device.kill()
                    device.wait()
                log.close()


if __name__ == "__main__":
    unittest.main()
