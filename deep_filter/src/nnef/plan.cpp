/*
 * Compiles a parsed model graph into a flat list of kernels over one float arena, then runs that
 * list. PlanBuilder walks the operations in graph order and checks each against the shapes of
 * tensors already defined. It gives every result an arena slot, copies the weights it needs into
 * the plan, and appends one kernel holding fixed offsets; stream-window and GRU state and scratch
 * buffers get slots of their own. Plan::run calls the kernels in that same order, so each reads
 * only slots written earlier in the pass. RunState owns one zeroed arena per stream, so state
 * carries over between run calls, and optimize rewrites a model by folding activations into the
 * operations that produce their inputs.
 */
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deep_filter/nnef/plan.hpp>
#include <map>
#include <numeric>
#include <optional>

#include "nnef/kernels.hpp"

namespace deep_filter::nnef {

namespace {

using Shape = std::vector<std::size_t>;
using kernels::activate;
using kernels::axpy;
using kernels::dot;

// Element count of a shape; an empty shape gives 1, so a scalar still occupies one float.
std::size_t product(const Shape& s) {
  return std::accumulate(s.begin(), s.end(), std::size_t{1}, std::multiplies<>());
}

// Formats a shape as [a, b, c] for error messages.
std::string shape_text(const Shape& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// A bias or a second operand: a tensor in the arena, a weight in the plan, or one number.
struct Operand {
  // None means absent (no bias), Literal keeps the number in `literal`, Weight points at a copy
  // held by the plan, and Arena names a slot offset that is resolved against the arena on each
  // run.
  enum class Kind { None, Arena, Weight, Literal };
  Kind kind = Kind::None;
  std::size_t offset = 0;
  const float* weight = nullptr;
  float literal = 0;
  // Element count; 1 for a literal, which is how Binary and the conv builder pick the single-value
  // path.
  std::size_t size = 0;

  // Arena operands are resolved per run; every other kind returns `weight`, which stays null
  // unless the kind is Weight, so callers check the kind before reading.
  const float* data(const float* arena) const {
    return kind == Kind::Arena ? arena + offset : weight;
  }
};

// Keeps a sliding window of the last past + 1 frames for each channel. Each channel's output is
// the saved past frames followed by the new frame, and afterwards the newest `past` frames are
// written back to the state slot. With past = 2 and width F, each channel's output holds 3F floats
// and its state keeps the latest 2F.
class StreamWindow final : public Kernel {
 public:
  StreamWindow(std::size_t in, std::size_t out, std::size_t state, std::size_t channels,
               std::size_t past, std::size_t width)
      : in_(in), out_(out), state_(state), channels_(channels), past_(past), width_(width) {}
  void run(float* a) const override {
    const std::size_t keep = past_ * width_;
    for (std::size_t c = 0; c < channels_; ++c) {
      float* out = a + out_ + c * (keep + width_);
      float* state = a + state_ + c * keep;
      // Oldest saved frames first; the incoming frame goes last.
      std::memcpy(out, state, keep * sizeof(float));
      std::memcpy(out + keep, a + in_ + c * width_, width_ * sizeof(float));
      // Shifts the window by one frame: the oldest frame is dropped and the latest `past` frames,
      // read back from the output just built, become the state for the next run.
      std::memcpy(state, out + width_, keep * sizeof(float));
    }
  }

 private:
  std::size_t in_, out_, state_, channels_, past_, width_;
};

// Convolution over [1, C, T, F] with a [O, C/groups, T, K] filter: one output frame.
class Conv final : public Kernel {
 public:
  // in and out are arena offsets; pad_end is not kept because it is already folded into out_width.
  struct Params {
    std::size_t in, out;
    std::size_t channels, frames, width;       // C, T, F of the input
    std::size_t out_channels, kernel, stride;  // O, K, stride along F
    std::size_t pad_begin, out_width, groups;
    const float* filter;  // [O][C/groups][T][K], or [C][O] for a pointwise filter
    Operand bias;
    Activation act;
    bool pointwise;       // 1x1, one frame, one group, no stride or padding
    std::size_t scratch;  // O floats, pointwise only
  };
  explicit Conv(Params p) : p_(p) {}
  void run(float* a) const override {
    const float* x = a + p_.in;
    float* y = a + p_.out;
    // A per-channel bias array is indexed by output channel; a literal or absent bias becomes one
    // fill value, which is 0 when absent.
    const float* bias =
        p_.bias.kind == Operand::Kind::Weight || p_.bias.kind == Operand::Kind::Arena
            ? p_.bias.data(a)
            : nullptr;
    const float bias_value = p_.bias.kind == Operand::Kind::Literal ? p_.bias.literal : 0.0f;
    // The filter was transposed to [C][O] at build time, so kernels::pointwise can scale
    // contiguous output rows; the activation then runs over each channel row, whose width equals F
    // here.
    if (p_.pointwise) {
      kernels::pointwise(p_.filter, bias, bias_value, x, y, p_.channels, p_.out_channels, p_.width,
                         a + p_.scratch);
      for (std::size_t o = 0; o < p_.out_channels; ++o)
        activate(p_.act, y + o * p_.out_width, p_.out_width);
      return;
    }
    // cg input channels and og output channels per group; output o belongs to group o / og and
    // reads only that group's input channels.
    const std::size_t cg = p_.channels / p_.groups;
    const std::size_t og = p_.out_channels / p_.groups;
    const auto pad = static_cast<std::ptrdiff_t>(p_.pad_begin);
    const auto s = static_cast<std::ptrdiff_t>(p_.stride);
    for (std::size_t o = 0; o < p_.out_channels; ++o) {
      float* yo = y + o * p_.out_width;
      // Each output row starts at the bias, and every filter tap is accumulated onto it.
      std::fill(yo, yo + p_.out_width, bias != nullptr ? bias[o] : bias_value);
      const std::size_t g = o / og;
      for (std::size_t cl = 0; cl < cg; ++cl) {
        const std::size_t c = g * cg + cl;
        for (std::size_t t = 0; t < p_.frames; ++t) {
          const float* xr = x + (c * p_.frames + t) * p_.width;
          const float* w = p_.filter + ((o * cg + cl) * p_.frames + t) * p_.kernel;
          for (std::size_t k = 0; k < p_.kernel; ++k) {
            // Outputs whose input index fo * stride + k - pad lies in [0, width).
            const auto kk = static_cast<std::ptrdiff_t>(k);
            // First output whose input index is past the left padding: ceil((pad - k) / stride)
            // when k < pad. Example: pad 1, stride 2, k 0 gives lo = 1, since output 0 would read
            // input -1.
            const std::ptrdiff_t lo = kk >= pad ? 0 : (pad - kk + s - 1) / s;
            // Last usable output is last / stride. Example: width 5, pad 1, k 0 gives last = 5 and
            // hi = min(out_width, 3), so outputs 1 and 2 read inputs 1 and 3.
            const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(p_.width) - 1 + pad - kk;
            // Signed arithmetic lets this detect a tap that falls in the right padding for every
            // output.
            if (last < 0) continue;
            const std::ptrdiff_t hi =
                std::min(static_cast<std::ptrdiff_t>(p_.out_width), last / s + 1);
            if (hi <= lo) continue;
            // Adds w[k] times every stride-th input, starting at input lo * stride + k - pad, to
            // the outputs from lo up to hi.
            kernels::axpy_strided(yo + lo, w[k], xr + lo * s + kk - pad, p_.stride,
                                  static_cast<std::size_t>(hi - lo));
          }
        }
      }
      activate(p_.act, yo, p_.out_width);
    }
  }

 private:
  Params p_;
};

// Transposed convolution along F of [1, C, 1, F] with a [C, O/groups, 1, K] filter.
class Deconv final : public Kernel {
 public:
  struct Params {
    std::size_t in, out;
    std::size_t channels, width, out_channels, kernel, stride, pad_begin, out_width, groups;
    const float* filter;
    Operand bias;
    Activation act;
  };
  explicit Deconv(Params p) : p_(p) {}
  void run(float* a) const override {
    const float* x = a + p_.in;
    float* y = a + p_.out;
    const std::size_t cg = p_.channels / p_.groups;
    const std::size_t og = p_.out_channels / p_.groups;
    // Null for Literal and None biases; it is only indexed below when the bias kind is Weight or
    // Arena.
    const float* bias = p_.bias.data(a);
    for (std::size_t o = 0; o < p_.out_channels; ++o) {
      float* yo = y + o * p_.out_width;
      const float b = p_.bias.kind == Operand::Kind::Literal ? p_.bias.literal
                      : p_.bias.kind == Operand::Kind::None  ? 0.0f
                                                             : bias[o];
      std::fill(yo, yo + p_.out_width, b);
      // Group of this output and its index within that group, which together select filter row
      // [c][ol].
      const std::size_t g = o / og, ol = o % og;
      for (std::size_t cl = 0; cl < cg; ++cl) {
        const std::size_t c = g * cg + cl;
        const float* xr = x + c * p_.width;
        // Filter is laid out [C][O/groups][1][K].
        const float* w = p_.filter + (c * og + ol) * p_.kernel;
        for (std::size_t k = 0; k < p_.kernel; ++k) {
          for (std::size_t fi = 0; fi < p_.width; ++fi) {
            // Each input position scatters to fo = fi * stride + k - pad_begin, and anything
            // outside [0, out_width) is dropped; this is how padding trims the output. Example:
            // stride 2, k 3, pad 1, fi 2 writes output 6.
            const std::ptrdiff_t fo = static_cast<std::ptrdiff_t>(fi * p_.stride + k) -
                                      static_cast<std::ptrdiff_t>(p_.pad_begin);
            if (fo < 0 || fo >= static_cast<std::ptrdiff_t>(p_.out_width)) continue;
            yo[fo] += w[k] * xr[fi];
          }
        }
      }
      activate(p_.act, yo, p_.out_width);
    }
  }

 private:
  Params p_;
};

class Unary final : public Kernel {
 public:
  Unary(std::size_t in, std::size_t out, std::size_t n, Activation act)
      : in_(in), out_(out), n_(n), act_(act) {}
  void run(float* a) const override {
    // Works in place when both offsets coincide; otherwise the input is copied first so activate
    // can work on the output slot.
    if (in_ != out_) std::memcpy(a + out_, a + in_, n_ * sizeof(float));
    activate(act_, a + out_, n_);
  }

 private:
  std::size_t in_, out_, n_;
  Activation act_;
};

class Binary final : public Kernel {
 public:
  Binary(bool add, std::size_t lhs, Operand rhs, std::size_t out, std::size_t n, Activation act)
      : add_(add), lhs_(lhs), rhs_(rhs), out_(out), n_(n), act_(act) {}
  void run(float* a) const override {
    const float* x = a + lhs_;
    float* y = a + out_;
    // Single-value path for a literal or a one-element tensor; the builder admits only size 1 or
    // exactly n, so the other branch reads n elements.
    if (rhs_.kind == Operand::Kind::Literal || rhs_.size == 1) {
      const float v = rhs_.kind == Operand::Kind::Literal ? rhs_.literal : rhs_.data(a)[0];
      if (add_)
        for (std::size_t i = 0; i < n_; ++i) y[i] = x[i] + v;
      else
        for (std::size_t i = 0; i < n_; ++i) y[i] = x[i] * v;
    } else {
      const float* r = rhs_.data(a);
      if (add_)
        for (std::size_t i = 0; i < n_; ++i) y[i] = x[i] + r[i];
      else
        for (std::size_t i = 0; i < n_; ++i) y[i] = x[i] * r[i];
    }
    activate(act_, y, n_);
  }

 private:
  bool add_;
  std::size_t lhs_;
  Operand rhs_;
  std::size_t out_, n_;
  Activation act_;
};

// y[m, n] = b[n] + sum_k x[m, k] W[n, k]
class Linear final : public Kernel {
 public:
  Linear(std::size_t in, std::size_t out, std::size_t rows, std::size_t k, std::size_t n,
         const float* w, const float* b, Activation act)
      : in_(in), out_(out), rows_(rows), k_(k), n_(n), w_(w), b_(b), act_(act) {}
  void run(float* a) const override {
    for (std::size_t m = 0; m < rows_; ++m) {
      const float* x = a + in_ + m * k_;
      float* y = a + out_ + m * n_;
      // W is [n][k] row-major, so each output is the bias plus a dot product with one contiguous
      // row of W.
      for (std::size_t j = 0; j < n_; ++j) y[j] = b_[j] + dot(w_ + j * k_, x, k_);
      activate(act_, y, n_);
    }
  }

 private:
  std::size_t in_, out_, rows_, k_, n_;
  const float* w_;
  const float* b_;
  Activation act_;
};

// y[m, g, h] = sum_i x[m, g, i] W[g, i, h]
class GroupedLinear final : public Kernel {
 public:
  GroupedLinear(std::size_t in, std::size_t out, std::size_t rows, std::size_t groups,
                std::size_t ins, std::size_t outs, const float* w, Activation act)
      : in_(in),
        out_(out),
        rows_(rows),
        groups_(groups),
        ins_(ins),
        outs_(outs),
        w_(w),
        act_(act) {}
  void run(float* a) const override {
    for (std::size_t m = 0; m < rows_; ++m) {
      for (std::size_t g = 0; g < groups_; ++g) {
        const float* x = a + in_ + (m * groups_ + g) * ins_;
        float* y = a + out_ + (m * groups_ + g) * outs_;
        std::fill(y, y + outs_, 0.0f);
        const float* w = w_ + g * ins_ * outs_;
        for (std::size_t i = 0; i < ins_; ++i)
          if (x[i] != 0.0f) axpy(y, x[i], w + i * outs_, outs_);
      }
    }
    // The activation runs once over the whole output, after every group's sum is complete.
    activate(act_, a + out_, rows_ * groups_ * outs_);
  }

 private:
  std::size_t in_, out_, rows_, groups_, ins_, outs_;
  const float* w_;
  Activation act_;
};

// One GRU step (gates z, r, h): z = σ(Wz x + bWz + Rz h + bRz), r likewise,
// n = tanh(Wn x + bWn + r ⊙ (Rn h + bRn)), h' = (1 - z) ⊙ n + z ⊙ h.
class Gru final : public Kernel {
 public:
  struct Params {
    std::size_t in, out, state, scratch;
    std::size_t inputs, hidden;
    const float* wt;  // [inputs][3H], transposed from the file's [3H][inputs]
    const float* rt;  // [H][3H]
    const float* bw;
    const float* br;
  };
  explicit Gru(Params p) : p_(p) {}
  void run(float* a) const override {
    const std::size_t H = p_.hidden, G = 3 * H;
    const float* x = a + p_.in;
    float* h = a + p_.state;
    // The scratch slot holds 2 * 3H floats: gx first, then gh.
    float* gx = a + p_.scratch;
    float* gh = gx + G;
    // Starting from the biases lets the axpy loops add W x and R h on top of them.
    std::memcpy(gx, p_.bw, G * sizeof(float));
    std::memcpy(gh, p_.br, G * sizeof(float));
    for (std::size_t i = 0; i < p_.inputs; ++i)
      if (x[i] != 0.0f) axpy(gx, x[i], p_.wt + i * G, G);
    // h is the persistent state slot, zeroed when the RunState is created, so the first step sees
    // h = 0.
    for (std::size_t i = 0; i < H; ++i)
      if (h[i] != 0.0f) axpy(gh, h[i], p_.rt + i * G, G);
    // gru_update overwrites h in place; the copy gives the output tensor its own slot, apart from
    // the state that the next step reads.
    kernels::gru_update(gx, gh, h, H);
    std::memcpy(a + p_.out, h, H * sizeof(float));
  }

 private:
  Params p_;
};

class Transpose final : public Kernel {
 public:
  // For each output dimension, records the input stride of the axis it came from; reading with
  // those strides while walking the outputs in row-major order yields the permuted copy. Example:
  // input [2,3,4] has strides [12,4,1], and perm [2,0,1] gives out_shape [4,2,3] with strides
  // [1,12,4].
  Transpose(std::size_t in, std::size_t out, Shape in_shape, std::vector<std::size_t> perm)
      : in_(in), out_(out), perm_(std::move(perm)) {
    const std::size_t r = in_shape.size();
    Shape in_strides(r, 1);
    for (std::size_t i = r; i-- > 1;) in_strides[i - 1] = in_strides[i] * in_shape[i];
    out_shape_.resize(r);
    strides_.resize(r);
    for (std::size_t i = 0; i < r; ++i) {
      out_shape_[i] = in_shape[perm_[i]];
      strides_[i] = in_strides[perm_[i]];
    }
    n_ = product(in_shape);
  }
  void run(float* a) const override {
    const std::size_t r = out_shape_.size();
    // Odometer over the output shape; the builder rejects ranks above 8, which this fixed array
    // depends on.
    std::size_t idx[8] = {};
    for (std::size_t o = 0; o < n_; ++o) {
      std::size_t src = 0;
      for (std::size_t d = 0; d < r; ++d) src += idx[d] * strides_[d];
      a[out_ + o] = a[in_ + src];
      // Steps the last axis and carries into earlier axes when one wraps.
      for (std::size_t d = r; d-- > 0;) {
        if (++idx[d] < out_shape_[d]) break;
        idx[d] = 0;
      }
    }
  }

 private:
  std::size_t in_, out_;
  std::vector<std::size_t> perm_;
  Shape out_shape_, strides_;
  std::size_t n_;
};

class SumReduce final : public Kernel {
 public:
  // Reduced axes get stride 0, so all of their positions land on the same output element; the
  // other axes get row-major strides of the reduced shape. Example: [2,3,4] reduced over axis 1
  // gives strides [4,0,1] and 8 outputs.
  SumReduce(std::size_t in, std::size_t out, Shape in_shape, std::vector<bool> reduced)
      : in_(in), out_(out), in_shape_(std::move(in_shape)), reduced_(std::move(reduced)) {
    out_strides_.assign(in_shape_.size(), 0);
    std::size_t stride = 1;
    for (std::size_t i = in_shape_.size(); i-- > 0;) {
      if (reduced_[i]) continue;
      out_strides_[i] = stride;
      stride *= in_shape_[i];
    }
    out_n_ = stride;
    n_ = product(in_shape_);
  }
  void run(float* a) const override {
    // The output is cleared on every run because the loop below accumulates into it.
    std::fill(a + out_, a + out_ + out_n_, 0.0f);
    std::size_t idx[8] = {};
    const std::size_t r = in_shape_.size();
    // Walks the input in memory order with an odometer over in_shape and adds each element at its
    // reduced position.
    for (std::size_t i = 0; i < n_; ++i) {
      std::size_t dst = 0;
      for (std::size_t d = 0; d < r; ++d) dst += idx[d] * out_strides_[d];
      a[out_ + dst] += a[in_ + i];
      for (std::size_t d = r; d-- > 0;) {
        if (++idx[d] < in_shape_[d]) break;
        idx[d] = 0;
      }
    }
  }

 private:
  std::size_t in_, out_;
  Shape in_shape_;
  std::vector<bool> reduced_;
  Shape out_strides_;
  std::size_t out_n_, n_;
};

// Parses a list attribute of non-negative whole numbers. A null value, a non-list, or any
// negative, fractional or non-numeric item gives nullopt; an empty list gives an empty vector.
std::optional<std::vector<std::size_t>> int_list(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::List) return std::nullopt;
  std::vector<std::size_t> out;
  for (const Value& i : v->items) {
    if (i.kind != Value::Kind::Number || i.number < 0 || i.number != std::floor(i.number))
      return std::nullopt;
    out.push_back(static_cast<std::size_t>(i.number));
  }
  return out;
}

// Same rules as int_list, applied to a single numeric attribute.
std::optional<std::size_t> int_attr(const Operation& op, std::string_view key) {
  const Value* v = op.attr(key);
  if (v == nullptr || v->kind != Value::Kind::Number || v->number < 0 ||
      v->number != std::floor(v->number))
    return std::nullopt;
  return static_cast<std::size_t>(v->number);
}

// Reads the activation attribute that optimize attaches; a missing attribute or any other text
// means no activation.
Activation activation_of(const Operation& op) {
  const Value* v = op.attr("activation");
  if (v == nullptr) return Activation::None;
  if (v->text == "relu") return Activation::Relu;
  if (v->text == "sigmoid") return Activation::Sigmoid;
  if (v->text == "tanh") return Activation::Tanh;
  return Activation::None;
}

}  // namespace

// tensors_ maps computed names to arena slots, weights_ maps variable names to the model's
// tensors, and arena_ is the next free float offset; together they grow as operations are added in
// order.
class PlanBuilder {
 public:
  explicit PlanBuilder(const Model& model) : model_(model), plan_(new Plan()) {}

