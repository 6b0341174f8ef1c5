#!/usr/bin/env python3
"""scripts/pcm-compare on recordings made from a synthetic render: what Wine may lose passes,
what a faulty player would do fails."""
import array
import os
import random
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pcm-compare")
RATE = 1000  # frames per second for these cases: small files, the same arithmetic


def render(frames):
    rng = random.Random(7)
    return [(rng.randint(-30000, 30000), rng.randint(-30000, 30000)) for _ in range(frames)]


def write(path, frames):
    samples = array.array("h", [v for frame in frames for v in frame])
    if sys.byteorder != "little":
        samples.byteswap()
    with open(path, "wb") as f:
        f.write(samples.tobytes())


class PcmCompare(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.ref = render(10 * RATE)
        write(os.path.join(self.dir.name, "render.raw"), self.ref)

    def tearDown(self):
        self.dir.cleanup()

    def compare(self, recording):
        path = os.path.join(self.dir.name, "recording.raw")
        write(path, recording)
        result = subprocess.run([sys.executable, SCRIPT, path, os.path.join(self.dir.name, "render.raw"),
                                 "--rate", str(RATE), "--min-seconds", "3"], capture_output=True, text=True)
        return result.returncode, result.stdout

    def test_cases(self):
        ref = self.ref
        silence = [(0, 0)] * 200
        cases = [
            ("the render from a late start", True, silence + ref[500:5000]),
            # a few frames lost here and there, as Wine's stream does
            ("short losses between runs", True, silence + ref[500:1200] + ref[1201:2600] + ref[2610:4400]),
            ("a silent gap between runs", True, ref[500:2000] + silence + ref[2000:4500]),
            ("too little audio", False, silence + ref[500:2500]),
            ("a stretch skipped", False, ref[500:2500] + ref[3000:5000]),
            ("a stretch played twice", False, ref[500:3000] + ref[2500:5000]),
            ("one sample changed", False, ref[500:2000] + [(ref[2000][0] ^ 1, ref[2000][1])] + ref[2001:5000]),
            ("all silent", False, silence * 20),
        ]
        for name, passes, recording in cases:
            with self.subTest(name):
                status, out = self.compare(recording)
                self.assertEqual(status == 0, passes, out)


if __name__ == "__main__":
    unittest.main()
