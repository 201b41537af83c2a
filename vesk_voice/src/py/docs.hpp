// Texts the module carries that Python cannot read as a __doc__: constructor docstrings and the
// descriptions of enumeration members. They are recorded as the classes are built, for the
// type stub (vesk_voice.pyi) and the test that keeps its docstrings equal to the module's.
#pragma once

#include <string>

namespace vesk_voice::py {

// Records `text` under `key` ("VeskEncoder.__init__", "VeskSocketType.Reliable"). GIL held.
void record_doc(std::string key, std::string text);

// Every recorded text as one compact JSON object, keys in ascending byte order.
std::string recorded_docs_json();

}  // namespace vesk_voice::py