  // Adds the operations in graph order, then requires every graph input to be an external tensor
  // and every output to have been produced. A failing operation's error is wrapped with the
  // network, result and operation name. On success the arena size is the sum of all allocations.
  [[nodiscard]] std::expected<std::shared_ptr<const Plan>, Error> build() {
    plan_->name_ = model_.graph.name;
    for (const Operation& op : model_.graph.operations) {
      if (auto r = add(op); !r)
        return std::unexpected(r.error().wrap(fmt::format("network '{}', operation '{}' ({})",
                                                          model_.graph.name, op.result, op.name)));
    }
    for (const std::string& name : model_.graph.inputs) {
      auto t = tensors_.find(name);
      if (t == tensors_.end() || !t->second.external)
        return std::unexpected(Error(fmt::format("input '{}' is not declared external", name)));
      plan_->inputs_.push_back(info(name));
    }
    for (const std::string& name : model_.graph.outputs) {
      if (!tensors_.contains(name))
        return std::unexpected(Error(fmt::format("output '{}' is never computed", name)));
      plan_->outputs_.push_back(info(name));
    }
    plan_->arena_size_ = arena_;
    return std::shared_ptr<const Plan>(std::move(plan_));
  }

 private:
  // Shape and arena offset of a named tensor; external marks the slots that callers fill through
  // RunState::input.
  struct Slot {
    Shape shape;
    std::size_t offset = 0;
    bool external = false;
  };

