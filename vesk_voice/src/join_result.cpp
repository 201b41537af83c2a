#include "join_result.hpp"

#include <ruvo_common/json/read.hpp>
#include <ruvo_common/json/write.hpp>

#include "error.hpp"
#include "py/convert.hpp"

namespace vesk_voice::network {

namespace json = ruvo_common::json;

JoinResult JoinResult::joined(std::string room_id, std::string customer, uint32_t own_peer_id) {
  JoinResult r;
  r.kind = Kind::kJoined;
  r.room_id = std::move(room_id);
  r.customer = std::move(customer);
  r.own_peer_id = own_peer_id;
  return r;
}

JoinResult JoinResult::failed(std::string message) {
  JoinResult r;
  r.kind = Kind::kFailed;
  r.message = std::move(message);
  return r;
}

std::string_view status_text(RoomStatus status) {
  switch (status) {
    case RoomStatus::kJoining:
      return "joining";
    case RoomStatus::kJoined:
      return "joined";
    case RoomStatus::kClosed:
      return "closed";
  }
  return "closed";
}

std::optional<JoinResult> on_status(RoomStatus status, std::string_view reason) {
  switch (status) {
    case RoomStatus::kClosed:
      return JoinResult::failed(reason.empty() ? "room closed" : std::string(reason));
    case RoomStatus::kJoining:
      return JoinResult{};
    case RoomStatus::kJoined:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<JoinResult> on_event(std::string_view text) {
  // Every event passes here: one without the key is not read as a whole (a peer's megabyte of
  // user data would be a JSON value per byte). Event texts never escape a letter of a key.
  if (text.find("\"Joined\"") == std::string_view::npos) return std::nullopt;
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  const json::Object* object = value->if_object();
  if (object == nullptr || object->empty()) return std::nullopt;
  const json::Member* first = &object->front();
  for (const json::Member& m : *object) {
    if (m.first < first->first) first = &m;
  }
  if (first->first != "Joined") return std::nullopt;
  const json::Object* body = json::find(*object, "Joined")->if_object();
  if (body == nullptr) return std::nullopt;
  const json::Value* peer = json::find(*body, "own_peer_id");
  const json::Value* room_id = json::find(*body, "room_id");
  const json::Value* customer = json::find(*body, "customer");
  if (peer == nullptr || peer->type() != json::Value::Type::UInt) return std::nullopt;
  if (room_id == nullptr || !room_id->is_string()) return std::nullopt;
  if (customer == nullptr || !customer->is_string()) return std::nullopt;
  return JoinResult::joined(room_id->as_string(), customer->as_string(),
                            static_cast<uint32_t>(peer->as_u64()));
}

std::string status_changed_text(RoomStatus status, std::string_view reason) {
  json::Object body;
  body.emplace_back("message", json::Value(reason));
  body.emplace_back("status", json::Value(status_text(status)));
  json::Object outer;
  outer.emplace_back("RoomStatusChanged", json::Value(std::move(body)));
  return json::write(json::Value(std::move(outer)));
}

bool settled(const JoinResult& result) { return result.kind != JoinResult::Kind::kPending; }

PyObject* to_python(const JoinResult& result, bool closed, bool& is_error) {
  switch (result.kind) {
    case JoinResult::Kind::kJoined: {
      py::PyRef peer{py::to_py(result.own_peer_id)};
      py::PyRef room{py::to_py(std::string_view(result.room_id))};
      py::PyRef customer{py::to_py(std::string_view(result.customer))};
      if (!peer || !room || !customer) return nullptr;
      return PyTuple_Pack(3, peer.get(), room.get(), customer.get());
    }
    case JoinResult::Kind::kFailed:
      is_error = true;
      return to_py_err(error::join_failed(result.message)).to_exception();
    case JoinResult::Kind::kPending:
      break;
  }
  (void)closed;  // an unsettled value completes a wait only once the sender is gone
  is_error = true;
  return to_py_err(error::room_closed()).to_exception();
}

}  // namespace vesk_voice::network
