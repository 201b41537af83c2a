// The protocol modes of the server (option --mode). Add a mode here with its factory.
#include "h3_handler.hpp"
#include "room.hpp"
#include "session.hpp"
#include "webtransport.hpp"

namespace vesk_test_server {

std::unique_ptr<ConnectionHandler> make_raw_handler();

namespace {
// One table entry: the name matched against --mode and the factory that builds a connection
// handler from the server context.
struct Mode {
  const char* name;
  std::unique_ptr<ConnectionHandler> (*make)(ServerContext&);
};
// The lambdas capture nothing, so they convert to the plain function pointers the table holds;
// "raw" ignores the context.
const Mode kModes[] = {
    {"raw", [](ServerContext&) { return make_raw_handler(); }},
    {"h3", [](ServerContext& ctx) { return make_h3_handler(ctx); }},
    {"webtransport", [](ServerContext& ctx) { return make_webtransport_handler(ctx); }},
    {"room", make_room_handler},
};
}  // namespace

// Gives the first entry whose name matches, or nullptr for an unknown mode.
std::unique_ptr<ConnectionHandler> make_handler(ServerContext& ctx, const std::string& mode) {
  for (auto& m : kModes) {
    if (mode == m.name) return m.make(ctx);
  }
  return nullptr;
}

// Only "h3" and "room" keep server-wide state; every other mode gets nullptr.
std::shared_ptr<ModeState> make_mode_state(ServerContext& ctx, const std::string& mode) {
  if (mode == "h3") return std::make_shared<H3Mode>();
  if (mode == "room") return make_room_mode(ctx);
  return nullptr;
}

// Walks the same table as make_handler, so the two always agree on which names exist.
bool is_known_mode(const std::string& mode) {
  for (auto& m : kModes) {
    if (mode == m.name) return true;
  }
  return false;
}

}  // namespace vesk_test_server
