#!/usr/bin/python3
"""The key-store record tool on its own: the record layout against a record
the firmware is known to write, images it builds and parses back, damaged
and foreign images, and secrets it keeps off the screen."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, sys.argv.pop(1))
import k37_keystore as ks  # noqa: E402

KEY16 = bytes(range(16))
# What `crypto write 0 0 1 0 16 000102...0f` leaves at 0x0000.
GOLDEN = bytes.fromhex("564c4154ffff1000000000000000000001000000ffffffff9a371fea") + KEY16


def run_main(args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = ks.main(args)
    return rc, out.getvalue(), err.getvalue()


class KeystoreTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.image = os.path.join(self.dir.name, "image.bin")

    def tearDown(self):
        self.dir.cleanup()

    def build(self, *specs):
        ks.build(self.image, list(specs))
        with open(self.image, "rb") as f:
            return bytearray(f.read())

    def write(self, image):
        with open(self.image, "wb") as f:
            f.write(image)

    def test_record_layout_matches_the_firmware(self):
        self.assertEqual(ks.encode(0, 1, 0, KEY16), GOLDEN)

    def test_built_image_parses_back_record_by_record(self):
        image = self.build("main:0:1:0:" + KEY16.hex(), "main:10:2:0:" + "04" * 65, "user:8:3:1:" + "aa" * 32)
        self.assertEqual(len(image), ks.IMAGE_SIZE)
        self.assertEqual(bytes(image[:44]), GOLDEN)
        records = list(ks.parse(bytes(image)))
        self.assertEqual([(r[0], r[1], r[2], r[3], r[4], len(r[5]), r[6]) for r in records],
                         [("main", 0x0000, 0, 1, 0, 16, True), ("main", 0x002C, 10, 2, 0, 65, True),
                          ("user", 0x4000, 8, 3, 1, 32, True)])
        rc, out, _ = run_main(["parse", self.image])
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        self.assertEqual(lines[0], "main 0x0000 0 0x00000001 0x00000000 16 ok withheld")
        self.assertEqual(lines[1], "main 0x002c 10 0x00000002 0x00000000 65 ok " + "04" * 65)
        self.assertEqual(lines[2], "user 0x4000 8 0x00000003 0x00000001 32 ok " + "aa" * 32)

    def test_secrets_are_withheld_unless_wrapped(self):
        for rtype, flags, secret in [(0, 0, True), (6, 0, True), (7, 0, True), (8, 0, True), (17, 0, True),
                                     (8, 1, False), (9, 0, False), (11, 0, False), (13, 0, False)]:
            with self.subTest(rtype=rtype, flags=flags):
                self.build("main:%d:1:%d:%s" % (rtype, flags, "5a" * 32))
                rc, out, _ = run_main(["parse", self.image])
                self.assertEqual(rc, 0)
                self.assertEqual(out.split()[-1] == "withheld", secret, out)
                self.assertEqual("5a" * 32 in out, not secret, out)

    def test_damaged_and_foreign_images_end_non_zero(self):
        good = self.build("main:10:1:0:abcd", "user:13:1:0:" + "ab" * 10)
        cases = [
            ("a flipped data byte", 28, b"\xaa", 1, "bad"),
            ("a bad magic in the user partition", 0x4000, b"\x12\x34\x56\x78", 1, "not a key store at 0x4000"),
        ]
        for name, at, patch, rc_expected, text in cases:
            with self.subTest(name):
                image = bytearray(good)
                image[at:at + len(patch)] = patch
                self.write(image)
                rc, out, err = run_main(["parse", self.image])
                self.assertEqual(rc, rc_expected)
                self.assertIn(text, out + err)
        self.write(bytes(good[:100]))
        rc, _, err = run_main(["parse", self.image])
        self.assertEqual(rc, 1)
        self.assertIn("an image is 20480 bytes", err)

    def test_erased_image_has_no_records(self):
        # Said in one line: no output at all is no answer.
        self.write(b"\xff" * ks.IMAGE_SIZE)
        self.assertEqual(run_main(["parse", self.image]), (0, self.image + ": no records (an empty key store)\n", ""))

    def test_misuse_names_what_is_wrong_in_one_line(self):
        cases = [
            (["bogus"], "unknown command bogus"),
            ([], "no command"),
            (["parse"], "parse needs one IMAGE"),
            (["build", self.image, "main:1"], "main:1: a record is PARTITION:TYPE:ID:FLAGS:HEXDATA"),
            (["build", self.image, "main:0:1:0:aa", "disk:0:1:0:aa"], "disk:0:1:0:aa: PARTITION disk is not main or user"),
            (["build", self.image, "main:x:1:0:aa"], "main:x:1:0:aa: TYPE x is not a number"),
            (["build", self.image, "main:0:-1:0:aa"], "main:0:-1:0:aa: ID -1 is out of range"),
            (["build", self.image, "main:0:1:0x100000000:aa"], "main:0:1:0x100000000:aa: FLAGS 0x100000000 is out of range"),
            (["build", self.image, "main:0:1:0:abc"], "main:0:1:0:abc: HEXDATA is not hex bytes"),
            (["build", self.image, "main:0:1:0:" + "00" * 997], "main:0:1:0:" + "00" * 997 + ": a record holds at most 996 bytes"),
        ]
        for args, problem in cases:
            with self.subTest(args=" ".join(args)[:60]):
                rc, out, err = run_main(args)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(lines[0], "k37_keystore.py: " + problem, err)
                self.assertTrue(lines[1].startswith("usage: k37_keystore.py build OUT"), err)
                self.assertNotIn("Traceback", err)
                # Nothing is made of a bad build line.
                self.assertFalse(os.path.exists(self.image))

    def test_full_partition_is_refused(self):
        with self.assertRaisesRegex(ValueError, "^partition user is full$"):
            ks.build(self.image, ["user:13:%d:0:%s" % (i, "ab" * 996) for i in range(5)])


if __name__ == "__main__":
    unittest.main(verbosity=1)
