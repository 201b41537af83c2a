#!/usr/bin/env python3
"""Converts the three DeepFilterNet3 ONNX networks into the project's streaming model archive.

The ONNX networks process a whole signal at once. The archive holds one streaming graph per
network, each run one hop (one time step) at a time by the project's own engine:

  * shape arithmetic (Shape/Gather/Concat/Slice/... on static shapes) is folded away;
  * a convolution whose input is padded causally in time by k-1 frames becomes a streaming
    window that keeps the last k-1 input frames, followed by a convolution without time padding;
  * a GRU becomes a single step that keeps its hidden state between runs;
  * MatMul + Add with constant operands becomes `linear`, Einsum 'btgi,gih->btgh' becomes a
    grouped linear layer, and layout operators on unit axes become reshapes;
  * the ERB decoder's mask is summed over channels and scaled by 1/n_ch (`reduce_mask_div_ch`);
  * outputs the runner does not read are pruned.

Archive layout (gzip-compressed tar): enc.opl, erb_dec.opl, df_dec.opl, config.ini. Each .opl
member is an uncompressed tar with `graph.nnef` (NNEF 1.0 text) and one NNEF tensor file per
weight. config.ini is the model's own plus an [opl] section.

  deepfilter_convert.py --models DIR --out ARCHIVE.tar.gz [--reference DIR --hops N]

With --reference the original ONNX networks are also run in numpy over a short signal of N
hops, and every network's inputs and outputs are written hop by hop for the differential test
of the streaming engine.
"""

import argparse
import gzip
import io
import os
import re
import struct
import sys
import tarfile

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_numpy  # noqa: E402

ENGINE_VERSION = "vesk-stream 1.0"
NETWORKS = ("enc", "erb_dec", "df_dec")
# Outputs the runner reads, by network; others are pruned.
KEEP_OUTPUTS = {
    "enc": ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"],
    "erb_dec": ["m"],
    "df_dec": ["coefs"],
}
# The inputs of each network in the order the runner passes them.
INPUT_ORDER = {
    "enc": ["feat_erb", "feat_spec"],
    "erb_dec": ["emb", "e3", "e2", "e1", "e0"],
    "df_dec": ["emb", "c0"],
}


class ConversionError(Exception):
    pass


def streaming_axis(name, rank):
    return 1 if (name in ("emb", "lsnr", "coefs") or rank != 4) else 2


def input_shapes(graph, hops):
    """Concrete input shapes with batch 1 and `hops` time steps."""
    shapes = {}
    for i in graph.input:
        dims = []
        for d in i.type.tensor_type.shape.dim:
            dims.append(hops if d.dim_param == "S" else (d.dim_value or 1))
        shapes[i.name] = dims
    return shapes


def nnef_tensor_bytes(array):
    """An NNEF tensor file: a 128-byte header, then the float32 data little-endian."""
    array = np.ascontiguousarray(array, dtype="<f4")
    if array.ndim > 8:
        raise ConversionError("tensor rank above 8")
    dims = list(array.shape) + [0] * (8 - array.ndim)
    header = bytes([0x4E, 0xEF, 1, 0])
    header += struct.pack("<II", array.nbytes, array.ndim)
    header += struct.pack("<8I", *dims)
    header += struct.pack("<II", 32, 0)  # bits per item, item type 0 = IEEE float
    header += bytes(128 - len(header))
    return header + array.tobytes()


class Emitter:
    """Builds one streaming graph: declarations, operations, weights."""

    def __init__(self, name):
        self.name = name
        self.lines = []
        self.weights = {}  # label -> array
        self.ids = {}
        self.counter = 0

    def ident(self, onnx_name, keep=False):
        if onnx_name in self.ids:
            return self.ids[onnx_name]
        if keep and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", onnx_name):
            ident = onnx_name
        else:
            ident = f"t{self.counter}"
            self.counter += 1
        self.ids[onnx_name] = ident
        return ident

    def fresh(self):
        ident = f"t{self.counter}"
        self.counter += 1
        return ident

    def variable(self, array, hint):
        label = re.sub(r"[^A-Za-z0-9_]", "_", hint).strip("_") or "w"
        base, n = label, 1
        while label in self.weights:
            label = f"{base}_{n}"
            n += 1
        array = np.asarray(array, dtype=np.float32)
        self.weights[label] = array
        ident = f"v_{label}"
        shape = ", ".join(str(d) for d in array.shape)
        self.lines.append(f"    {ident} = variable<scalar>(shape = [{shape}], label = '{label}');")
        return ident

    def op(self, out, text):
        self.lines.append(f"    {out} = {text};")


def fmt_list(values):
    return "[" + ", ".join(str(int(v)) for v in values) + "]"


