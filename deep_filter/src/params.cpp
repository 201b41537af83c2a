/*
 * Turns a model archive into DfParams by matching each entry's path, by its trailing components,
 * against the three network names, the config file and a version file. Network bytes are appended
 * to their buffer, the config text is parsed with Ini, the version text is only logged, and any
 * other entry is logged as a warning and skipped. The built-in archive is an external byte array
 * linked into the program. builtin() runs from_bytes on it and turns failure into an exception.
 */
#include <deep_filter/log.hpp>
#include <deep_filter/params.hpp>
#include <stdexcept>

#include "tar.hpp"

extern "C" {
// Declared with C linkage. builtin_archive() views the array and its size as one byte span.
extern const unsigned char deep_filter_model_archive[];
extern const unsigned long long deep_filter_model_archive_size;
}

namespace deep_filter {

namespace {

// Whether the path's trailing components are exactly `name` ("models/enc.opl" matches
// "enc.opl", "xenc.opl" does not).
bool ends_with_component(std::string_view path, std::string_view name) {
  // The tail must equal name, and then either the whole path is name or the character just before
  // the tail is a slash. For example, "a/enc.opl" passes because path[9 - 7 - 1] is '/'.
  if (path.size() < name.size() || path.substr(path.size() - name.size()) != name) return false;
  return path.size() == name.size() || path[path.size() - name.size() - 1] == '/';
}

void append(std::vector<std::byte>& to, const std::vector<std::byte>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string_view reduce_mask_name(ReduceMask mask) {
  switch (mask) {
    case ReduceMask::NONE:
      return "NONE";
    case ReduceMask::MAX:
      return "MAX";
    case ReduceMask::MEAN:
      return "MEAN";
  }
  // Reached only for a value outside the three enumerators the switch handles.
  return "NONE";
}

std::optional<ReduceMask> reduce_mask_from_i32(std::int32_t value) {
  // Values outside 0..2 give nullopt, and those inside are cast without further checks.
  if (value < 0 || value > 2) return std::nullopt;
  return static_cast<ReduceMask>(value);
}

std::span<const std::byte> builtin_archive() {
  return {reinterpret_cast<const std::byte*>(deep_filter_model_archive),
          static_cast<std::size_t>(deep_filter_model_archive_size)};
}

// Entries are taken in archive order. A repeated network entry is appended to the same buffer
// rather than replacing it, and a later config.ini replaces an earlier one. An archive holding
// none of the known files still succeeds, with empty buffers.
std::expected<DfParams, Error> DfParams::from_bytes(std::span<const std::byte> bytes) {
  auto reader = tar::Reader::open(bytes);
  if (!reader)
    return std::unexpected(Error(reader.error()).wrap("Could not extract models from tar file."));
  DfParams p;
  for (;;) {
    auto next = reader->next();
    if (!next) return std::unexpected(Error(next.error()).wrap("Could not open model tar entry."));
    // An empty optional from next() marks the end of the archive.
    if (!*next) break;
    const std::string& path = **next;
    auto is = [&](std::string_view a, std::string_view b) {
      return ends_with_component(path, a) || ends_with_component(path, b);
    };
    std::vector<std::byte>* target = nullptr;
    // Either extension fills the same buffer, but is_opl is set only from the encoder's name.
    if (is("enc.onnx", "enc.opl")) {
      target = &p.enc;
      if (ends_with_component(path, "enc.opl")) p.is_opl = true;
    } else if (is("erb_dec.onnx", "erb_dec.opl")) {
      target = &p.erb_dec;
    } else if (is("df_dec.onnx", "df_dec.opl")) {
      target = &p.df_dec;
    }
    if (target != nullptr) {
      auto data = reader->read();
      if (!data) return std::unexpected(Error(data.error()));
      append(*target, *data);
    } else if (ends_with_component(path, "config.ini")) {
      auto data = reader->read();
      if (!data) return std::unexpected(Error(data.error()));
      auto ini =
          Ini::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      if (!ini)
        return std::unexpected(Error(ini.error()).wrap("Could not load config from tar file."));
      p.config = std::move(*ini);
    } else if (ends_with_component(path, "version.txt")) {
      auto data = reader->read();
      if (!data) return std::unexpected(Error(data.error()));
      log::emit(log::Level::Info, "Loading model with id: {}",
                std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } else {
      log::emit(log::Level::Warn, "Found non-matching item in model tar file: \"{}\"", path);
    }
  }
  return p;
}

// A failure here means the linked archive itself cannot be read, so it throws instead of returning
// an error.
DfParams DfParams::builtin() {
  log::emit(log::Level::Debug, "Loading model {}", kBuiltinArchiveName);
  auto p = from_bytes(builtin_archive());
  if (!p) throw std::logic_error("Could not load model config");
  return std::move(*p);
}

}  // namespace deep_filter
