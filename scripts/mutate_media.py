#!/usr/bin/env python3
"""Seeded mutation run of the media smart split (see scripts/mutate_media.sh).

Each case is a small ffmpeg-made source of one format, damaged by a seeded
mix of byte flips, byte runs, deletions, insertions, truncations and
chunk/packet header damage, then split and edited by the sanitizer build's
terminal program under a timeout. Every run gets one class:

  sanitizer    an AddressSanitizer/UBSan/LeakSanitizer report
  hang         killed at the timeout
  crash        ended by a signal
  undecodable  exit 0, and a segment ffmpeg decodes no frame from while the
               source has some, or decodes with errors while the source
               decodes cleanly
  short        exit 0, and the segments hold fewer frames than ffmpeg decodes
               from the mutated source (an edit: from its clip), or none;
               less what the same job loses on the undamaged source (an
               edit of a format cut at its GOPs)
  left_behind  a failure that leaves segments or hidden files in the folder
  short_warned short, but the job named the damage it left out in a warning
               (a dropped packet, a source shorter than its header says)
  damage_kept  exit 0, frames whole, a segment decodes with errors that the
               mutated source has too (damaged payload copied as it is), or
               to no frame from a source whose video decodes to none
  fine         everything else: a sound result, or a failure with a message
               and nothing left

Bad cases (all but fine and damage_kept) are kept under the results folder
with their input, command and output for replay.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LAVFI_VIDEO = "testsrc2=size=176x144:rate=25"
LAVFI_AUDIO = "sine=frequency=440:sample_rate=44100"


def av_inputs(video=LAVFI_VIDEO, seconds=4, audio=True):
    a = ["-f", "lavfi", "-i", video]
    if audio:
        a += ["-f", "lavfi", "-i", LAVFI_AUDIO]
    return a + ["-t", str(seconds)]


# name: (extension, ffmpeg arguments without the output, post-step)
FORMATS = {
    # The MPEG-1 split wants segments over 1024 KB: a source of a few MB.
    "mpeg1": (".mpg", av_inputs("testsrc2=size=320x240:rate=25", 16) +
              ["-vf", "noise=alls=20:allf=t", "-c:v", "mpeg1video", "-g", "12", "-bf", "2", "-b:v", "2M",
               "-minrate", "2M", "-maxrate", "2M", "-bufsize", "1M", "-c:a", "mp2", "-b:a", "128k", "-f", "mpeg"],
              None),
    "avi_mpeg4": (".avi", av_inputs() + ["-c:v", "mpeg4", "-vtag", "DX50", "-bf", "2", "-g", "12", "-q:v", "4",
                                          "-c:a", "libmp3lame", "-b:a", "64k", "-f", "avi"], None),
    "avi_mjpeg": (".avi", av_inputs(seconds=3) + ["-c:v", "mjpeg", "-q:v", "5", "-c:a", "pcm_s16le", "-f", "avi"],
                  None),
    "avi_h264": (".avi", av_inputs() + ["-c:v", "libx264", "-bf", "3", "-g", "12", "-crf", "26",
                                         "-c:a", "libmp3lame", "-b:a", "64k", "-f", "avi"], None),
    "dv_type2": (".avi", av_inputs("testsrc2=size=720x576:rate=25", 1.6) +
                 ["-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2",
                  "-f", "avi"], None),
    "dv_type1": (".avi", av_inputs("testsrc2=size=720x576:rate=25", 1.6) +
                 ["-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2",
                  "-f", "dv"], "type1"),
    # DVR-MS segments last two seconds at least.
    "dvrms": (".dvr-ms", av_inputs(seconds=10) + ["-c:v", "mpeg2video", "-b:v", "300k", "-g", "12", "-bf", "2",
                                         "-vtag", "DVR ", "-c:a", "mp2", "-b:a", "64k", "-f", "asf"], None),
}

FPS = 25  # every source above

CLASSES = ["fine", "damage_kept", "short_warned", "sanitizer", "hang", "crash", "undecodable", "short", "left_behind"]
KEPT = {"short_warned", "sanitizer", "hang", "crash", "undecodable", "short", "left_behind"}

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "UndefinedBehaviorSanitizer", "SUMMARY: AddressSanitizer")


def make_base(fmt, store, helper):
    ext, args, post = FORMATS[fmt]
    path = os.path.join(store, fmt + ext)
    if os.path.exists(path):
        return path
    out = path + (".dv" if post == "type1" else "")
    subprocess.run(["ffmpeg", "-y", "-v", "error"] + args + [out], check=True)
    if post == "type1":
        subprocess.run([helper, out, path], check=True)
        os.unlink(out)
    return path


def probe(path):
    """Frames ffmpeg decodes from the first video stream, and its error text."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", path],
                       capture_output=True, text=True, errors="replace", timeout=120)
    m = re.match(r"\s*(\d+)", r.stdout)
    return (int(m.group(1)) if m else 0), r.stderr.strip()