  TensorInfo info(const std::string& name) const {
    const Slot& s = tensors_.at(name);
    return TensorInfo{name, s.shape, s.offset, product(s.shape)};
  }

  std::size_t allocate(std::size_t n) {
    const std::size_t at = arena_;
    // Example: n = 10 reserves 16 floats and n = 16 reserves 16; n = 0 reserves nothing, so that
    // slot shares its offset with the next one.
    arena_ += (n + 15) / 16 * 16;  // 64-byte steps keep rows aligned for vector loads
    return at;
  }

  // Rejects a name already used for a tensor or a weight, then gives the new tensor a fresh slot;
  // the returned pointer refers to the map entry.
  [[nodiscard]] std::expected<Slot*, Error> define(const std::string& name, Shape shape) {
    if (tensors_.contains(name) || weights_.contains(name))
      return std::unexpected(Error(fmt::format("'{}' is defined twice", name)));
    Slot s{std::move(shape), 0, false};
    s.offset = allocate(product(s.shape));
    return &(tensors_[name] = std::move(s));
  }

  // Operations are added in order, so this lookup requires every argument to have been produced by
  // an earlier operation.
  [[nodiscard]] std::expected<const Slot*, Error> tensor(const Value& v) const {
    if (v.kind != Value::Kind::Identifier)
      return std::unexpected(Error("expected a tensor argument"));
    auto t = tensors_.find(v.text);
    if (t == tensors_.end())
      return std::unexpected(
          Error(fmt::format("tensor '{}' is used before it is computed", v.text)));
    return &t->second;
  }

