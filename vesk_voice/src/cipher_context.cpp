#include "cipher_context.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <zef/crypto/rpc.hpp>

namespace vesk_voice::cipher {
namespace {

struct Contexts {
  std::shared_mutex lock;
  std::unordered_map<std::uint64_t, std::weak_ptr<CipherContext>> map;
};

// Created on first use and kept for the process, so that rooms released during interpreter
// exit still find it.
Contexts& CONTEXTS() {
  static Contexts* contexts = new Contexts();
  return *contexts;
}

std::atomic<std::uint64_t> NEXT_KEY{1};

}  // namespace

void register_context(std::uint64_t key, const std::shared_ptr<CipherContext>& context) {
  Contexts& c = CONTEXTS();
  std::unique_lock lock(c.lock);
  c.map.insert_or_assign(key, context);
}

void unregister_context(std::uint64_t key) {
  Contexts& c = CONTEXTS();
  std::unique_lock lock(c.lock);
  c.map.erase(key);
}

std::shared_ptr<CipherContext> lookup_context(std::uint64_t key) {
  Contexts& c = CONTEXTS();
  std::shared_lock lock(c.lock);
  auto it = c.map.find(key);
  return it == c.map.end() ? nullptr : it->second.lock();
}

std::uint64_t next_key() { return NEXT_KEY.fetch_add(1, std::memory_order_relaxed); }

std::expected<void, zef::crypto::CryptoError> CipherRoomCallbacks::set_user_data(
    std::uint32_t peer_id, std::span<const std::uint8_t> data) {
  auto context = lookup_context(key);
  if (!context) return {};
  auto text = zef::crypto::rpc::create_update_user_data(peer_id, data);
  if (!text) return std::unexpected(zef::crypto::CryptoError::invalid_format());
  if (context->events) context->events->push(std::move(*text));
  return {};
}

void CipherRoomCallbacks::resend_user_data() {
  auto context = lookup_context(key);
  if (!context) return;
  if (auto room = context->room.lock()) room->resend_user_data();
}

}  // namespace vesk_voice::cipher
