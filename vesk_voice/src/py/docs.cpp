#include "py/docs.hpp"

#include <map>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/json/write.hpp>

namespace vesk_voice::py {
namespace {

// Filled once per class as its type is built; read only by the stub check.
std::map<std::string, std::string>& records() {
  static auto* texts = new std::map<std::string, std::string>();  // kept for the process
  return *texts;
}

}  // namespace

void record_doc(std::string key, std::string text) {
  records().insert_or_assign(std::move(key), std::move(text));
}

std::string recorded_docs_json() {
  ruvo_common::json::Object object;
  for (const auto& [key, text] : records())
    object.emplace_back(key, ruvo_common::json::Value(text));
  return ruvo_common::json::write(ruvo_common::json::Value(std::move(object)));
}

}  // namespace vesk_voice::py