  [[nodiscard]] std::expected<const Tensor*, Error> weight(const Value& v) const {
    if (v.kind != Value::Kind::Identifier) return std::unexpected(Error("expected a weight"));
    auto w = weights_.find(v.text);
    if (w == weights_.end())
      return std::unexpected(Error(fmt::format("'{}' is not a variable", v.text)));
    return w->second;
  }

  // A number becomes a literal; an identifier is tried first as a weight, whose data is copied
  // into the plan, and then as a computed tensor.
  [[nodiscard]] std::expected<Operand, Error> operand(const Value& v) {
    Operand o;
    if (v.kind == Value::Kind::Number) {
      o.kind = Operand::Kind::Literal;
      o.literal = static_cast<float>(v.number);
      o.size = 1;
      return o;
    }
    if (v.kind != Value::Kind::Identifier)
      return std::unexpected(Error("expected a tensor or a number"));
    if (auto w = weights_.find(v.text); w != weights_.end()) {
      o.kind = Operand::Kind::Weight;
      o.weight = keep(w->second->data);
      o.size = w->second->data.size();
      return o;
    }
    auto t = tensor(v);
    if (!t) return std::unexpected(t.error());
    o.kind = Operand::Kind::Arena;
    o.offset = (*t)->offset;
    o.size = product((*t)->shape);
    return o;
  }