def frame_times(path):
    """The times of the video frames ffmpeg decodes from path, from its first."""
    r = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                        "frame=best_effort_timestamp_time", "-of", "csv=p=0", path],
                       capture_output=True, text=True, errors="replace", timeout=120)
    times = []
    for line in r.stdout.split():
        try:
            times.append(float(line.strip(",")))
        except ValueError:
            pass
    return [t - min(times) for t in times] if times else []


def decode_errors(path):
    """What ffmpeg says when it decodes every stream of path (empty: clean)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True, errors="replace", timeout=120)
    return r.stderr.strip() or ("" if r.returncode == 0 else "ffmpeg exit %d" % r.returncode)


# --- mutations -------------------------------------------------------------

RIFF_TAGS = [b"RIFF", b"LIST", b"avih", b"strh", b"strf", b"movi", b"idx1", b"00dc", b"01wb", b"00__", b"ix00",
             b"indx", b"odml", b"dmlh", b"JUNK"]


def header_spots(data, fmt):
    """Offsets of chunk, packet and start-code headers a mutation may aim at."""
    spots = []
    if fmt == "mpeg1":
        spots = [m.start() for m in re.finditer(b"\x00\x00\x01[\xb3\xb8\x00\xba\xbb\xc0\xe0\xb9]", data)]
    elif fmt == "dvrms":
        # The header's objects, the data object and its packets.
        file_props = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")
        if len(data) >= 30:
            header = struct.unpack_from("<Q", data, 16)[0]
            spots.append(0)
            at, size = 30, 0
            while at + 24 <= min(header, len(data)):
                spots.append(at)
                if data[at:at + 16] == file_props and at + 96 <= len(data):
                    size = struct.unpack_from("<I", data, at + 92)[0]
                n = struct.unpack_from("<Q", data, at + 16)[0]
                if n < 24:
                    break
                at += n
            at = header
            spots.append(at)
            at += 50
            while 0 < size and at < len(data) and len(spots) < 4000:
                spots.append(at)
                at += size
    else:
        for tag in RIFF_TAGS:
            spots += [m.start() for m in re.finditer(re.escape(tag), data)]
    return spots or [0]


def mutate(data, fmt, rng):
    data = bytearray(data)
    ops = []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3, 4])):
        if len(data) < 64:
            break
        kind = rng.choice(["flip", "flip", "run", "delete", "insert", "truncate", "header", "header", "header"])
        # A third of the damage lands in the first few KB, where the headers are.
        at = rng.randrange(min(len(data), 8192)) if rng.random() < 0.33 else rng.randrange(len(data))
        if kind == "flip":
            data[at] ^= 1 << rng.randrange(8)
            ops.append("flip@%d" % at)
        elif kind == "run":
            n = rng.choice([2, 4, 16, 64, 512])
            data[at:at + n] = bytes(rng.choice([0, 0xFF, rng.randrange(256)]) for _ in range(min(n, len(data) - at)))
            ops.append("run%d@%d" % (n, at))
        elif kind == "delete":
            n = rng.choice([1, 3, 16, 200, 4096])
            del data[at:at + n]
            ops.append("del%d@%d" % (n, at))
        elif kind == "insert":
            n = rng.choice([1, 3, 16, 200])
            data[at:at] = bytes(rng.randrange(256) for _ in range(n))
            ops.append("ins%d@%d" % (n, at))
        elif kind == "truncate":
            keep = max(16, int(len(data) * rng.uniform(0.05, 0.99)))
            del data[keep:]
            ops.append("trunc@%d" % keep)
        else:
            spot = rng.choice(header_spots(bytes(data), fmt))
            # A size or length field right after a tag, or the tag itself.
            field = spot + rng.choice([0, 4, 4, 8, 12, 16, 24, 32, 40, 56, 92])
            if field + 4 > len(data):
                continue
            value = rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, rng.randrange(1 << 32),
                                struct.unpack_from("<I", data, field)[0] + rng.choice([-1, 1, 16, -16, 4096])])
            struct.pack_into("<I", data, field, value & 0xFFFFFFFF)
            ops.append("hdr@%d=%#x" % (field, value & 0xFFFFFFFF))
    return bytes(data), ops


# --- one case --------------------------------------------------------------


def run_job(cli, args, cwd, env, timeout):
    try:
        r = subprocess.run([cli] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, errors="replace", timeout=timeout)
        return r.returncode, r.stdout, r.stderr, False
    except subprocess.TimeoutExpired as e:
        def text(b):
            return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
        return None, text(e.stdout), text(e.stderr), True


def classify(code, err, timed_out, outputs, expected, base, src_frames, src_errors, work):
    allowance, base_errors = base
    if any(m in err for m in SANITIZER_MARKS):
        return "sanitizer", ""
    if timed_out:
        return "hang", ""
    if code < 0 or code >= 128:
        return "crash", "signal %d" % (-code if code < 0 else code - 128)
    if code != 0:
        return ("left_behind", " ".join(outputs)) if outputs else ("fine", "")
    hidden = [o for o in outputs if o.startswith(".")]
    if hidden:
        return "left_behind", " ".join(hidden)
    frames, kept = 0, False
    for name in outputs:
        n, _ = probe(os.path.join(work, name))
        errs = decode_errors(os.path.join(work, name))
        if n == 0 and src_frames > 0:
            return "undecodable", "%s: no frame decodes (%s)" % (name, errs[:300])
        if n == 0:  # the source's own video decodes to nothing either
            kept = True
            continue
        # A format whose undamaged segments decode with complaints (MPEG-1:
        # the picture torn at a cut) is judged by its frames alone.
        if errs and not base_errors:
            if not src_errors:
                return "undecodable", "%s: %s" % (name, errs[:300])
            kept = True
        frames += n
    if frames < expected - allowance:
        # Dropped damage the job named in a warning is said, not silent.
        cls = "short_warned" if "tessaline-cli: warning:" in err else "short"
        return cls, "%d frames in %d segments, the source decodes to %d" % (frames, len(outputs), expected)
    return ("damage_kept" if kept else "fine"), ""


def run_case(opts, fmt, index, base, base_frames, results, cli, env_base, losses=None):
    """Runs case index of fmt (index -1: the undamaged source); with losses
    None, returns the frames each job loses on it."""
    ext = FORMATS[fmt][0]
    rng = random.Random("%d/%s/%d" % (opts.seed, fmt, index))
    data, ops = mutate(open(base, "rb").read(), fmt, rng) if index >= 0 else (open(base, "rb").read(), [])
    outcome = []
    with tempfile.TemporaryDirectory(prefix="mutate-") as work:
        src_name = "src" + ext
        src = os.path.join(work, src_name)
        with open(src, "wb") as f:
            f.write(data)
        env = dict(env_base, XDG_CONFIG_HOME=os.path.join(work, ".home"), XDG_STATE_HOME=os.path.join(work, ".home"))
        os.mkdir(os.path.join(work, ".home"))
        src_frames, _ = probe(src)
        times = frame_times(src)
        src_errors = decode_errors(src)
        # Three segments of the undamaged source; MPEG-1 has no edit.
        size_kb = max(1025 if fmt == "mpeg1" else 8, os.path.getsize(base) // 1024 // 3)
        first, last = base_frames // 4, base_frames * 3 // 4
        jobs = [("split", [src, "--mode=vid", "--size=%d" % size_kb, "-y", "-q"], src_frames),
                ("edit", [src, "--mode=vid", "--editframe=%d,%d" % (first, last), "-y", "-q"],
                 # The frames whose times fall in the clip (the frames a damaged
                 # stream lost take their numbers with them).
                 sum(1 for t in times if first / FPS - 0.001 <= t < last / FPS - 0.001))][:1 if fmt == "mpeg1" else 2]
        for job, args, expected in jobs:
            code, out, err, timed_out = run_job(cli, args, work, env, opts.timeout)
            outputs = sorted(n for n in os.listdir(work) if n not in (src_name, ".home"))
            if losses is None:
                got = sum(probe(os.path.join(work, n))[0] for n in outputs) if code == 0 else 0
                errs = any(decode_errors(os.path.join(work, n)) for n in outputs)
                outcome.append((job, code, expected - got, errs, err.strip()))
                for name in outputs:
                    os.unlink(os.path.join(work, name))
                continue
            cls, why = classify(code, err, timed_out, outputs, expected, losses.get(job, (0, False)), src_frames, src_errors,
                                work)
            outcome.append((job, cls))
            if cls in KEPT:
                keep = os.path.join(results, fmt, "%04d-%s-%s" % (index, job, cls))
                os.makedirs(keep, exist_ok=True)
                shutil.copyfile(src, os.path.join(keep, src_name))
                with open(os.path.join(keep, "case.txt"), "w") as f:
                    f.write("format: %s\ncase: %d (seed %d)\nmutations: %s\n" % (fmt, index, opts.seed, " ".join(ops)))
                    f.write("class: %s %s\n" % (cls, why))
                    f.write("source frames (ffprobe): %d\nexit: %s\n" % (src_frames, "timeout" if timed_out else code))
                    f.write("outputs: %s\n" % " ".join(outputs))
                    f.write("replay: cd %s && %s %s %s\n" % (
                        keep, " ".join("%s=%s" % (k, env_base[k]) for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")),
                        cli, " ".join("'%s'" % a.replace(src, src_name) for a in args)))
                    f.write("--- stderr ---\n%s\n--- stdout ---\n%s\n" % (err[-20000:], out[-4000:]))
            for name in outputs:
                path = os.path.join(work, name)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.unlink(path)
    return fmt, outcome


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--cases", type=int, default=300, help="cases per format")
    p.add_argument("--formats", default=",".join(FORMATS), help="comma-separated: " + ",".join(FORMATS))
    p.add_argument("--jobs", "-j", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--timeout", type=float, default=60, help="seconds for one job")
    p.add_argument("--cli", default=os.path.join(ROOT, "build-asan", "tessaline-cli"))
    p.add_argument("--helper", default=os.path.join(ROOT, "build", "tests", "make_type1_dv"))
    p.add_argument("--results", default=os.path.join(ROOT, "mutate-results"))
    opts = p.parse_args()
    formats = [f for f in opts.formats.split(",") if f]
    for f in formats:
        if f not in FORMATS:
            p.error("unknown format %s" % f)
    if not os.access(opts.cli, os.X_OK):
        p.error("no program at %s (build build-asan first)" % opts.cli)

    store = os.path.join(opts.results, "sources")
    os.makedirs(store, exist_ok=True)
    bases = {f: make_base(f, store, opts.helper) for f in formats}
    base_frames = {f: probe(bases[f])[0] for f in formats}
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:strict_string_checks=1")
    env.setdefault("LSAN_OPTIONS", "suppressions=%s/scripts/lsan.supp:print_suppressions=0" % ROOT)
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    # What each job loses on the undamaged source is no fault of the damage.
    losses = {}
    for f in formats:
        _, base_runs = run_case(opts, f, -1, bases[f], base_frames[f], opts.results, opts.cli, env)
        losses[f] = {}
        for job, code, lost, errs, err in base_runs:
            print("%s undamaged %s: exit %d, %d frames short of ffmpeg's%s%s" % (
                f, job, code, lost, ", segments decode with complaints" if errs else "", (": " + err) if err else ""))
            if code != 0:
                sys.exit("the undamaged %s source fails its %s: no case of it would say anything" % (f, job))
            losses[f][job] = (max(0, lost), errs)

    counts = {f: {c: 0 for c in CLASSES} for f in formats}
    lock = threading.Lock()
    done = [0]
    total = len(formats) * opts.cases
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        futures = [pool.submit(run_case, opts, f, i, bases[f], base_frames[f], opts.results, opts.cli, env, losses[f])
                   for i in range(opts.cases) for f in formats]
        for fut in concurrent.futures.as_completed(futures):
            fmt, outcome = fut.result()
            with lock:
                for _, cls in outcome:
                    counts[fmt][cls] += 1
                done[0] += 1
                if done[0] % 50 == 0 or done[0] == total:
                    print("%d/%d cases" % (done[0], total), file=sys.stderr, flush=True)

    print("seed %d, %d cases per format, a split and an edit each, timeout %gs" % (opts.seed, opts.cases,
                                                                                  opts.timeout))
    print("%-10s" % "format" + "".join("%13s" % c for c in CLASSES))
    for f in formats:
        print("%-10s" % f + "".join("%13d" % counts[f][c] for c in CLASSES))
    bad = sum(counts[f][c] for f in formats for c in KEPT)
    print("bad runs kept under %s: %d" % (opts.results, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
