// VeskPipeline: the Python handle on the effect chain of one encoder or decoder. Not bound to a
// thread; every handle of one encoder or decoder shares its one chain.
#pragma once

#include <memory>
#include <zef/audio/pipeline.hpp>

#include "py/ref.hpp"

namespace vesk_voice::pipeline {

// The class (created on first use, kept for the process); borrowed, nullptr with an error.
PyTypeObject* pipeline_class();

// A new handle holding another reference to `chain`; nullptr with an error.
PyObject* wrap(std::shared_ptr<zef::audio::pipeline::Pipeline> chain);

}  // namespace vesk_voice::pipeline