  // Copies weights into the plan so it no longer needs the model.
  const float* keep(std::vector<float> data) {
    plan_->weights_.push_back(std::move(data));
    return plan_->weights_.back().data();
  }

  // Dispatches on the operation name. external and variable define names without kernels; every
  // other operation takes its first argument as the input tensor, defines its result slot and
  // appends kernels to the plan.
  [[nodiscard]] std::expected<void, Error> add(const Operation& op) {
    const std::string& n = op.name;
    if (n == "external") {
      auto shape = int_list(op.attr("shape"));
      if (!shape) return std::unexpected(Error("external without a shape"));
      auto s = define(op.result, *shape);
      if (!s) return std::unexpected(s.error());
      (*s)->external = true;
      return {};
    }
    if (n == "variable") {
      auto shape = int_list(op.attr("shape"));
      const Value* label = op.attr("label");
      if (!shape || label == nullptr) return std::unexpected(Error("variable without shape"));
      auto w = model_.weights.find(label->text);
      if (w == model_.weights.end())
        return std::unexpected(Error(fmt::format("no data for '{}'", label->text)));
      if (w->second.shape != *shape)
        return std::unexpected(Error(fmt::format("data of shape {} declared as {}",
                                                 shape_text(w->second.shape), shape_text(*shape))));
      // The weight stays a pointer into the model until an operation copies it with keep.
      weights_[op.result] = &w->second;
      return {};
    }
    if (op.args.empty()) return std::unexpected(Error("operation without arguments"));
    auto x = tensor(op.args[0]);
    if (!x) return std::unexpected(x.error());
    const Shape in_shape = (*x)->shape;
    const std::size_t in = (*x)->offset;
    const Activation act = activation_of(op);

    if (n == "reshape") {
      auto shape = int_list(op.attr("shape"));
      if (!shape || product(*shape) != product(in_shape))
        return std::unexpected(Error("reshape to a different element count"));
      if (tensors_.contains(op.result))
        return std::unexpected(Error(fmt::format("'{}' is defined twice", op.result)));
      // Reshape emits no kernel: the result reuses the input's slot with a new shape, so both
      // names read the same floats.
      tensors_[op.result] = Slot{*shape, in, false};  // same data, new shape
      return {};
    }
    if (n == "relu" || n == "sigmoid" || n == "tanh") {
      auto out = define(op.result, in_shape);
      if (!out) return std::unexpected(out.error());
      const Activation a = n == "relu"      ? Activation::Relu
                           : n == "sigmoid" ? Activation::Sigmoid
                                            : Activation::Tanh;
      plan_->kernels_.push_back(std::make_unique<Unary>(in, (*out)->offset, product(in_shape), a));
      return {};
    }
    if (n == "add" || n == "mul") {
      if (op.args.size() != 2) return std::unexpected(Error("expected two operands"));
      auto rhs = operand(op.args[1]);
      if (!rhs) return std::unexpected(rhs.error());
      // The right operand must be one value or match the input element for element.
      if (rhs->size != 1 && rhs->size != product(in_shape))
        return std::unexpected(Error("operands of different sizes"));
      // Arena operands must also match in shape; weights only need to match in size. The lookup
      // succeeds here because operand already resolved this name as a tensor.
      if (rhs->kind == Operand::Kind::Arena && rhs->size != 1) {
        auto r = tensor(op.args[1]);
        if ((*r)->shape != in_shape) return std::unexpected(Error("operands of different shapes"));
      }
      auto out = define(op.result, in_shape);
      if (!out) return std::unexpected(out.error());
      plan_->kernels_.push_back(
          std::make_unique<Binary>(n == "add", in, *rhs, (*out)->offset, product(in_shape), act));
      return {};
    }
    // Input is one frame [1, C, 1, F] and the output is [1, C, past + 1, F]; the extra state slot
    // keeps C * past * F floats across runs.
    if (n == "vesk_stream_window") {
      auto axis = int_attr(op, "axis");
      auto past = int_attr(op, "past");
      if (!axis || !past || *axis != 2 || in_shape.size() != 4 || in_shape[0] != 1 ||
          in_shape[2] != 1)
        return std::unexpected(Error("stream window needs [1, C, 1, F] along axis 2"));
      Shape shape = in_shape;
      shape[2] = *past + 1;
      auto out = define(op.result, shape);
      if (!out) return std::unexpected(out.error());
      const std::size_t state = allocate(in_shape[1] * *past * in_shape[3]);
      plan_->kernels_.push_back(std::make_unique<StreamWindow>(in, (*out)->offset, state,
                                                               in_shape[1], *past, in_shape[3]));
      return {};
    }
    if (n == "conv" || n == "deconv") return add_conv(op, in_shape, in, act);
    if (n == "linear") {
      if (op.args.size() != 3) return std::unexpected(Error("linear needs x, W, b"));
      auto w = weight(op.args[1]);
      auto b = weight(op.args[2]);
      if (!w || !b) return std::unexpected(Error("linear needs weights"));
      const Shape& ws = (*w)->shape;
      // W is [out][in] and must match the last input axis, and every leading axis becomes a row.
      // Example: input [1,10,32] with W [64,32] gives 10 rows and output [1,10,64].
      if (ws.size() != 2 || in_shape.empty() || in_shape.back() != ws[1] ||
          (*b)->data.size() != ws[0])
        return std::unexpected(Error("linear weights do not fit the input"));
      Shape shape = in_shape;
      shape.back() = ws[0];
      auto out = define(op.result, shape);
      if (!out) return std::unexpected(out.error());
      plan_->kernels_.push_back(std::make_unique<Linear>(in, (*out)->offset,
                                                         product(in_shape) / ws[1], ws[1], ws[0],
                                                         keep((*w)->data), keep((*b)->data), act));
      return {};
    }
    if (n == "vesk_grouped_linear") {
      if (op.args.size() != 2) return std::unexpected(Error("grouped linear needs x, W"));
      auto w = weight(op.args[1]);
      if (!w) return std::unexpected(w.error());
      const Shape& ws = (*w)->shape;  // [G, I, H]
      // The input's last two axes must be [G, I], and every leading axis becomes a row.
      if (ws.size() != 3 || in_shape.size() < 2 || in_shape[in_shape.size() - 2] != ws[0] ||
          in_shape.back() != ws[1])
        return std::unexpected(Error("grouped linear weights do not fit the input"));
      Shape shape = in_shape;
      shape.back() = ws[2];
      auto out = define(op.result, shape);
      if (!out) return std::unexpected(out.error());
      plan_->kernels_.push_back(
          std::make_unique<GroupedLinear>(in, (*out)->offset, product(in_shape) / (ws[0] * ws[1]),
                                          ws[0], ws[1], ws[2], keep((*w)->data), act));
      return {};
    }
    if (n == "vesk_gru") return add_gru(op, in_shape, in);
    if (n == "transpose") {
      auto perm = int_list(op.attr("axes"));
      // One axis per dimension, with rank capped at 8 for the fixed index array in Transpose.
      if (!perm || perm->size() != in_shape.size() || in_shape.size() > 8)
        return std::unexpected(Error("transpose needs one axis per dimension"));
      std::vector<bool> seen(perm->size());
      Shape shape;
      for (std::size_t p : *perm) {
        // seen rejects repeated axes, and the bounds check rejects axes outside the rank.
        if (p >= perm->size() || seen[p]) return std::unexpected(Error("axes not a permutation"));
        seen[p] = true;
        shape.push_back(in_shape[p]);
      }
      auto out = define(op.result, shape);
      if (!out) return std::unexpected(out.error());
      plan_->kernels_.push_back(std::make_unique<Transpose>(in, (*out)->offset, in_shape, *perm));
      return {};
    }
    if (n == "sum_reduce") {
      auto axes = int_list(op.attr("axes"));
      if (!axes || in_shape.size() > 8) return std::unexpected(Error("sum_reduce needs axes"));
      std::vector<bool> reduced(in_shape.size());
      Shape shape = in_shape;
      // A repeated axis only sets the same flag again.
      for (std::size_t ax : *axes) {
        if (ax >= in_shape.size()) return std::unexpected(Error("axis out of range"));
        reduced[ax] = true;
        shape[ax] = 1;
      }
      auto out = define(op.result, shape);
      if (!out) return std::unexpected(out.error());
      plan_->kernels_.push_back(
          std::make_unique<SumReduce>(in, (*out)->offset, in_shape, std::move(reduced)));
      return {};
    }
    return std::unexpected(Error(fmt::format("unknown operation '{}'", n)));
  }

