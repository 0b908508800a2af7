// delay~: a plain delay in whole milliseconds.
#pragma once

#include <cstdint>

#include <m_pd.h>

#include "channels.hpp"

namespace quillmoss {

struct t_delay {
    t_object x_obj;
    t_float x_delms;       // delay time in milliseconds, from the argument and right inlet
    t_float x_f;           // constant input while no signal is connected
    t_sample* x_buf;       // the delay line, DELBUF_SAMPLES long
    std::int32_t x_rcount; // samples output since creation (see delay_perform)
    std::int32_t x_wcount; // samples stored since creation
    t_written x_written;   // slots written since the last clear
    // The channels beyond the first: a buffer and two counts each.
    t_channels<1> x_channels;
};

// Registers the class with the host and returns its constructor, for the
// setup to register under further names.
t_newmethod delay_setup();

} // namespace quillmoss
