/*
 * Builds and interprets the join-result watch value: the room sink replaces it on status changes
 * and events, and `to_python` turns a settled value into the `joined()` outcome. Only `kJoined`
 * fills the room fields and only `kFailed` fills `message`.
 */
#include "join_result.hpp"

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

std::optional<JoinResult> on_status(RoomStatus status, std::string_view reason) {
  switch (status) {
    case RoomStatus::Closed:
      return JoinResult::failed(reason.empty() ? "room closed" : std::string(reason));
    case RoomStatus::Joining:
      // A default value is Pending with empty fields, so rejoining also drops the earlier Joined
      // data.
      return JoinResult{};
    case RoomStatus::Joined:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string status_changed_text(RoomStatus status, std::string_view reason) {
  json::Object body;
  // The keys are added in the order "message", "status", which is already ascending, so the output
  // needs no sort.
  body.emplace_back("message", json::Value(reason));
  body.emplace_back("status", json::Value(ruvo_common::room::to_string(status)));
  json::Object outer;
  outer.emplace_back("RoomStatusChanged", json::Value(std::move(body)));
  return json::write(json::Value(std::move(outer)));
}

// Only Pending leaves a wait open.
bool settled(const JoinResult& result) { return result.kind != JoinResult::Kind::kPending; }

PyObject* to_python(const JoinResult& result, bool closed, bool& is_error) {
  switch (result.kind) {
    case JoinResult::Kind::kJoined: {
      py::PyRef peer{py::to_py(result.own_peer_id)};
      py::PyRef room{py::to_py(std::string_view(result.room_id))};
      py::PyRef customer{py::to_py(std::string_view(result.customer))};
      if (!peer || !room || !customer) return nullptr;
      // `PyTuple_Pack` adds its own references; the `PyRef`s drop theirs on return.
      return PyTuple_Pack(3, peer.get(), room.get(), customer.get());
    }
    case JoinResult::Kind::kFailed:
      is_error = true;
      return to_py_err(error::join_failed(result.message)).to_exception();
    case JoinResult::Kind::kPending:
      break;
  }
  (void)closed;  // an unsettled value completes a wait only once the sender is gone
  // A Pending value here means the watch closed before the join settled.
  is_error = true;
  return to_py_err(error::room_closed()).to_exception();
}

}  // namespace vesk_voice::network