  [[nodiscard]] std::expected<void, Error> add_conv(const Operation& op, const Shape& in_shape,
                                                    std::size_t in, Activation act) {
    const bool transposed = op.name == "deconv";
    if (op.args.size() != 3) return std::unexpected(Error("convolution needs x, filter, bias"));
    auto w = weight(op.args[1]);
    if (!w) return std::unexpected(w.error());
    Operand bias;
    // A literal zero bias is treated as no bias, so the kernel skips indexing.
    if (!(op.args[2].kind == Value::Kind::Number && op.args[2].number == 0.0)) {
      auto b = operand(op.args[2]);
      if (!b) return std::unexpected(b.error());
      bias = *b;
    }
    const auto groups = int_attr(op, "groups");
    const auto stride = int_list(op.attr("stride"));
    const Value* padding = op.attr("padding");
    const Shape& ws = (*w)->shape;
    // Supports only a single batch with stride along F; padding's second pair is taken as the F
    // padding (pad_begin, pad_end).
    if (!groups || *groups == 0 || !stride || stride->size() != 2 || (*stride)[0] != 1 ||
        (*stride)[1] == 0 || padding == nullptr || padding->items.size() != 2 ||
        padding->items[1].items.size() != 2 || ws.size() != 4 || in_shape.size() != 4 ||
        in_shape[0] != 1)
      return std::unexpected(Error("unsupported convolution attributes"));
    const std::size_t pad_begin = static_cast<std::size_t>(padding->items[1].items[0].number);
    const std::size_t pad_end = static_cast<std::size_t>(padding->items[1].items[1].number);
    const std::size_t C = in_shape[1], T = in_shape[2], F = in_shape[3];
    const std::size_t K = ws[3], s = (*stride)[1];
    if (!transposed) {
      const std::size_t O = ws[0];
      // The filter must span all T input frames, so the output has one frame; channels and outputs
      // must split evenly into groups, and the padded width must hold the kernel.
      if (ws[1] * *groups != C || ws[2] != T || O % *groups != 0 || F + pad_begin + pad_end < K)
        return std::unexpected(Error(
            fmt::format("filter {} does not fit input {}", shape_text(ws), shape_text(in_shape))));
      if (bias.kind != Operand::Kind::None && bias.size != 1 && bias.size != O)
        return std::unexpected(Error("bias does not fit the filter"));
      // A one-element weight bias is read once into a literal, so the kernel fills each row with a
      // single value.
      if (bias.kind == Operand::Kind::Weight && bias.size == 1) {
        bias.literal = bias.weight[0];
        bias.kind = Operand::Kind::Literal;
      }
      if (bias.kind == Operand::Kind::Arena && bias.size != O)
        return std::unexpected(Error("bias does not fit the filter"));
      // Example: F = 5, pads 1 and 1, K = 3, stride 2 gives (7 - 3) / 2 + 1 = 3 outputs.
      const std::size_t out_width = (F + pad_begin + pad_end - K) / s + 1;
      auto out = define(op.result, Shape{1, O, 1, out_width});
      if (!out) return std::unexpected(out.error());
      const bool pointwise =
          K == 1 && T == 1 && *groups == 1 && s == 1 && pad_begin == 0 && pad_end == 0;
      std::vector<float> filter = (*w)->data;
      std::size_t scratch = 0;
      if (pointwise) {
        // Rewrites the [O][C] filter as [C][O] for kernels::pointwise, which also gets O scratch
        // floats.
        for (std::size_t o = 0; o < O; ++o)
          for (std::size_t c = 0; c < C; ++c) filter[c * O + o] = (*w)->data[o * C + c];
        scratch = allocate(O);
      }
      plan_->kernels_.push_back(std::make_unique<Conv>(
          Conv::Params{in, (*out)->offset, C, T, F, O, K, s, pad_begin, out_width, *groups,
                       keep(std::move(filter)), bias, act, pointwise, scratch}));
      return {};
    }
    const auto out_pad = int_list(op.attr("output_padding"));
    // Output padding is taken on the F axis only, and is 0 when absent.
    const std::size_t op_w = out_pad && out_pad->size() == 2 ? (*out_pad)[1] : 0;
    const std::size_t O = ws[1] * *groups;
    if (ws[0] != C || ws[2] != 1 || T != 1 || C % *groups != 0 ||
        (F - 1) * s + K + op_w < pad_begin + pad_end)
      return std::unexpected(Error(
          fmt::format("filter {} does not fit input {}", shape_text(ws), shape_text(in_shape))));
    if (bias.kind != Operand::Kind::None && bias.size != O)
      return std::unexpected(Error("bias does not fit the filter"));
    // Example: F = 4, stride 2, K = 4, no output padding, pads 1 and 1 gives 3 * 2 + 4 - 2 = 8.
    const std::size_t out_width = (F - 1) * s + K + op_w - pad_begin - pad_end;
    auto out = define(op.result, Shape{1, O, 1, out_width});
    if (!out) return std::unexpected(out.error());
    plan_->kernels_.push_back(
        std::make_unique<Deconv>(Deconv::Params{in, (*out)->offset, C, F, O, K, s, pad_begin,
                                                out_width, *groups, keep((*w)->data), bias, act}));
    return {};
  }

