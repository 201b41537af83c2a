"""A small numpy interpreter for the ONNX operators of the DeepFilterNet3 networks.

It runs an original (non-streaming) network over a whole signal at once. The model converter
uses it to fold shape arithmetic, and the differential test uses its results as the reference
that the streaming engine must reproduce hop by hop.
"""

import numpy as np
from onnx import numpy_helper


def attributes(node):
    from onnx import helper

    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _conv(x, w, b, group, strides, pads, dilations):
    n, c, h, wd = x.shape
    o, cg, kh, kw = w.shape
    if dilations != [1, 1]:
        raise ValueError("dilated convolution is not supported")
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    oh = (x.shape[2] - kh) // strides[0] + 1
    ow = (x.shape[3] - kw) // strides[1] + 1
    og = o // group
    out = np.zeros((n, o, oh, ow), dtype=np.float64)
    for g in range(group):
        xg = x[:, g * cg:(g + 1) * cg].astype(np.float64)
        wg = w[g * og:(g + 1) * og].astype(np.float64)
        for i in range(kh):
            for j in range(kw):
                patch = xg[:, :, i:i + strides[0] * (oh - 1) + 1:strides[0],
                           j:j + strides[1] * (ow - 1) + 1:strides[1]]
                out[:, g * og:(g + 1) * og] += np.einsum("nchw,oc->nohw", patch, wg[:, :, i, j])
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out.astype(np.float32)


def _conv_transpose(x, w, b, group, strides, pads, output_padding):
    n, c, h, wd = x.shape
    cin, og, kh, kw = w.shape
    cg = cin // group
    full_h = (h - 1) * strides[0] + kh + output_padding[0]
    full_w = (wd - 1) * strides[1] + kw + output_padding[1]
    out = np.zeros((n, og * group, full_h, full_w), dtype=np.float64)
    for g in range(group):
        xg = x[:, g * cg:(g + 1) * cg].astype(np.float64)
        wg = w[g * cg:(g + 1) * cg].astype(np.float64)
        for i in range(kh):
            for j in range(kw):
                contrib = np.einsum("nchw,co->nohw", xg, wg[:, :, i, j])
                out[:, g * og:(g + 1) * og, i:i + strides[0] * (h - 1) + 1:strides[0],
                    j:j + strides[1] * (wd - 1) + 1:strides[1]] += contrib
    out = out[:, :, pads[0]:full_h - pads[2], pads[1]:full_w - pads[3]]
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out.astype(np.float32)


def _sigmoid(x):
    return (1.0 / (1.0 + np.exp(-x.astype(np.float64)))).astype(np.float32)


def _gru(x, w, r, b, h0, hidden, linear_before_reset):
    # x [seq, batch, in]; w [1, 3H, in]; r [1, 3H, H]; b [1, 6H]; gate order z, r, h.
    if not linear_before_reset:
        raise ValueError("only GRUs with linear_before_reset are supported")
    H = hidden
    w, r = w[0].astype(np.float64), r[0].astype(np.float64)
    wb = b[0, :3 * H].astype(np.float64) if b is not None else np.zeros(3 * H)
    rb = b[0, 3 * H:].astype(np.float64) if b is not None else np.zeros(3 * H)
    h = h0[0].astype(np.float64) if h0 is not None else np.zeros((x.shape[1], H))
    ys = []
    for t in range(x.shape[0]):
        gx = x[t].astype(np.float64) @ w.T + wb
        gh = h @ r.T + rb
        z = 1.0 / (1.0 + np.exp(-(gx[:, :H] + gh[:, :H])))
        rr = 1.0 / (1.0 + np.exp(-(gx[:, H:2 * H] + gh[:, H:2 * H])))
        n = np.tanh(gx[:, 2 * H:] + rr * gh[:, 2 * H:])
        h = (1.0 - z) * n + z * h
        ys.append(h.astype(np.float32))
    y = np.stack(ys)[:, None]  # [seq, num_directions, batch, H]
    return y, h.astype(np.float32)[None]


