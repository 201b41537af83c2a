// The text graphs of the model archive: a subset of NNEF 1.0 (one graph, one result per
// operation, positional arguments followed by named attributes, `#` comments), and the weight
// files beside them. Reading a compiled network (.opl member: an uncompressed tar holding
// graph.nnef and one NNEF tensor file per weight) gives a Model; plan.hpp turns it into
// something that runs.
#pragma once

#include <cstddef>
#include <deep_filter/error.hpp>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace deep_filter::nnef {

struct Value {
  enum class Kind { Number, Identifier, String, List, Tuple };
  Kind kind = Kind::Number;
  double number = 0;
  std::string text;  // identifier or string
  std::vector<Value> items;
};

struct Operation {
  std::string result;
  std::string name;  // "conv", "external", "variable", ...
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> attrs;

  const Value* attr(std::string_view key) const;
};

struct Graph {
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Operation> operations;  // in order, declarations included
};

struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

struct Model {
  Graph graph;
  std::map<std::string, Tensor, std::less<>> weights;  // by label
};

// Parses graph text; the error names the line.
[[nodiscard]] std::expected<Graph, Error> parse_graph(std::string_view text);
// One NNEF tensor file (32-bit float items only).
[[nodiscard]] std::expected<Tensor, Error> parse_tensor(std::span<const std::byte> bytes);
// A compiled network: graph.nnef plus `<label>.dat` for every variable it declares.
[[nodiscard]] std::expected<Model, Error> read_model(std::span<const std::byte> opl);

}  // namespace deep_filter::nnef