def fmt_float(v):
    return repr(float(np.float32(v)))


def convert_network(name, model, n_ch):
    graph = model.graph
    shapes_in = input_shapes(graph, 1)
    feeds = {k: np.zeros(v, dtype=np.float32) for k, v in shapes_in.items()}
    values = onnx_numpy.run_graph(graph, feeds)

    # Constant folding: a value is constant when it comes from an initializer or a Constant, is
    # the Shape of anything (shapes are static), or is computed from constants only.
    const = {i.name for i in graph.initializer} | {""}
    for node in graph.node:
        if node.op_type in ("Constant", "Shape") or all(i in const for i in node.input):
            const.update(node.output)

    # Keep only the nodes the kept outputs depend on.
    needed = set(KEEP_OUTPUTS[name])
    live = []
    for node in reversed(graph.node):
        if any(o in needed for o in node.output) and not all(o in const for o in node.output):
            live.append(node)
            needed.update(i for i in node.input if i not in const)
    live.reverse()

    consumers = {}
    for node in live:
        for i in node.input:
            consumers.setdefault(i, []).append(node)

    em = Emitter(name)
    inputs = INPUT_ORDER[name]
    for i in inputs:
        em.ident(i, keep=True)
    outputs = []
    for o in KEEP_OUTPUTS[name]:
        outputs.append("reduce_mask_div_ch" if (name == "erb_dec" and o == "m") else o)

    em.lines.append("version 1.0;")
    em.lines.append("extension vesk_streaming;")
    em.lines.append("")
    em.lines.append("# Streaming axes (S = 1 per run): axis 2 of 4-D tensors, axis 1 of emb, lsnr and coefs.")
    em.lines.append(f"graph {name}( {', '.join(inputs)} ) -> ( {', '.join(outputs)} )")
    em.lines.append("{")
    for i in inputs:
        em.op(i, f"external<scalar>(shape = {fmt_list(shapes_in[i])})")

    def operand(onnx_name, hint=None):
        if onnx_name in const:
            v = values[onnx_name]
            if v.size == 1:
                return fmt_float(v.reshape(-1)[0])
            return em.variable(v, hint or onnx_name)
        return em.ident(onnx_name)

    fused = set()
    for node in live:
        if id(node) in fused:
            continue
        op = node.op_type
        a = onnx_numpy.attributes(node)
        out_name = node.output[0]
        out = em.ident(out_name, keep=out_name in KEEP_OUTPUTS[name] and out_name != "m")
        out_shape = list(values[out_name].shape)
        if op == "Pad":
            users = consumers.get(out_name, [])
            if len(users) != 1 or users[0].op_type != "Conv":
                raise ConversionError(f"{name}: padding that does not feed one convolution")
            continue  # handled by the convolution
        if op in ("Conv", "ConvTranspose"):
            x_name = node.input[0]
            pads = list(a.get("pads", [0, 0, 0, 0]))
            kernel = list(values[node.input[1]].shape[2:])
            past = 0
            producer = next((n for n in live if x_name in n.output), None)
            if producer is not None and producer.op_type == "Pad":
                p = [int(v) for v in values[producer.input[1]]]
                rank = len(p) // 2
                begin, end = p[:rank], p[rank:]
                if any(begin[i] or end[i] for i in (0, 1)) or end[2] != 0:
                    raise ConversionError(f"{name}: padding that is not causal in time")
                pad_value = values[producer.input[2]] if len(producer.input) > 2 else 0.0
                if float(np.asarray(pad_value).reshape(-1)[0]) != 0.0:
                    raise ConversionError(f"{name}: padding with a value other than zero")
                past = begin[2]
                pads[1] += begin[3]
                pads[3] += end[3]
                x_name = producer.input[0]
            if pads[0] != 0 or pads[2] != 0:
                raise ConversionError(f"{name}: convolution padded in time by its own attribute")
            if kernel[0] != past + 1:
                raise ConversionError(
                    f"{name}: time kernel {kernel[0]} with {past} frames of causal padding")
            strides = list(a.get("strides", [1, 1]))
            if strides[0] != 1 or list(a.get("dilations", [1, 1])) != [1, 1]:
                raise ConversionError(f"{name}: strided or dilated in time")
            x = operand(x_name)
            if past:
                window = em.fresh()
                em.op(window, f"vesk_stream_window({x}, axis = 2, past = {past})")
                x = window
            w = operand(node.input[1], f"{node.name}_weight")
            has_bias = len(node.input) > 2 and node.input[2] != ""
            b = operand(node.input[2], f"{node.name}_bias") if has_bias else "0.0"
            attrs = (f"groups = {a.get('group', 1)}, stride = {fmt_list(strides)}, "
                     f"padding = [(0, 0), ({pads[1]}, {pads[3]})]")
            if op == "Conv":
                em.op(out, f"conv({x}, {w}, {b}, {attrs})")
            else:
                if kernel[0] != 1:
                    raise ConversionError(f"{name}: transposed convolution across time")
                op_pad = list(a.get("output_padding", [0, 0]))
                em.op(out, f"deconv({x}, {w}, {b}, {attrs}, output_padding = {fmt_list(op_pad)})")
        elif op in ("Relu", "Sigmoid", "Tanh"):
            em.op(out, f"{op.lower()}({operand(node.input[0])})")
        elif op in ("Add", "Mul"):
            lhs, rhs = node.input[0], node.input[1]
            if lhs in const and rhs not in const:
                lhs, rhs = rhs, lhs
            em.op(out, f"{op.lower()}({operand(lhs)}, {operand(rhs, node.name + '_b')})")
        elif op == "MatMul":
            if node.input[1] not in const:
                raise ConversionError(f"{name}: MatMul with a variable right operand")
            weight = values[node.input[1]]  # [K, N]
            users = consumers.get(out_name, [])
            bias = None
            if len(users) == 1 and users[0].op_type == "Add":
                other = [i for i in users[0].input if i != out_name]
                if len(other) == 1 and other[0] in const:
                    bias = values[other[0]].reshape(1, -1)
                    fused.add(id(users[0]))
                    out_name = users[0].output[0]
                    out = em.ident(out_name, keep=out_name in KEEP_OUTPUTS[name])
            if bias is None:
                bias = np.zeros((1, weight.shape[1]), dtype=np.float32)
            if bias.shape[1] != weight.shape[1]:
                bias = np.broadcast_to(bias, (1, weight.shape[1]))
            w = em.variable(weight.T, f"{node.name}_weight")
            b = em.variable(bias, f"{node.name}_bias")
            em.op(out, f"linear({operand(node.input[0])}, {w}, {b})")
        elif op == "Einsum":
            eq = a["equation"].decode() if isinstance(a["equation"], bytes) else a["equation"]
            if eq.replace(" ", "") != "btgi,gih->btgh" or node.input[1] not in const:
                raise ConversionError(f"{name}: unsupported einsum {eq}")
            w = operand(node.input[1], f"{node.name}_weight")
            em.op(out, f"vesk_grouped_linear({operand(node.input[0])}, {w})")
        elif op in ("Reshape", "Squeeze", "Unsqueeze"):
            em.op(out, f"reshape({operand(node.input[0])}, shape = {fmt_list(out_shape)})")
        elif op == "Transpose":
            perm = list(a["perm"])
            in_shape = values[node.input[0]].shape
            moved = [p for p in perm if in_shape[p] != 1]
            if moved == sorted(moved):
                em.op(out, f"reshape({operand(node.input[0])}, shape = {fmt_list(out_shape)})")
            else:
                em.op(out, f"transpose({operand(node.input[0])}, axes = {fmt_list(perm)})")
        elif op == "GRU":
            if a.get("linear_before_reset", 0) != 1 or a.get("direction", b"forward") not in (
                    b"forward", "forward"):
                raise ConversionError(f"{name}: unsupported GRU variant")
            h0 = node.input[5] if len(node.input) > 5 else ""
            if h0 and (h0 not in const or np.any(values[h0])):
                raise ConversionError(f"{name}: GRU with a non-zero initial state")
            if len(node.output) > 1 and node.output[1] in consumers:
                raise ConversionError(f"{name}: GRU final state used")
            hidden = a["hidden_size"]
            w = values[node.input[1]][0]
            r = values[node.input[2]][0]
            bias = (values[node.input[3]][0] if len(node.input) > 3 and node.input[3]
                    else np.zeros(6 * hidden, np.float32))
            wv = em.variable(w, f"{node.name}_W")
            rv = em.variable(r, f"{node.name}_R")
            bw = em.variable(bias[:3 * hidden].reshape(1, -1), f"{node.name}_bW")
            br = em.variable(bias[3 * hidden:].reshape(1, -1), f"{node.name}_bR")
            em.op(out, f"vesk_gru({operand(node.input[0])}, {wv}, {rv}, {bw}, {br}, "
                       f"hidden = {hidden}, shape = {fmt_list(out_shape)})")
        else:
            raise ConversionError(f"{name}: unsupported operator {op}")

    if name == "erb_dec":
        m = em.ids["m"]
        total = em.fresh()
        em.op(total, f"sum_reduce({m}, axes = [0])")
        em.op("reduce_mask_div_ch", f"mul({total}, {fmt_float(1.0 / n_ch)})")
    em.lines.append("}")
    return "\n".join(em.lines) + "\n", em.weights


