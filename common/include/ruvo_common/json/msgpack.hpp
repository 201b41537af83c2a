// Between JSON values and dynamic MessagePack values.
//
// to_msgpack: null -> nil, booleans, an integer >= 0 -> unsigned, a negative one -> signed,
// any other number -> float64, strings, arrays, objects -> maps with string keys in the order
// given, repeats kept. (How user data read from JSON becomes a MessagePack value.)
//
// write_msgpack: the same, written straight into a Writer, each object as a map in ascending
// key order with the last of repeated keys (how join and call parameters are written).
//
// from_msgpack: the JSON image of a MessagePack value: nil -> null, booleans, integers, floats
// (null when not finite), a string -> a string (an array of its bytes when not UTF-8), a binary
// -> an array of its bytes, arrays, an extension -> [type, [bytes]], a map -> an object with
// keys in ascending order, the later of two entries with the same key text winning. Keys: a
// string as is, an integer in decimal, a float as its shortest text, a boolean as "true" /
// "false"; a float key that is not finite fails with "float key must be finite (got NaN or
// +/-inf)", any other key with "key must be a string".
#pragma once

#include <expected>
#include <ruvo_common/json/error.hpp>
#include <ruvo_common/json/value.hpp>
#include <ruvo_common/msgpack/value.hpp>
#include <ruvo_common/msgpack/writer.hpp>
#include <string>

namespace ruvo_common::json {

msgpack::Value to_msgpack(const Value& value);
void write_msgpack(msgpack::Writer& writer, const Value& value);
[[nodiscard]] std::expected<Value, Error> from_msgpack(const msgpack::Value& value);
// Appends the compact text of from_msgpack's image (as write() gives it) straight from the
// MessagePack value, building no JSON value: a binary costs its text and no value per byte.
// Fails where from_msgpack fails; `out` then holds a partial text.
[[nodiscard]] std::expected<void, Error> write_json(std::string& out, const msgpack::Value& value);

// The value with every object, nested ones included, in ascending key order with the last of
// repeated keys.
Value sorted_deep(Value value);

}  // namespace ruvo_common::json