  [[nodiscard]] std::expected<void, Error> add_gru(const Operation& op, const Shape& in_shape,
                                                   std::size_t in) {
    if (op.args.size() != 5) return std::unexpected(Error("GRU needs x, W, R, bW, bR"));
    const auto hidden = int_attr(op, "hidden");
    const auto shape = int_list(op.attr("shape"));
    const Tensor* t[4];
    for (int i = 0; i < 4; ++i) {
      auto w = weight(op.args[1 + i]);
      if (!w) return std::unexpected(w.error());
      t[i] = *w;
    }
    const std::size_t I = product(in_shape);
    if (!hidden || !shape || product(*shape) != *hidden) return std::unexpected(Error("GRU shape"));
    const std::size_t H = *hidden, G = 3 * H;
    // W must be [3H][I], R must be [3H][H], and both bias vectors must hold 3H values.
    if (t[0]->shape != Shape{G, I} || t[1]->shape != Shape{G, H} || t[2]->data.size() != G ||
        t[3]->data.size() != G)
      return std::unexpected(Error("GRU weights do not fit"));
    // Transposed so that each input value scales one contiguous row (vectorised axpy).
    auto transpose = [](const std::vector<float>& m, std::size_t rows, std::size_t cols) {
      std::vector<float> out(m.size());
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = m[r * cols + c];
      return out;
    };
    auto out = define(op.result, *shape);
    if (!out) return std::unexpected(out.error());
    // Hidden state persists across runs in its own slot; scratch holds the two 3H pre-activation
    // vectors.
    const std::size_t state = allocate(H);
    const std::size_t scratch = allocate(2 * G);
    plan_->kernels_.push_back(std::make_unique<Gru>(
        Gru::Params{in, (*out)->offset, state, scratch, I, H, keep(transpose(t[0]->data, G, I)),
                    keep(transpose(t[1]->data, G, H)), keep(t[2]->data), keep(t[3]->data)}));
    return {};
  }

