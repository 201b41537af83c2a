// The extension module: multi-phase initialisation, and the one place where the classes are
// added, in their fixed order. A class that is not built yet is absent from the table.
#include "apm_config.hpp"
#include "cipher.hpp"
#include "connection_pool.hpp"
#include "decoder.hpp"
#include "decoder_config.hpp"
#include "encoder.hpp"
#include "encoder_config.hpp"
#include "enums.hpp"
#include "error.hpp"
#include "pipeline.hpp"
#include "position.hpp"
#include "py/docs.hpp"
#include "py/exception.hpp"
#include "py/guard.hpp"
#include "py/ref.hpp"
#include "py/thread_bound.hpp"
#include "room.hpp"
#include "room_sink.hpp"
#include "socket.hpp"
#include "token_generator.hpp"
#include "vad_config.hpp"
#include "vi_config.hpp"

namespace vesk_voice {
namespace {

constexpr const char* kModuleDoc = R"(VESK Python module.

Provides Python bindings for VESK voice chat SDK, including:
- Room connections and networking
- Audio encoding/decoding with Opus codec
- Audio processing pipeline (VAD, APM, VI, custom effects)
- Token generation for authentication

Example:
    ```python
    import asyncio
    import json
    import time
    from vesk_voice import (
        VeskConnectionPool,
        VeskEncoder,
        VeskDecoder,
        VeskAudioEncoderConfig,
        VeskAudioDecoderConfig,
        VeskTokenGenerator,
    )

    async def main():
        # Server side only: never ship an access key with a client.
        generator = VeskTokenGenerator.generate()
        token = generator.sign(json.dumps({
            "uid": "user1", "cid": "my-company", "rid": "test",
            "adr": "voice.example.com:4433", "aud": "sfu",
            "exp": int(time.time()) + 3600,
        }))

        async with VeskConnectionPool() as pool:
            # "adr" with the audience "sfu": straight to that server, the gateway not asked.
            room = pool.join_room("https://gateway.example.com", token=token)
            own_peer_id, room_id, customer = await room.joined()

            encoder = VeskEncoder(VeskAudioEncoderConfig())
            decoders = {}
            async for rpc in room.rpcs():
                match rpc:
                    case {"PeerJoined": {"peer_id": peer_id}}:
                        decoders[peer_id] = VeskDecoder(VeskAudioDecoderConfig())
                    case {"PeerLeft": {"peer_id": peer_id}}:
                        decoders.pop(peer_id, None)

    asyncio.run(main())
    ```
)";

// The classes in the order they are added to the module; each entry names the class and the
// getter of its type (one per interpreter). The full order, with the classes still to come:
//   1 VeskConnectionPool, 2 VeskRoom, 3 VeskConnectionStats, 4 VeskDatagram,
//   5 VeskDatagramStream, 6 VeskRpcStream, 7 VeskSocket, 8 VeskSocketInfo, 9 VeskSocketMessage,
//   10 VeskSocketStream, 11 VeskSocketType, 12 VeskEncoder, 13 VeskDecoder,
//   14 VeskAudioEncoderConfig, 15 VeskAudioDecoderConfig, 16 VeskPosition, 17 VeskPipeline,
//   18 VeskVadConfig, 19 VeskVadSensitivity, 20 VeskApmConfig, 21 VeskNoiseSuppressionLevel,
//   22 VeskGainControllerVersion, 23 VeskViConfig, 24 VeskEffectType, 25 VeskTokenGenerator,
//   26 VeskCipher, 27 VeskCryptoPeerStatus
struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

constexpr ClassEntry kClasses[] = {
    {"VeskConnectionPool", connection_pool::connection_pool_class},
    {"VeskRoom", room::room_class},
    {"VeskConnectionStats", room::connection_stats_class},
    {"VeskDatagram", network::datagram_class},
    {"VeskDatagramStream", room::datagram_stream_class},
    {"VeskRpcStream", room::rpc_stream_class},
    {"VeskSocket", socket::socket_class},
    {"VeskSocketInfo", socket::socket_info_class},
    {"VeskSocketMessage", socket::socket_message_class},
    {"VeskSocketStream", socket::socket_stream_class},
    {"VeskSocketType", enums::socket_type_class},
    {"VeskEncoder", encoder::encoder_class},
    {"VeskDecoder", decoder::decoder_class},
    {"VeskAudioEncoderConfig", encoder_config::encoder_config_class},
    {"VeskAudioDecoderConfig", decoder::decoder_config_class},
    {"VeskPosition", decoder::position_class},
    {"VeskPipeline", pipeline::pipeline_class},
    {"VeskVadConfig", vad_config::vad_config_class},
    {"VeskVadSensitivity", vad_config::sensitivity_class},
    {"VeskApmConfig", apm_config::apm_config_class},
    {"VeskNoiseSuppressionLevel", enums::noise_suppression_level_class},
    {"VeskGainControllerVersion", enums::gain_controller_version_class},
    {"VeskViConfig", pipeline::vi_config_class},
    {"VeskEffectType", enums::effect_type_class},
    {"VeskTokenGenerator", token_generator::token_generator_class},
    {"VeskCipher", cipher::cipher_class},
    {"VeskCryptoPeerStatus", enums::crypto_peer_status_class},
};

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
int add_name(PyObject* module, const char* name, PyObject* value) {
  py::PyRef all{PyObject_GetAttrString(module, "__all__")};
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = py::PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    py::raise_not_instance(all.get(), "list");
    return -1;
  }
  py::PyRef text{PyUnicode_FromString(name)};
  if (!text) return -1;
  if (PyList_Append(all.get(), text.get()) < 0) {
    py::raise_fault("could not append __name__ to __all__");
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

int add_all(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // The importing thread gets the first thread number, as the process's main thread would.
  (void)py::current_thread_number();
  PyObject* error = vesk_error_type();
  if (error == nullptr || add_name(module, "VeskError", error) < 0) return -1;
  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (type == nullptr) return -1;
    if (add_name(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  py::PyRef version{PyUnicode_FromString("2.0.0")};
  if (!version) return -1;
  return add_name(module, "__version__", version.get());
}

// Building the classes allocates their tables: a failure there must not cross into the
// import machinery as a C++ exception.
int module_exec(PyObject* module) {
  return py::guarded(
      "vesk_voice", [&] { return add_all(module); }, -1);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Types, exception types and the async bridge are kept per interpreter; the class tables
    // they share are built under the one GIL all interpreters share.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // The async bridge, the loops' doorbells and the per-interpreter caches keep their Python
    // state safe by holding the GIL: a free-threaded interpreter must enable it for us.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "vesk_voice", kModuleDoc, 0,      nullptr,
                          module_slots,          nullptr,      nullptr,    nullptr};

}  // namespace
}  // namespace vesk_voice

PyMODINIT_FUNC PyInit_vesk_voice() { return PyModuleDef_Init(&vesk_voice::module_def); }

// The texts that Python cannot read as a __doc__ (constructor docstrings, enumeration member
// descriptions), as a JSON object, for the check of the type stub. Not part of the Python API:
// read through ctypes.PyDLL (the GIL held) after the module was imported.
extern "C" __attribute__((visibility("default"))) const char* vesk_voice_recorded_docs() {
  static std::string text;
  text = vesk_voice::py::recorded_docs_json();
  return text.c_str();
}