def tar_bytes(members, gz=False):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for path, data in members:
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mtime = 0
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    raw = buf.getvalue()
    if gz:
        return gzip.compress(raw, compresslevel=6, mtime=0)
    return raw


def config_with_opl(text, n_ch, reduce_mask):
    text = text.rstrip("\n") + "\n"
    return (text + "\n[opl]\n" + f"n_ch = {n_ch}\n" + f"reduce_mask = {reduce_mask}\n" +
            f"engine_version = {ENGINE_VERSION}\n")


def hop_slices(name, array, hops):
    """[hops, elements of one hop] from a whole-signal tensor."""
    axis = streaming_axis(name, array.ndim)
    moved = np.moveaxis(array, axis, 0)
    assert moved.shape[0] == hops
    return np.ascontiguousarray(moved.reshape(hops, -1), dtype="<f4")


def write_reference(models, out_dir, hops, n_ch):
    rng = np.random.default_rng(20261214)
    os.makedirs(out_dir, exist_ok=True)
    index = []

    def smooth(shape, scale):
        noise = rng.standard_normal(shape).astype(np.float32) * scale
        # Correlated along time (axis 2) so the recurrent layers see a signal, not white noise.
        for t in range(1, shape[2]):
            noise[:, :, t] = 0.7 * noise[:, :, t - 1] + 0.3 * noise[:, :, t] * 2.0
        return noise

    feeds = {
        "enc": {
            "feat_erb": smooth((1, 1, hops, 32), 0.6) - 0.2,
            "feat_spec": smooth((1, 2, hops, 96), 0.8),
        }
    }
    enc_values = onnx_numpy.run_graph(models["enc"].graph, feeds["enc"])
    feeds["erb_dec"] = {k: enc_values[k] for k in INPUT_ORDER["erb_dec"]}
    feeds["df_dec"] = {k: enc_values[k] for k in INPUT_ORDER["df_dec"]}
    for name in NETWORKS:
        values = enc_values if name == "enc" else onnx_numpy.run_graph(models[name].graph,
                                                                       feeds[name])
        tensors = [("in", k, feeds[name][k]) for k in INPUT_ORDER[name]]
        for o in KEEP_OUTPUTS[name]:
            v = values[o]
            if name == "erb_dec" and o == "m":
                v = v.sum(axis=0, keepdims=True) * np.float32(1.0 / n_ch)
                o = "reduce_mask_div_ch"
            tensors.append(("out", o, v))
        for kind, tname, v in tensors:
            data = hop_slices(tname, v, hops)
            fname = f"{name}.{kind}.{tname}.f32"
            with open(os.path.join(out_dir, fname), "wb") as f:
                f.write(data.tobytes())
            index.append(f"{name} {kind} {tname} {data.shape[1]} {fname}")
    with open(os.path.join(out_dir, "reference.txt"), "w") as f:
        f.write(f"hops {hops}\n")
        f.write("\n".join(index) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--models", required=True, help="folder with enc/erb_dec/df_dec.onnx, config.ini")
    ap.add_argument("--out", help="archive to write (.tar.gz)")
    ap.add_argument("--n-ch", type=int, default=1)
    ap.add_argument("--reduce-mask", type=int, default=2, help="0 NONE, 1 MAX, 2 MEAN")
    ap.add_argument("--reference", help="folder for the differential-test reference data")
    ap.add_argument("--hops", type=int, default=48)
    args = ap.parse_args()

    models = {}
    for name in NETWORKS:
        path = os.path.join(args.models, f"{name}.onnx")
        if not os.path.exists(path):
            sys.exit(f"deepfilter_convert: {path} is missing")
        models[name] = onnx.load(path)
    with open(os.path.join(args.models, "config.ini"), encoding="utf-8") as f:
        config = f.read()

    members = []
    try:
        for name in NETWORKS:
            text, weights = convert_network(name, models[name], args.n_ch)
            opl = [("graph.nnef", text.encode())]
            opl += [(f"{label}.dat", nnef_tensor_bytes(w)) for label, w in weights.items()]
            members.append((f"{name}.opl", tar_bytes(opl)))
    except ConversionError as e:
        sys.exit(f"deepfilter_convert: {e}")
    members.append(("config.ini", config_with_opl(config, args.n_ch, args.reduce_mask).encode()))
    if args.out:
        data = tar_bytes(members, gz=True)
        tmp = args.out + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, args.out)

    if args.reference:
        write_reference(models, args.reference, args.hops, args.n_ch)


if __name__ == "__main__":
    main()