  const Model& model_;
  std::unique_ptr<Plan> plan_;
  std::map<std::string, Slot, std::less<>> tensors_;
  std::map<std::string, const Tensor*, std::less<>> weights_;
  std::size_t arena_ = 0;
};

Plan::Plan() = default;
Plan::~Plan() = default;

// The plan copies every weight its kernels read, so it keeps no pointer into the model once
// compiled.
std::expected<std::shared_ptr<const Plan>, Error> Plan::compile(const Model& model) {
  return PlanBuilder(model).build();
}

// Kernels run in operation order; one call advances the stream by one step, updating the window
// and GRU state held in the arena.
void Plan::run(float* arena) const {
  for (const auto& k : kernels_) k->run(arena);
}

// Folds a relu, sigmoid or tanh into the earlier operation that produces its input. The producer
// must be a conv, deconv, linear, vesk_grouped_linear, add or mul with no activation yet, and the
// folded tensor must have no other reader and must not be a graph output. The producer then takes
// the activation's result name and an activation attribute, and the activation operation is
// removed.
Model optimize(Model model) {
  auto& ops = model.graph.operations;
  const auto& outputs = model.graph.outputs;
  // Counts references across all operations, the activation itself included, so a count of 1 means
  // nothing else reads the tensor.
  auto readers = [&](const std::string& name) {
    std::size_t n = 0;
    for (const Operation& op : ops)
      for (const Value& a : op.args)
        if (a.kind == Value::Kind::Identifier && a.text == name) ++n;
    return n;
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Operation& op = ops[i];
    if (op.name != "relu" && op.name != "sigmoid" && op.name != "tanh") continue;
    if (op.args.size() != 1 || op.args[0].kind != Value::Kind::Identifier) continue;
    const std::string& src = op.args[0].text;
    auto producer = std::find_if(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(i),
                                 [&](const Operation& p) { return p.result == src; });
    if (producer == ops.begin() + static_cast<std::ptrdiff_t>(i)) continue;
    static const std::string fusable[] = {"conv", "deconv", "linear", "vesk_grouped_linear",
                                          "add",  "mul"};
    if (std::find(std::begin(fusable), std::end(fusable), producer->name) == std::end(fusable))
      continue;
    if (producer->attr("activation") != nullptr || readers(src) != 1) continue;
    if (std::find(outputs.begin(), outputs.end(), src) != outputs.end()) continue;
    Value act;
    act.kind = Value::Kind::String;
    act.text = op.name;
    producer->attrs.emplace_back("activation", std::move(act));
    producer->result = op.result;
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
    // Stays at the same index, which after the erase holds the next operation; i is at least 1
    // here because a producer was found before it.
    --i;
  }
  return model;
}

// The arena starts at all zeros, which is the initial window and GRU state; each stream needs its
// own RunState, and states can share one plan.
RunState::RunState(std::shared_ptr<const Plan> plan)
    : plan_(std::move(plan)), arena_(plan_->arena_size(), 0.0f) {}

// Span over an external input's slot, to be written before run(); at() throws on an index past the
// plan's inputs.
std::span<float> RunState::input(std::size_t index) {
  const TensorInfo& t = plan_->inputs().at(index);
  return {arena_.data() + t.offset, t.size};
}

// Output spans point into this state's arena, and after a reshape they may share floats with other
// tensors.
std::span<const float> RunState::output(std::size_t index) const {
  const TensorInfo& t = plan_->outputs().at(index);
  return {arena_.data() + t.offset, t.size};
}

void RunState::run() { plan_->run(arena_.data()); }

}  // namespace deep_filter::nnef
