/*
 * Binds vectorcall arguments to a declared parameter list: positional values fill the first slots,
 * keyword values are matched by name, and required slots left empty are reported. Errors are
 * checked in a fixed order: surplus positionals first, then each keyword in order (unknown name or
 * a slot already filled), then missing positionals before missing keyword-only names. Only one
 * error is raised, as TypeError with the interpreter's wording.
 */
#include "py/args.hpp"

#include <string>
#include <vector>

#include "py/exception.hpp"

namespace vesk_voice::py {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the interpreter lists missing names.
std::string list_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names are joined with " and "; three or more are joined with commas and a final ", and
    // ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

bool raise_missing(const Signature& sig, const std::vector<const char*>& names, bool keyword) {
  // "f() missing 2 required positional arguments: 'x' and 'y'"; the false return lets bind_args
  // return it directly.
  std::string message = std::string(sig.function) + "() missing " + std::to_string(names.size()) +
                        " required " + (keyword ? "keyword-only" : "positional") + " argument" +
                        (names.size() == 1 ? "" : "s") + ": " + list_names(names);
  raise(PyExc_TypeError, message);
  return false;
}

bool raise_too_many(const Signature& sig, size_t min_pos, size_t max_pos, Py_ssize_t given) {
  std::string message = std::string(sig.function) + "() takes ";
  // With min 3 and max 4, five arguments give "f() takes from 3 to 4 positional arguments but 5
  // were given".
  if (min_pos == max_pos) {
    message += std::to_string(max_pos) + " positional argument" + (max_pos == 1 ? "" : "s");
  } else {
    message += "from " + std::to_string(min_pos) + " to " + std::to_string(max_pos) +
               " positional arguments";
  }
  message += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, message);
  return false;
}

}  // namespace

bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) {
  const auto& params = sig.params;
  size_t max_pos = 0, min_pos = 0;
  // max_pos counts parameters up to the first keyword-only one; min_pos ends at the last required
  // one, so {x, y, z, channel optional} gives max 4, min 3.
  for (const Param& p : params) {
    if (p.keyword_only) break;
    ++max_pos;
    if (p.required) min_pos = max_pos;
  }
  if (static_cast<size_t>(nargs) > max_pos) return raise_too_many(sig, min_pos, max_pos, nargs);
  // Slots past nargs start empty so the keyword pass can fill them and detect duplicates.
  for (size_t i = 0; i < params.size(); ++i)
    out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;

  // kwnames is nullptr when no keywords are passed; keyword values follow the positionals in args,
  // hence args[nargs + k].
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t i = 0;
    while (i < params.size() && PyUnicode_CompareWithASCIIString(key, params[i].name) != 0) ++i;
    if (i == params.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                   key);
      return false;
    }
    // A slot already filled, either positionally or by an earlier keyword, is a duplicate.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   params[i].name);
      return false;
    }
    out[i] = args[nargs + k];
  }

  std::vector<const char*> missing_pos, missing_kw;
  // Missing names are collected in parameter order, and positional ones are reported alone if any
  // exist.
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && out[i] == nullptr) {
      (params[i].keyword_only ? missing_kw : missing_pos).push_back(params[i].name);
    }
  }
  if (!missing_pos.empty()) return raise_missing(sig, missing_pos, false);
  if (!missing_kw.empty()) return raise_missing(sig, missing_kw, true);
  return true;
}

}  // namespace vesk_voice::py
