/*
 * Runs the room mode of a test voice server over WebTransport. Each connection handler gets a
 * RoomConnection that reads a MessagePack hello from the client's first bidirectional stream and
 * answers it as a scripted Behaviour, taken from RoomMode's queue, tells it to. On acceptance the
 * connection joins a room held in RoomMode. Its later calls are recorded and turned into events
 * written to the other members' room streams. Its datagrams and socket uni streams are rewritten
 * to name the sender and forwarded to the peers they name or whose channel masks accept them.
 * RoomMode holds what connections share: rooms, the behaviour queue, datagram counters, token keys
 * and reconnect tokens. Control commands on both levels script traffic and report state, and
 * everything emits JSON events for the test through the server context.
 */
#include "room.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <ruvo_common/base64.hpp>
#include <ruvo_common/random.hpp>
#include <ruvo_common/task.hpp>
#include <ruvo_common/token/access_key.hpp>
#include <ruvo_common/wakeup.hpp>

#include "room_wire.hpp"
#include "webtransport.hpp"

namespace vesk_test_server {

namespace tok = ruvo_common::token;

namespace {

// The most a relayed socket stream takes off its sender's stream per read: a burst of some
// fifty packets. Larger batches measured no faster and send longer bursts, colder in cache.
constexpr std::size_t kRelayBatch = 64 * 1024;

// The error reply of a control command: {"ok": false, "error": text}.
json fail(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// A missing key counts as empty bytes rather than an error. A non-string value gives nullopt, and
// otherwise the result is whatever from_hex returns, which callers treat as bad hex when it is
// nullopt.
std::optional<std::string> hex_field(const json& j, const char* key) {
  if (!j.contains(key)) return std::string();
  if (!j[key].is_string()) return std::nullopt;
  return from_hex(j[key].get<std::string>());
}

// The JSON image of one MessagePack value for events; null when the value has no JSON form.
json image(std::string_view bytes) {
  auto j = mp::Value(bytes).to_json();
  return j ? *j : json(nullptr);
}

// Bytes read off the room stream: whole MessagePack values, one at a time.
class ValueReader {
 public:
  // The session is kept so that every chunk and the stream's end can be recorded against it as
  // they are read.
  ValueReader(std::shared_ptr<Session> session, quic::RecvStream stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  // The next value; "end" at a clean end of the stream, "reset" when the client reset it,
  // "connection", "invalid MessagePack" or "bytes remaining on stream" otherwise.
  [[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> next() {
    // Complete values are cut from the buffer first, and a new chunk is read only when no whole
    // value is buffered. So values that arrived together come out one per call without further
    // reads.
    for (;;) {
      if (!buf_.empty()) {
        auto end = mp::value_end(buf_);
        if (end) {
          std::string v = buf_.substr(0, *end);
          buf_.erase(0, *end);
          co_return v;
        }
        // Any other scan error means the value is not yet complete, so the loop goes on to read
        // more bytes.
        if (end.error() == mp::ScanError::Invalid) co_return std::unexpected("invalid MessagePack");
      }
      // After the stream ended, an empty buffer is a clean end, and a leftover partial value is
      // reported as trailing bytes.
      if (ended_) co_return std::unexpected(buf_.empty() ? "end" : "bytes remaining on stream");
      auto chunk = co_await stream_.read_chunk();
      if (!chunk) {
        ended_ = true;
        if (chunk.error().kind() == quic::StreamErrorKind::Reset) {
          session_->record_stream_end(stream_.id(), chunk.error().code());
          co_return std::unexpected("reset");
        }
        co_return std::unexpected("connection");
      }
      // A null chunk is the clean end of the stream. The loop runs once more so that whole values
      // still buffered come out before "end".
      if (!*chunk) {
        ended_ = true;
        session_->record_stream_end(stream_.id(), std::nullopt);
        continue;
      }
      // Every chunk is recorded with the session before it is buffered, so the record holds the
      // bytes in the order they arrived.
      session_->record_stream_data(stream_.id(), **chunk);
      buf_.append((*chunk)->as_string_view());
    }
  }

  // Bytes past the values read so far, unframed: what is buffered first, then everything
  // the stream received since the last call, at most `max_total` bytes, in the pieces it came
  // in (no copy); nullopt at the end, the reset code (or none) on failure.
  [[nodiscard]] asio::awaitable<
      std::expected<std::optional<std::vector<Bytes>>, std::optional<std::uint64_t>>>
  raw_all(std::size_t max_total) {
    // Bytes left over from next() go out alone, copied, before any new read, which keeps the
    // caller's view in stream order.
    if (!buf_.empty()) {
      std::vector<Bytes> held{Bytes::copy_from(buf_)};
      buf_.clear();
      co_return held;
    }
    if (ended_) co_return std::nullopt;
    auto pieces = co_await stream_.read_chunks(max_total);
    if (!pieces) {
      ended_ = true;
      if (pieces.error().kind() == quic::StreamErrorKind::Reset) {
        session_->record_stream_end(stream_.id(), pieces.error().code());
        co_return std::unexpected(pieces.error().code());
      }
      co_return std::unexpected(std::nullopt);
    }
    // A null result means the stream ended cleanly; the caller sees nullopt then, and on every
    // later call.
    if (!*pieces) {
      ended_ = true;
      session_->record_stream_end(stream_.id(), std::nullopt);
      co_return std::nullopt;
    }
    // Each piece is recorded as it came, then handed on without a copy.
    for (const Bytes& piece : **pieces) session_->record_stream_data(stream_.id(), piece);
    co_return std::move(*pieces);
  }

  quic::RecvStream& stream() { return stream_; }

 private:
  // Shared with the connection's handlers, so the session outlives the reader for its recording
  // calls.
  std::shared_ptr<Session> session_;
  quic::RecvStream stream_;
  // Bytes read but not yet returned as a whole value.
  std::string buf_;
  // Set once at fin, reset or failure; no read is attempted after that.
  bool ended_ = false;
};

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  // A zero delay returns at once without making a timer.
  if (ms == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// A fresh Ed25519 key pair from a random seed. It signs reconnect tokens when no signing key is
// configured, so those tokens only verify on this run.
ruvo_common::ed25519::KeyPair random_key_pair() {
  std::array<std::uint8_t, ruvo_common::ed25519::kSeedSize> seed{};
  ruvo_common::random::fill_bytes(seed);
  return ruvo_common::ed25519::KeyPair::from_seed(seed);
}

// The claims JSON of a token ("header.claims.signature"); empty when it has no such part.
std::string claims_of(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return {};
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return {};
  auto claims = ruvo_common::base64::decode(token.substr(first + 1, second - first - 1),
                                            ruvo_common::base64::kUrlSafeNoPad);
  return claims ? std::string(claims->begin(), claims->end()) : std::string();
}

}  // namespace

// ---- Behaviour ----

[[nodiscard]] std::expected<Behaviour, std::string> behaviour_from_json(const json& j) {
  // Three forms are accepted. An unsigned number becomes the connect reply as decimal text, so 404
  // sets connect to "404". A string picks a preset. An object sets fields one by one.
  Behaviour b;
  if (j.is_number_unsigned()) {
    b.connect = std::to_string(j.get<std::uint64_t>());
    return b;
  }
  if (j.is_string()) {
    const auto s = j.get<std::string>();
    // "accept" is the default Behaviour unchanged.
    if (s == "accept") return b;
    if (s == "no_answer")
      b.hello = "none";
    else if (s == "fin")
      b.hello = "fin";
    else if (s == "not_a_response")
      b.hello = "raw", b.data = *from_hex("81a64a6f696e656480");
    else if (s == "ok_with_events")
      b.same_write = true;
    else
      return std::unexpected("unknown behaviour " + s);
    return b;
  }
  if (!j.is_object()) return std::unexpected("a behaviour is a number, a string or an object");
  // {"reject": "text"} on its own is shorthand for hello "reject" with that message. With any
  // other key beside it, "reject" reaches the loop below and fails as an unknown field.
  if (j.size() == 1 && j.contains("reject") && j["reject"].is_string()) {
    b.hello = "reject";
    b.message = j["reject"].get<std::string>();
    return b;
  }
  // Every key must be known and of the right type. A wrong type falls to the last branch, so
  // {"message": 5} fails as a bad field rather than being ignored.
  for (auto& [key, v] : j.items()) {
    if (key == "connect") {
      if (v.is_number_unsigned())
        b.connect = std::to_string(v.get<std::uint64_t>());
      else if (v.is_string())
        b.connect = v.get<std::string>();
      else
        return std::unexpected("bad connect");
    } else if (key == "hello") {
      if (!v.is_string()) return std::unexpected("bad hello");
      b.hello = v.get<std::string>();
      static const char* known[] = {"accept", "reject", "none", "fin", "raw", "close"};
      if (std::find(std::begin(known), std::end(known), b.hello) == std::end(known)) {
        return std::unexpected("unknown hello " + b.hello);
      }
    } else if (key == "message" && v.is_string()) {
      b.message = v.get<std::string>();
    } else if (key == "data" || key == "after_answer") {
      // Read again from j by key, so a non-string value fails here as bad hex.
      auto h = hex_field(j, key.c_str());
      if (!h) return std::unexpected("bad hex in " + key);
      (key == "data" ? b.data : b.after_answer) = *h;
    } else if (key == "code" && v.is_number_unsigned() && v.get<std::uint64_t>() < (1ull << 62)) {
      b.code = v.get<std::uint64_t>();
    } else if (key == "reason" && v.is_string()) {
      b.reason = v.get<std::string>();
    } else if (key == "delay_ms" && v.is_number_unsigned()) {
      b.delay_ms = v.get<std::uint64_t>();
    } else if (key == "same_write" && v.is_boolean()) {
      b.same_write = v.get<bool>();
    } else {
      return std::unexpected("bad behaviour field " + key);
    }
  }
  return b;
}

// A datagram framed with one session's prefix, shared by the members whose sessions have it.
struct Framed {
  // The session id the bytes were framed for; nullopt until first use, so the first send always
  // builds them.
  std::optional<std::uint64_t> session_id;
  Bytes bytes;
};

// ---- RoomConnection: one client connection of the room mode ----

class RoomConnection final : public WebTransportDelegate,
                             public std::enable_shared_from_this<RoomConnection> {
 public:
  RoomConnection(ServerContext& ctx, RoomMode& mode, Behaviour behaviour)
      : ctx_(ctx), mode_(mode), behaviour_(std::move(behaviour)) {}

  std::uint32_t peer_id() const { return peer_id_; }
  std::uint64_t conn_id() const { return conn_id_; }
  const std::string& user_data() const { return user_data_; }

  // An empty connect leaves the reply to the default path (nullopt). "close" closes the connection
  // with this behaviour's code and reason and replies "none". Any other text, such as "404", is
  // returned as the reply.
  std::optional<std::string> connect_reply(Session& session) override {
    if (behaviour_.connect.empty()) return std::nullopt;
    if (behaviour_.connect == "close") {
      // With this behaviour's code and reason rather than wt_config's.
      session.conn().close(behaviour_.code, behaviour_.reason);
      return "none";
    }
    return behaviour_.connect;
  }

  // Keeps only a weak reference to the session. The session id is the prefix of every datagram and
  // uni stream this connection sends.
  void on_session(Session& session, std::uint64_t session_id) override {
    session_ = session.shared_from_this();
    conn_id_ = session.id();
    session_id_ = session_id;
  }

  // The first bidi stream of the session becomes the room stream. It takes the hello, waits
  // delay_ms, answers as behaviour_.hello says, then reads calls until the stream ends and leaves
  // the room.
  asio::awaitable<void> on_session_bidi(Session& session, std::uint64_t,
                                        quic::BidiStream stream) override {
    auto self = shared_from_this();
    auto sess = session.shared_from_this();
    // room_send_ being set means a room stream already exists; later streams are read to their end
    // only so their bytes get recorded.
    if (room_send_) {
      // One room stream per session; further streams are only recorded.
      ValueReader extra(sess, std::move(stream.recv));
      while (co_await extra.next()) {
      }
      co_return;
    }
    room_send_ = std::move(stream.send);
    // Made here, so room_hold_calls fails until a room stream exists.
    calls_released_ = std::make_unique<ruvo_common::Wakeup>(co_await asio::this_coro::executor);
    ValueReader reader(sess, std::move(stream.recv));
    auto hello_bytes = co_await reader.next();
    // Without a hello nothing was joined, so the coroutine ends without calling leave().
    if (!hello_bytes) {
      ctx_.emit({{"event", "room_hello"}, {"conn", conn_id_}, {"error", hello_bytes.error()}});
      co_return;
    }
    hello_raw_ = *hello_bytes;
    // A hello that does not parse is still answered by the scripted mode; under "accept" it is
    // rejected with the parse error.
    auto hello = room::read_hello(*hello_bytes);
    json ev{{"event", "room_hello"}, {"conn", conn_id_}, {"raw", to_hex(*hello_bytes)}};
    if (hello)
      ev["hello"] = image(*hello_bytes);
    else
      ev["error"] = hello.error();
    ctx_.emit(ev);

    // The answer, whatever the mode, is delayed by delay_ms.
    co_await sleep_ms(behaviour_.delay_ms);
    const auto& mode = behaviour_.hello;
    if (mode == "accept") {
      if (!hello) {
        reject(hello.error());
      } else if (auto grant = mode_.admit(hello->token, hello->room_id); !grant) {
        reject(grant.error());
      } else {
        join(*grant, *hello);
      }
    } else if (mode == "reject") {
      reject(behaviour_.message);
    } else if (mode == "fin") {
      finish();
    } else if (mode == "raw") {
      write(behaviour_.data + behaviour_.after_answer);
    } else if (mode == "close") {
      sess->conn().close(behaviour_.code, behaviour_.reason);
    }
    // "none": no answer; the stream stays open.

    for (;;) {
      while (hold_calls_) co_await calls_released_->wait();
      // Reading stops while calls are held. That is what lets a test fill the stream's
      // flow-control window.
      auto value = co_await reader.next();
      if (!value) {
        // Clean end, reset and connection loss just end the loop. Other read errors, such as
        // invalid MessagePack, are kept as an entry in calls_ so that room_record shows them.
        if (value.error() != "end" && value.error() != "reset" && value.error() != "connection") {
          calls_.push_back({{"error", value.error()}});
        }
        break;
      }
      on_call(*value);
    }
    // A no-op when the hello was not accepted or on_closed already left.
    leave();
  }

  // A peer socket's stream: relayed to the peer its address names, as a stream the server
  // opens there, with the address naming the sender instead.
  asio::awaitable<void> on_session_uni(Session& session, std::uint64_t,
                                       quic::RecvStream stream) override {
    auto self = shared_from_this();
    auto sess = session.shared_from_this();
    // Kept for the event before the stream is moved into the reader.
    const std::int64_t stream_id = stream.id();
    json ev{{"event", "room_socket_stream"}, {"conn", conn_id_}, {"stream", stream_id}};
    // With stopping switched on, the stream is stopped with the set code at once, and its hello is
    // never read.
    if (stop_socket_streams_) {
      (void)stream.stop(*stop_socket_streams_);
      ev["stopped"] = *stop_socket_streams_;
      ctx_.emit(ev);
      co_return;
    }
    ValueReader reader(sess, std::move(stream));
    // Reads and drops the rest of the stream, so its bytes are still recorded and the stream
    // reaches its end.
    auto drain = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await reader.raw_all(SIZE_MAX);
        if (!r || !*r) co_return;
      }
    };
    auto first = co_await reader.next();
    if (!first) {
      ev["error"] = first.error();
      ctx_.emit(ev);
      co_return;
    }
    auto hello = room::read_uni_hello(*first);
    std::shared_ptr<RoomConnection> target;
    if (!hello) {
      ev["error"] = hello.error();
    } else {
      ev["address"] = hello->address;
      ev["to"] = room::address_peer(hello->address);
      // The target is looked up only while this connection is a member, so streams from
      // non-members always fail with "no such peer".
      if (joined_ && !left_) {
        auto& peers = mode_.room(room_id_);
        if (auto it = peers.find(room::address_peer(hello->address)); it != peers.end()) {
          target = it->second;
        }
      }
      if (!target) ev["error"] = "no such peer";
    }
    if (!target) {
      ctx_.emit(ev);
      co_return co_await drain();
    }
    room::SocketHello out_hello = *hello;
    // The receiver gets the same hello, but its address now names this sender's peer id in place
    // of the receiver's.
    out_hello.address = room::address_with_peer(hello->address, peer_id_);
    // The outgoing stream takes the priority the sender gave in its hello.
    auto out = co_await target->open_socket_stream(room::uni_hello(out_hello), hello->priority);
    if (!out) {
      ev["error"] = out.error();
      ctx_.emit(ev);
      co_return co_await drain();
    }
    std::uint64_t relayed = 0;
    for (;;) {
      // Whatever arrived since the last turn goes on in one write: one round trip through
      // the event loop per burst rather than per packet.
      auto r = co_await reader.raw_all(kRelayBatch);
      // On failure, a reset code is passed on to the receiver's stream as the same reset. A lost
      // connection just stops relaying.
      if (!r) {
        if (r.error()) {
          (void)out->reset(*r.error());
          ev["reset"] = *r.error();
        }
        break;
      }
      if (!*r) {
        (void)out->finish();
        ev["fin"] = true;
        break;
      }
      for (const Bytes& piece : **r) relayed += piece.size();
      // The batch of pieces goes on in one write; a failed write means the receiver stopped
      // reading.
      if (!co_await out->write_all(std::move(**r))) {
        // The receiver stopped its side: stop the sender's as well.
        auto code = co_await out->stopped();
        (void)reader.stream().stop(code && *code ? **code : 0);
        ev["stopped_by_receiver"] = true;
        break;
      }
    }
    // Counts only the bytes after the hello that were taken into a write.
    ev["bytes"] = relayed;
    ctx_.emit(ev);
  }

  // Opens a peer socket stream to this client: the WebTransport header, then `hello`.
  [[nodiscard]] asio::awaitable<std::expected<quic::SendStream, std::string>> open_socket_stream(
      std::string hello, std::int32_t priority) {
    // Holds this connection alive across the awaits below.
    auto self = shared_from_this();
    auto s = session_.lock();
    // Fails once the session is gone, or before on_session gave it an id.
    if (!s || !session_id_) co_return std::unexpected("no session");
    auto st = co_await s->conn().open_uni();
    if (!st) co_return std::unexpected(std::string(st.error().text()));
    st->set_priority(priority);
    // The header and hello go out in a single write before the stream is returned, so whatever the
    // caller writes next follows them.
    const std::string head = room::varint(0x54) + room::varint(*session_id_) + hello;
    if (!co_await st->write_all(Bytes::copy_from(head))) co_return std::unexpected("write failed");
    co_return std::move(*st);
  }

  // Each datagram counts as received, then falls into one of three cases. It may come from a
  // non-member. It may be a socket datagram, which is any result of read_socket_header other than
  // "not a socket datagram". Otherwise it is read as a media datagram.
  void on_session_datagram(Session&, std::uint64_t, Bytes datagram) override {
    auto& counters = mode_.counters();
    ++counters.received;
    const std::string_view d = datagram.as_string_view();
    // Who got it, for the event; nothing is built for it while events are off.
    const bool events = mode_.datagram_events();
    // to stays null when events are off, so no recipient list is built.
    json to = events ? json::array() : json();
    std::string error;
    if (!joined_ || left_) {
      error = "not joined";
      ++counters.unforwarded;
    } else if (auto kind = room::read_socket_header(d);
               kind || kind.error() != "not a socket datagram") {
      // A socket datagram goes to the peer its address names, naming the sender instead.
      std::shared_ptr<RoomConnection> target;
      if (kind) {
        auto& peers = mode_.room(room_id_);
        if (auto it = peers.find(room::address_peer(kind->address)); it != peers.end()) {
          target = it->second;
        }
      }
      if (!kind) {
        error = kind.error();
        ++counters.malformed;
      } else if (!target) {
        error = "no such peer";
        ++counters.unforwarded;
      } else {
        // The session prefix is dropped. The kind byte is kept, the address is rewritten as a
        // MessagePack uint naming the sender, and everything after the old address follows.
        // send_datagram then adds the receiver's own prefix.
        std::string body =
            std::string(d.substr(kind->prefix_len, 1)) +
            mp::Writer().uint(room::address_with_peer(kind->address, peer_id_)).bytes() +
            std::string(d.substr(kind->address_end));
        if (target->send_datagram(body)) {
          ++counters.forwarded;
          if (events) to.push_back(target->peer_id());
        } else {
          ++counters.unforwarded;
        }
      }
    } else if (auto h = room::read_media_header(d); !h) {
      error = h.error();
      // Header errors starting with "kind " count as unforwarded; every other header error counts
      // as malformed.
      ++(h.error().starts_with("kind ") ? counters.unforwarded : counters.malformed);
    } else {
      // The sender's own id in place of whatever the header said. The members' sessions
      // mostly share one prefix, so the framed datagram is mostly made once and shared.
      std::string body = std::string(d.substr(h->prefix_len, 1)) +
                         mp::Writer().uint(peer_id_).bytes() + std::string(d.substr(h->peer_end));
      Framed framed;
      bool any = false;
      for (auto& [id, other] : mode_.room(room_id_)) {
        if (id == peer_id_) continue;
        const std::uint64_t mask = other->mask_for(peer_id_);
        // With no positions, any nonzero mask for this sender delivers. Otherwise the mask must
        // share a bit with the header's channels. For example, mask 0b0101 takes channels 0b0100
        // but not 0b0010.
        const bool deliver = h->positions == 0 ? mask != 0 : (mask & h->channels) != 0;
        if (deliver && other->send_datagram(body, framed)) {
          ++counters.forwarded;
          any = true;
          if (events) to.push_back(id);
        }
      }
      // A media datagram that reached nobody counts once as unforwarded; forwarded counts each
      // receiver.
      if (!any) ++counters.unforwarded;
    }
    if (events) {
      json ev{{"event", "room_datagram"},
              {"conn", conn_id_},
              {"peer_id", peer_id_},
              {"raw", to_hex(d)},
              {"to", to}};
      if (!error.empty()) ev["error"] = error;
      ctx_.emit(ev);
    }
  }

  // Commands about this one connection. Names it does not know return nullopt.
  asio::awaitable<std::optional<json>> on_control(Session& session, const json& cmd) override {
    auto self = shared_from_this();
    const std::string name = cmd.value("cmd", std::string());
    if (name == "room_record") {
      // Fields not yet set are null. The hello is empty before a room stream, peer_id_ is 0 before
      // a join, and the room needs joined_.
      json r{{"ok", true},
             {"hello", hello_raw_.empty() ? json(nullptr) : json(to_hex(hello_raw_))},
             {"peer_id", peer_id_ ? json(peer_id_) : json(nullptr)},
             {"room_id", joined_ ? json(room_id_) : json(nullptr)},
             {"calls", calls_},
             {"datagrams", session.record_json()["datagrams"]}};
      co_return r;
    }
    if (name == "room_send") {
      // A missing "data" is empty, so {"fin": true} alone just finishes the room stream.
      auto data = hex_field(cmd, "data");
      if (!data) co_return fail("bad hex");
      if (!room_send_) co_return fail("no room stream");
      if (!data->empty()) write(*data);
      // Finishing is queued behind the bytes above, so the fin follows them.
      if (cmd.value("fin", false)) finish();
      co_return json{{"ok", true}};
    }
    if (name == "room_event") {
      if (!room_send_) co_return fail("no room stream");
      mp::Writer w;
      if (!cmd.contains("event") || !w.from_json(cmd["event"])) co_return fail("bad event");
      write(w.take());
      co_return json{{"ok", true}};
    }
    if (name == "room_datagram") {
      auto data = hex_field(cmd, "data");
      if (!data) co_return fail("bad hex");
      std::string bytes = *data;
      // The session-id prefix is added by default. With "prefix": false the bytes go out exactly
      // as given, straight onto the connection.
      if (cmd.value("prefix", true)) {
        if (!session_id_) co_return fail("no session");
        bytes = room::varint(*session_id_) + bytes;
      }
      auto sent = session.conn().send_datagram(Bytes::copy_from(bytes));
      if (!sent) co_return fail(sent.error().text());
      co_return json{{"ok", true}};
    }
    if (name == "room_socket_stream") co_return co_await scripted_socket_stream(cmd);
    if (name == "room_stop_socket_streams") {
      // Stopping defaults to code 0; "on": false switches it off for streams that arrive later.
      if (cmd.value("on", true)) {
        stop_socket_streams_ = cmd.value("code", std::uint64_t{0});
      } else {
        stop_socket_streams_.reset();
      }
      co_return json{{"ok", true}};
    }
    if (name == "room_hold_calls") {
      if (!calls_released_) co_return fail("no room stream");
      // Releasing wakes the call loop, which waits for exactly this.
      hold_calls_ = cmd.value("on", true);
      if (!hold_calls_) calls_released_->notify();
      co_return json{{"ok", true}};
    }
    if (name == "room_reconnect_token") {
      if (!joined_ || left_) co_return fail("not joined");
      // The token, given by the test or freshly signed, is registered with the room mode. admit()
      // will then accept it for this grant's room. It is also sent to the client as an event.
      const RoomMode::Grant grant{room_id_, peer_id_, customer_, claims_};
      std::string token =
          cmd.contains("token") ? cmd.value("token", std::string()) : mode_.reconnect_token(grant);
      mode_.grant_reconnect(token, grant);
      write(room::new_reconnect_token_event(token));
      co_return json{{"ok", true}, {"token", token}};
    }
    co_return std::nullopt;
  }

  void on_closed(Session&) override {
    // A held call loop is woken so it can see the stream end and finish.
    if (std::exchange(hold_calls_, false)) calls_released_->notify();
    leave();
  }

  // A peer socket stream made up by a test: a hello, then messages, raw bytes and
  // announcements of long messages (with generated bytes).
  asio::awaitable<json> scripted_socket_stream(const json& cmd) {
    // The default hello is built from address, priority and label. A "hello" hex replaces it
    // entirely, though the stream's priority still comes from "priority".
    room::SocketHello hello;
    hello.address = cmd.value("address", std::uint64_t{0});
    hello.priority = cmd.value("priority", std::int32_t{0});
    hello.label = cmd.value("label", std::int32_t{0});
    std::string hello_bytes = room::uni_hello(hello);
    if (cmd.contains("hello")) {
      auto raw = hex_field(cmd, "hello");
      if (!raw) co_return fail("bad hex");
      hello_bytes = *raw;
    }
    auto out = co_await open_socket_stream(hello_bytes, hello.priority);
    if (!out) co_return fail(out.error());
    const json parts = cmd.value("parts", json::array());
    for (auto& part : parts) {
      std::string bytes;
      if (part.contains("message")) {
        auto m = hex_field(part, "message");
        if (!m) co_return fail("bad hex");
        // A message goes out as its length as a MessagePack uint, then its bytes. "0a0b" becomes
        // the three bytes 02 0a 0b.
        bytes = mp::Writer().uint(m->size()).bytes() + *m;
      } else if (part.contains("raw")) {
        auto m = hex_field(part, "raw");
        if (!m) co_return fail("bad hex");
        bytes = *m;
      } else if (part.contains("announce")) {
        // Announces n, then writes "bytes" zero bytes (n by default) in writes of at most 64 KiB.
        // Announcing 100000 writes 65536 and then 34464 zeros, and a smaller "bytes" leaves the
        // message short.
        const std::uint64_t n = part.value("announce", std::uint64_t{0});
        std::uint64_t fill = part.value("bytes", n);
        if (!co_await out->write_all(Bytes::copy_from(mp::Writer().uint(n).bytes()))) {
          co_return fail("write failed");
        }
        const std::string zeros(65536, '\0');
        for (; fill > 0;) {
          const std::size_t k = std::min<std::uint64_t>(fill, zeros.size());
          if (!co_await out->write_all(Bytes::copy_from(std::string_view(zeros).substr(0, k)))) {
            co_return fail("write failed");
          }
          fill -= k;
        }
        continue;
      } else {
        co_return fail("a part is message, raw or announce");
      }
      if (!co_await out->write_all(Bytes::copy_from(bytes))) co_return fail("write failed");
    }
    const std::int64_t id = out->id();
    // fin defaults to true. With "fin": false the stream is kept in kept_streams_ and stays open.
    if (cmd.value("fin", true)) {
      (void)out->finish();
    } else {
      kept_streams_.push_back(std::move(*out));
    }
    co_return json{{"ok", true}, {"stream", id}};
  }

  // The receiver-side mask for datagrams from `sender`.
  std::uint64_t mask_for(std::uint32_t sender) const {
    // The sender's own entry wins, then the entry for 0, and with neither every bit is set. With
    // {0: 1, 7: 4}, sender 7 gets 4, sender 9 gets 1, and an empty map gives all ones.
    if (auto it = masks_.find(sender); it != masks_.end()) return it->second;
    if (auto it = masks_.find(0); it != masks_.end()) return it->second;
    return ~std::uint64_t{0};
  }
  json masks_json() const {
    // Each entry as a [peer id, mask] pair.
    json out = json::array();
    for (auto& [p, m] : masks_) out.push_back({p, m});
    return out;
  }

  // `body` starts at the kind byte; the prefix is this session's.
  bool send_datagram(const std::string& body) {
    // A fresh Framed always misses, so the bytes are built for this session.
    Framed framed;
    return send_datagram(body, framed);
  }
  // The same, reusing `framed` when it was made for this session's prefix (else remade).
  bool send_datagram(const std::string& body, Framed& framed) {
    // False once the session is gone or before it has an id.
    auto s = session_.lock();
    if (!s || !session_id_) return false;
    // Rebuilt only when made for a different session id. Members sharing one prefix reuse a single
    // buffer, so a media datagram is usually framed only once.
    if (framed.session_id != session_id_) {
      framed.bytes = Bytes::copy_from(room::varint(*session_id_) + body);
      framed.session_id = session_id_;
    }
    return s->conn().send_datagram(framed.bytes).has_value();
  }

  // Queues bytes on the room stream; writes keep their order.
  void write(std::string bytes) {
    // Writes from calls, control commands and other members all pass through this one queue.
    out_.push_back(std::move(bytes));
    pump();
  }

 private:
  void finish() {
    // Checked by the writer only after the queue is empty, so the fin comes after every write
    // queued before it.
    finish_pending_ = true;
    pump();
  }

  void pump() {
    // At most one writer task at a time; bytes queued meanwhile are taken by that task's loop.
    if (writing_) return;
    writing_ = true;
    // A fault in the writer ends the connection and tells the test.
    ruvo_common::task::spawn(
        ctx_.io.get_executor(), "room stream writer",
        [self = shared_from_this()] { return self->write_loop(); },
        [this, self = shared_from_this()](std::exception_ptr e) {
          ctx_.emit({{"event", "fault"},
                     {"conn", conn_id_},
                     {"task", "room stream writer"},
                     {"error", ruvo_common::task::describe(e)}});
          if (auto s = session_.lock()) s->conn().close(0x102, "internal error");
        });
  }

  // Loops until the queue is empty, so writes queued during an await go out in the same task.
  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!out_.empty()) {
      auto bytes = std::move(out_.front());
      out_.pop_front();
      // After a failed write every queued write is dropped.
      if (!co_await room_send_.write_all(Bytes::copy_from(bytes))) {
        out_.clear();
        break;
      }
    }
    if (finish_pending_) (void)room_send_.finish();
    // Cleared only after the loop, with no await in between, so the next write() starts a new
    // task.
    writing_ = false;
  }

  void reject(const std::string& message) {
    // The rejection answer and after_answer go out as one write, then the stream is finished.
    write(room::rejected_answer(message) + behaviour_.after_answer);
    finish();
    ctx_.emit({{"event", "room_rejected"}, {"conn", conn_id_}, {"message", message}});
  }

  void join(const RoomMode::Grant& grant, const room::Hello& hello) {
    room_id_ = grant.room_id;
    customer_ = grant.customer;
    claims_ = grant.claims;
    // The grant's peer id is kept unless it is 0 or in use in any room; otherwise a new one is
    // taken.
    peer_id_ =
        grant.peer_id && !mode_.peer_id_in_use(grant.peer_id) ? grant.peer_id : mode_.new_peer_id();
    user_data_ = hello.user_data;
    for (auto& [p, m] : hello.channel_masks) masks_[p] = m;
    auto& peers = mode_.room(room_id_);
    // Built before this connection is added to the room, so the list names the joiner once and
    // each existing member once.
    std::string events = room::joined_event(room_id_, peer_id_, customer_);
    for (auto& [id, other] : peers) events += room::peer_joined_event(id, other->user_data());
    const std::string answer = room::ok_answer() + behaviour_.after_answer;
    // same_write puts the answer and the join events in a single write; otherwise they are two
    // queued writes.
    if (behaviour_.same_write) {
      write(answer + events);
    } else {
      write(answer);
      write(events);
    }
    // Existing members are told before the joiner is added, so it is never told of itself.
    for (auto& [id, other] : peers) other->write(room::peer_joined_event(peer_id_, user_data_));
    peers[peer_id_] = shared_from_this();
    joined_ = true;
    ctx_.emit({{"event", "room_joined"},
               {"conn", conn_id_},
               {"room_id", room_id_},
               {"peer_id", peer_id_}});
  }

  void leave() {
    if (!joined_ || left_) return;
    left_ = true;
    auto& peers = mode_.room(room_id_);
    // Removed first, so only the remaining members get the left event; an empty room is then
    // dropped.
    peers.erase(peer_id_);
    for (auto& [id, other] : peers) other->write(room::peer_left_event(peer_id_));
    mode_.drop_room_if_empty(room_id_);
    ctx_.emit(
        {{"event", "room_left"}, {"conn", conn_id_}, {"room_id", room_id_}, {"peer_id", peer_id_}});
  }

  // Every call is recorded and emitted. Only parsed calls from a current member act on the room.
  void on_call(const std::string& bytes) {
    auto call = room::read_call(bytes);
    json entry{{"raw", to_hex(bytes)}};
    if (call)
      entry["call"] = image(bytes);
    else
      entry["error"] = call.error();
    calls_.push_back(entry);
    json ev = entry;
    ev["event"] = "room_call";
    ev["conn"] = conn_id_;
    ev["peer_id"] = peer_id_;
    ctx_.emit(ev);
    if (!call || !joined_ || left_) return;
    auto& peers = mode_.room(room_id_);
    switch (call->kind) {
      case room::Call::Kind::Ping:
        break;
      case room::Call::Kind::ChangeSelf: {
        for (auto& [field, value] : call->change) {
          // Only user_data is stored here, but the event passes on every changed field.
          if (field == "user_data") user_data_ = value;
        }
        const std::string event = room::peer_changed_event(peer_id_, call->change);
        for (auto& [id, other] : peers) {
          // The change goes to all members but the sender.
          if (id != peer_id_) other->write(event);
        }
        break;
      }
      case room::Call::Kind::SetChannelMasks:
        // A reset clears every mask first, so a sender not listed again falls back to the 0 entry
        // or to all ones.
        if (call->reset) masks_.clear();
        for (auto& [p, m] : call->masks) masks_[p] = m;
        break;
      case room::Call::Kind::SendMessage: {
        const std::string event = room::message_received_event(peer_id_, call->message);
        // No peer ids means all other members. Listed ids reach each listed member present, the
        // sender too if listed, once per listing; absent ids are skipped.
        if (call->peer_ids.empty()) {
          for (auto& [id, other] : peers) {
            if (id != peer_id_) other->write(event);
          }
        } else {
          for (auto id : call->peer_ids) {
            if (auto it = peers.find(id); it != peers.end()) it->second->write(event);
          }
        }
        break;
      }
    }
  }

  ServerContext& ctx_;
  RoomMode& mode_;
  Behaviour behaviour_;
  // A weak reference: once the session is gone, the sends above fail instead of keeping it alive.
  std::weak_ptr<Session> session_;
  std::uint64_t conn_id_ = 0;
  // Set by on_session; until then nothing framed can be sent.
  std::optional<std::uint64_t> session_id_;
  quic::SendStream room_send_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool finish_pending_ = false;
  // The hello bytes exactly as read, for room_record.
  std::string hello_raw_;
  // Each entry holds a call's raw hex plus its image or its error.
  json calls_ = json::array();
  bool joined_ = false;
  bool left_ = false;
  std::string room_id_;
  std::string customer_;
  std::string claims_;
  // 0 until join.
  std::uint32_t peer_id_ = 0;
  std::string user_data_;
  // Keyed by sender peer id; key 0 is the default for senders without an entry.
  std::map<std::uint32_t, std::uint64_t> masks_;
  // The stop code for new socket streams while stopping is on.
  std::optional<std::uint64_t> stop_socket_streams_;
  // While held, the room stream is not read: its flow-control credit runs out.
  bool hold_calls_ = false;
  // Wakes the call loop when holding ends; exists only once a room stream has begun.
  std::unique_ptr<ruvo_common::Wakeup> calls_released_;
  std::vector<quic::SendStream> kept_streams_;  // left open on purpose
};

// ---- RoomMode ----

RoomMode::RoomMode(ServerContext& ctx) : ctx_(ctx), reconnect_key_(random_key_pair()) {
  // Token keys are copied by key id; the reconnect key is made fresh for each run.
  for (auto& [kid, key] : ctx.options.token_keys) keys_[kid] = key;
}

Behaviour RoomMode::next_behaviour() {
  // An empty queue gives the default Behaviour, the same as the "accept" preset.
  if (fifo_.empty()) return Behaviour{};
  Behaviour b = std::move(fifo_.front());
  fifo_.pop_front();
  return b;
}

bool RoomMode::peer_id_in_use(std::uint32_t id) const {
  // A linear scan over every room.
  for (auto& [rid, peers] : rooms_) {
    if (peers.contains(id)) return true;
  }
  return false;
}

void RoomMode::drop_room_if_empty(const std::string& id) {
  if (auto it = rooms_.find(id); it != rooms_.end() && it->second.empty()) rooms_.erase(it);
}

std::expected<RoomMode::Grant, std::string> RoomMode::admit(
    const std::string& token, const std::optional<std::string>& room_id) const {
  auto not_for = [](const std::string& room) { return "token is not valid for room " + room; };
  // Tokens this mode handed out are matched as exact strings first; a room id in the hello must
  // then be the granted one.
  if (auto it = reconnect_.find(token); it != reconnect_.end()) {
    if (room_id && *room_id != it->second.room_id) return std::unexpected(not_for(*room_id));
    return it->second;
  }
  auto parsed = tok::Token::parse(
      token,
      tok::Verify::both(tok::Audience::Sfu, ctx_.options.allow_unsigned,
                        ruvo_common::time::Duration::seconds(ctx_.options.token_leeway_s), keys_));
  // Other tokens must parse and pass verification for the Sfu audience with the configured leeway,
  // keys and unsigned setting.
  if (!parsed) return std::unexpected(std::string(parsed.error().text()));
  const auto& claims = parsed->claims();
  Grant g;
  // The hello's room id must be among the token's rooms. Without one, a single room is used, or
  // the first of a list; an empty list fails.
  if (room_id) {
    if (!claims.rid.contains(*room_id)) return std::unexpected(not_for(*room_id));
    g.room_id = *room_id;
  } else if (const auto* one = claims.rid.one()) {
    g.room_id = *one;
  } else if (!claims.rid.many()->empty()) {
    g.room_id = claims.rid.many()->front();
  } else {
    return std::unexpected("token names no room");
  }
  // A configured customer overrides the token's cid, which is empty when absent.
  g.customer = ctx_.options.customer ? *ctx_.options.customer : claims.cid.value_or("");
  g.claims = claims_of(token);
  return g;
}

std::string RoomMode::reconnect_token(const Grant& grant) const {
  // Empty claims are signed as "{}".
  const std::string claims = grant.claims.empty() ? "{}" : grant.claims;
  // Signed with the access key when there is one, so that the token still opens the room on
  // this server's next run with the same key (the map of tokens handed out does not survive).
  if (const auto& key = ctx_.options.signing_key) {
    return tok::Token::sign(key->key_id(), &key->key_pair(), claims);
  }
  const std::string key_id = tok::key_id_of(reconnect_key_.public_key());
  return tok::Token::sign(key_id, &reconnect_key_, claims);
}

asio::awaitable<std::optional<json>> RoomMode::on_control(ServerContext&, const json& cmd) {
  const std::string name = cmd.value("cmd", std::string());
  // Every entry is parsed before any is queued, so one bad behaviour queues none. The reply gives
  // the queue's new length.
  if (name == "room_script") {
    if (!cmd.contains("behaviours") || !cmd["behaviours"].is_array()) {
      co_return fail("behaviours must be an array");
    }
    std::vector<Behaviour> parsed;
    for (auto& b : cmd["behaviours"]) {
      auto r = behaviour_from_json(b);
      if (!r) co_return fail(r.error());
      parsed.push_back(std::move(*r));
    }
    for (auto& b : parsed) fifo_.push_back(std::move(b));
    co_return json{{"ok", true}, {"queued", fifo_.size()}};
  }
  if (name == "room_script_clear") {
    fifo_.clear();
    co_return json{{"ok", true}};
  }
  if (name == "room_config") {
    // Only datagram_events changes; when absent it keeps its current value.
    datagram_events_ = cmd.value("datagram_events", datagram_events_);
    co_return json{{"ok", true}};
  }
  if (name == "room_state") {
    // Each room lists its members with their connection, hex user data and masks, then the shared
    // datagram counters follow.
    json rooms = json::array();
    for (auto& [id, peers] : rooms_) {
      json list = json::array();
      for (auto& [pid, c] : peers) {
        list.push_back({{"peer_id", pid},
                        {"conn", c->conn_id()},
                        {"user_data", to_hex(c->user_data())},
                        {"masks", c->masks_json()}});
      }
      rooms.push_back({{"room_id", id}, {"peers", list}});
    }
    co_return json{{"ok", true},
                   {"rooms", rooms},
                   {"queued", fifo_.size()},
                   {"datagrams",
                    {{"received", counters_.received},
                     {"forwarded", counters_.forwarded},
                     {"malformed", counters_.malformed},
                     {"unforwarded", counters_.unforwarded}}}};
  }
  co_return std::nullopt;
}

std::shared_ptr<ModeState> make_room_mode(ServerContext& ctx) {
  return std::make_shared<RoomMode>(ctx);
}

std::unique_ptr<ConnectionHandler> make_room_handler(ServerContext& ctx) {
  // Each new connection takes the next scripted behaviour, so behaviours apply in the order
  // connections arrive.
  auto* mode = dynamic_cast<RoomMode*>(ctx.mode_state.get());
  auto delegate = std::make_shared<RoomConnection>(ctx, *mode, mode->next_behaviour());
  return make_webtransport_handler(ctx, std::move(delegate));
}

}  // namespace vesk_test_server
