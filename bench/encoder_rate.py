#!/usr/bin/env python3
"""The bit rate the H.264 encoder really sends for a busy desktop at 15
frames/s, its mean QP and the PSNR a viewer sees, beside GStreamer's
openh264enc on the same pictures in the same run.

Rows per picture size and target:
  before       the encoder as created (30 frames/s, pictures 33 ms apart):
               what sessions sent until the frame rate was set
  after        told the capture loop's 15 frames/s, pictures stamped with
               their instants (what a session does now)
  set later    created at the other target and set to this one at 2 s
               while running; figures from 3 s on
  gst          gst-launch-1.0 ... openh264enc bitrate=<target> (its defaults:
               quality rate control, no frame skipping, an IDR every 90)
  gst skip     the same with enable-frame-skip=true, as our set-up skips

The pictures: tests/video/openh264/MovingDesktop.h (a page scrolling, a
window dragged, a video playing). "seen" is the mean luma PSNR of every
picture against what the decoder shows at that moment (a skipped picture
leaves the one before on the screen), "coded" the same of the coded
pictures alone; QP is the mean over the coded pictures' macroblocks. Needs bench/rate_bench built, and gst-launch-1.0
with rawvideoparse and openh264enc (Debian: gstreamer1.0-tools
gstreamer1.0-plugins-base gstreamer1.0-plugins-bad); without them only our
rows are printed.

  bench/encoder_rate.py [--build DIR] [--seconds N] [--quick]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FPS = 15
SIZES = [(1920, 1088), (960, 544)]
TARGETS = [1_500_000, 500_000]
PTS = re.compile(r"identity0:sink\) \(\d+ bytes, dts: [^,]*, pts: (\d+):(\d+):(\d+\.\d+)")


def figures(line):
    return dict(item.split("=", 1) for item in line.split())


def ours(tool, w, h, frames, target, mode, changed=None):
    args = [tool, "ours", str(w), str(h), str(frames), str(target), mode]
    if changed is not None:
        args.append(str(changed))
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return figures(out.strip())


def gst_available():
    if shutil.which("gst-launch-1.0") is None:
        return "gst-launch-1.0 is not installed"
    for element in ("fdsrc", "rawvideoparse", "openh264enc", "identity", "filesink"):
        r = subprocess.run(["gst-inspect-1.0", "--exists", element], capture_output=True)
        if r.returncode != 0:
            return f"GStreamer element {element} is missing"
    return None


def gst(tool, w, h, frames, target, extra, workdir):
    stream = os.path.join(workdir, "gst.h264")
    indices = os.path.join(workdir, "gst.indices")
    raw = subprocess.Popen([tool, "raw", str(w), str(h), str(frames)], stdout=subprocess.PIPE)
    pipeline = ["gst-launch-1.0", "-v", "fdsrc", "fd=0", "!", "rawvideoparse", f"width={w}", f"height={h}",
                "format=i420", f"framerate={FPS}/1", "!", "openh264enc", f"bitrate={target}", *extra, "!",
                "identity", "silent=false", "!", "filesink", f"location={stream}"]
    run = subprocess.run(pipeline, stdin=raw.stdout, capture_output=True, text=True)
    raw.stdout.close()
    raw.wait()
    if run.returncode != 0:
        raise RuntimeError(f"gst-launch-1.0 failed: {run.stderr.strip()}")
    with open(indices, "w") as f:
        for hours, minutes, seconds in PTS.findall(run.stdout):
            pts = int(hours) * 3600 + int(minutes) * 60 + float(seconds)
            f.write(f"{round(pts * FPS)}\n")
    out = subprocess.run([tool, "stream", str(w), str(h), str(frames), str(target), stream, indices],
                         check=True, capture_output=True, text=True).stdout
    return figures(out.strip())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build"), help="the build directory")
    parser.add_argument("--seconds", type=int, default=10, help="length of the sequence (default 10)")
    parser.add_argument("--quick", action="store_true", help="the quarter-size pictures only")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "rate_bench")
    if not os.access(tool, os.X_OK):
        sys.exit(f"{tool} is missing: build the rate_bench target")
    frames = args.seconds * FPS
    missing = gst_available()
    if missing:
        print(f"(no GStreamer reference: {missing})")

    print(f"{args.seconds} s at {FPS} frames/s; kbit/s sent, share of the target, mean QP, "
          "mean luma PSNR (dB) seen and of the coded pictures, pictures coded")
    header = (f"{'size':>9} {'target':>7} {'run':<10} {'kbit/s':>7} {'share':>6} {'QP':>5} {'seen':>6} "
              f"{'coded':>6} {'pictures':>8}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory(prefix="encoder_rate.") as workdir:
        for w, h in SIZES[1:] if args.quick else SIZES:
            for target in TARGETS:
                other = TARGETS[0] if target != TARGETS[0] else TARGETS[1]
                rows = [("before", ours(tool, w, h, frames, target, "before")),
                        ("after", ours(tool, w, h, frames, target, "after")),
                        ("set later", ours(tool, w, h, frames, other, "changed", target))]
                if not missing:
                    rows.append(("gst", gst(tool, w, h, frames, target, [], workdir)))
                    rows.append(("gst skip", gst(tool, w, h, frames, target, ["enable-frame-skip=true"], workdir)))
                for name, f in rows:
                    print(f"{w}x{h:<4} {target // 1000:>5}k {name:<10} {f['kbps']:>7} {float(f['ratio']):>6.2f} "
                          f"{f['qp']:>5} {f['psnr']:>6} {f['coded_psnr']:>6} {f['coded']:>8}")
                print()


if __name__ == "__main__":
    main()
