"""Snapshot write/load speed against orjson on the same documents.

Runs the C++ benchmark binary (which writes docs.json of N documents with a
128-dim vector and four scalar fields, checkpoints again after 100
single-document writes, copies the written docs.json whole inside the kernel
and syncs the copy -- the least a checkpoint that writes one new documents
file can cost -- copies the documents in memory as a schema change that
changes them does to be undoable, then loads it back) and times orjson parsing that very
file and serialising the parsed documents pretty (OPT_INDENT_2). Prints ratios
ours / orjson (below 1 means faster), and the incremental checkpoint against
the full rewrite.

usage: python bench/snapshot.py [BUILD_DIR] [N_DOCS]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import orjson


def best_of(fn, repeat=3):
    """Best wall time and best CPU time of the process, in seconds."""
    wall = cpu = float("inf")
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall = min(wall, time.perf_counter() - w0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    binary = os.path.join(build, "bench", "tesk_bench_snapshot")
    with tempfile.TemporaryDirectory(prefix="tesk-bench-") as d:
        out = subprocess.run([binary, d, str(n), "128", "3"], check=True,
                             capture_output=True, text=True).stdout
        ours = json.loads(out)
        path = os.path.join(d, "docs.json")
        print(f"documents: {ours['docs']} x {ours['dim']}-dim vector + 4 scalar fields; "
              f"docs.json {ours['bytes'] / 1e6:.1f} MB", flush=True)
        (iw, ic), (fw, fc) = ours["incremental"], ours["write_snapshot"]
        cw = ours["whole_copy"][0]
        print(f"checkpoint after 100 single-doc writes / full rewrite: wall {iw / fw:.3f} "
              f"cpu {ic / fc:.3f}   wall s {iw:.3f} / {fw:.3f}; load_docs wall s "
              f"{ours['load_docs'][0]:.3f}", flush=True)
        # Without reflinks (ext4) the in-kernel copy moves every byte, so no
        # checkpoint that writes a new documents file gets far below this ratio.
        print(f"in-kernel copy of docs.json + fsync / full rewrite: wall {cw / fw:.3f} "
              f"(what a checkpoint that writes a new documents file pays here); checkpoint / copy: "
              f"wall {iw / cw:.3f}", flush=True)
        if ours["bytes"] >= 2 << 30:
            print("orjson cannot parse 2 GiB or more in one call: the peer comparison needs fewer "
                  "documents")
            return

        def read_and_parse():
            with open(path, "rb") as f:
                return orjson.loads(f.read())

        docs = read_and_parse()
        assert len(docs) == ours["docs"]
        parse_s = best_of(read_and_parse)
        dumps_s = best_of(lambda: orjson.dumps(docs, option=orjson.OPT_INDENT_2))

        def dump_write_sync():
            data = orjson.dumps(docs, option=orjson.OPT_INDENT_2)
            with open(os.path.join(d, "orjson.json"), "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())

        dump_write_s = best_of(dump_write_sync)
        orjson_bytes = len(orjson.dumps(docs, option=orjson.OPT_INDENT_2))

    print(f"orjson output {orjson_bytes / 1e6:.1f} MB")
    rows = [
        ("serialise (ours streamed via 1 MB buffer / orjson.dumps)", ours["serialize"], dumps_s),
        ("write file + fsync (snapshot write / dumps+write+fsync)",
         ours["write_snapshot"], dump_write_s),
        ("read + parse (load_docs / read+orjson.loads)", ours["load_docs"], parse_s),
    ]
    rows.append(("checkpoint after 100 single-doc writes / full rewrite",
                 ours["incremental"], ours["write_snapshot"]))
    rows.append(("checkpoint after 100 single-doc writes / whole-file copy",
                 ours["incremental"], ours["whole_copy"]))
    # A schema change that changes documents copies them first so that a
    # failed checkpoint can put them back; the alternative is reloading the
    # directory.
    rows.append(("undo copy of the documents / full rewrite",
                 ours["undo_copy"], ours["write_snapshot"]))
    rows.append(("undo copy of the documents / load_docs",
                 ours["undo_copy"], ours["load_docs"]))
    print(f"{'':58s} {'wall ratio':>10s} {'cpu ratio':>10s}   wall s ours / peer")
    for label, (aw, ac), (bw, bc) in rows:
        print(f"{label:58s} {aw / bw:10.2f} {ac / bc:10.2f}   {aw:.3f} / {bw:.3f}")


if __name__ == "__main__":
    main()