def run_node(node, inputs):
    """Evaluates one node; `inputs` holds numpy arrays (None for an omitted input)."""
    op = node.op_type
    a = attributes(node)
    x = inputs[0] if inputs else None
    if op == "Constant":
        return [numpy_helper.to_array(a["value"])]
    if op == "ConstantOfShape":
        value = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
        return [np.full(tuple(int(d) for d in x), value.reshape(-1)[0], dtype=value.dtype)]
    if op == "Shape":
        return [np.array(x.shape, dtype=np.int64)]
    if op == "Gather":
        return [np.take(x, inputs[1], axis=a.get("axis", 0))]
    if op == "Unsqueeze":
        out = x
        for ax in sorted(a["axes"]):
            out = np.expand_dims(out, ax)
        return [out]
    if op == "Squeeze":
        return [np.squeeze(x, axis=tuple(a["axes"]))]
    if op == "Concat":
        return [np.concatenate(inputs, axis=a["axis"])]
    if op == "Reshape":
        shape = [int(d) for d in inputs[1]]
        shape = [x.shape[i] if d == 0 else d for i, d in enumerate(shape)]
        return [x.reshape(shape)]
    if op == "Slice":
        starts, ends = inputs[1], inputs[2]
        axes = inputs[3] if len(inputs) > 3 and inputs[3] is not None else range(len(starts))
        steps = inputs[4] if len(inputs) > 4 and inputs[4] is not None else [1] * len(starts)
        index = [slice(None)] * x.ndim
        for s, e, ax, st in zip(starts, ends, axes, steps):
            dim = x.shape[int(ax)]
            s, e, st = int(s), int(e), int(st)
            s = max(-dim - 1, min(dim, s))
            e = max(-dim - 1, min(dim, e))
            index[int(ax)] = slice(s, e, st)
        return [x[tuple(index)]]
    if op == "Transpose":
        return [np.transpose(x, a["perm"])]
    if op == "Cast":
        kinds = {1: np.float32, 6: np.int32, 7: np.int64}
        return [x.astype(kinds[a["to"]])]
    if op == "Pad":
        pads = [int(p) for p in inputs[1]]
        value = float(inputs[2]) if len(inputs) > 2 and inputs[2] is not None else 0.0
        n = x.ndim
        width = [(pads[i], pads[i + n]) for i in range(n)]
        if a.get("mode", b"constant") not in (b"constant", "constant"):
            raise ValueError("only constant padding is supported")
        return [np.pad(x, width, constant_values=value)]
    if op == "Conv":
        return [_conv(x, inputs[1], inputs[2] if len(inputs) > 2 else None, a.get("group", 1),
                      a.get("strides", [1, 1]), a.get("pads", [0, 0, 0, 0]),
                      a.get("dilations", [1, 1]))]
    if op == "ConvTranspose":
        return [_conv_transpose(x, inputs[1], inputs[2] if len(inputs) > 2 else None,
                                a.get("group", 1), a.get("strides", [1, 1]),
                                a.get("pads", [0, 0, 0, 0]), a.get("output_padding", [0, 0]))]
    if op == "Relu":
        return [np.maximum(x, 0).astype(x.dtype)]
    if op == "Sigmoid":
        return [_sigmoid(x)]
    if op == "Tanh":
        return [np.tanh(x)]
    if op == "Add":
        return [(inputs[0] + inputs[1]).astype(np.result_type(inputs[0], inputs[1]))]
    if op == "Mul":
        return [(inputs[0] * inputs[1]).astype(np.result_type(inputs[0], inputs[1]))]
    if op == "MatMul":
        return [(inputs[0].astype(np.float64) @ inputs[1].astype(np.float64)).astype(np.float32)]
    if op == "Einsum":
        eq = a["equation"].decode() if isinstance(a["equation"], bytes) else a["equation"]
        return [np.einsum(eq, *[i.astype(np.float64) for i in inputs]).astype(np.float32)]
    if op == "GRU":
        b = inputs[3] if len(inputs) > 3 else None
        h0 = inputs[5] if len(inputs) > 5 else None
        return list(_gru(x, inputs[1], inputs[2], b, h0, a["hidden_size"],
                         a.get("linear_before_reset", 0)))
    raise ValueError(f"unsupported ONNX operator {op}")


def run_graph(graph, feeds):
    """Runs a whole graph; returns every value computed, by name."""
    values = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    values.update(feeds)
    values[""] = None
    for node in graph.node:
        outs = run_node(node, [values[i] for i in node.input])
        for name, v in zip(node.output, outs):
            values[name] = v
    return values
