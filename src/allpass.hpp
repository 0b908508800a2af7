// allpass~: an allpass filter on one delay line.
#pragma once

#include <cstdint>

#include <m_pd.h>

#include "channels.hpp"
#include "delay_line.hpp"

namespace quillmoss {

// Laid out exactly as t_comb, so that allpass_free serves both classes.
struct t_allpass {
    t_object x_obj;
    t_float x_delms;     // delay time in milliseconds, from the second inlet
    t_float x_rvt;       // reverb time, from the third inlet
    t_float x_f;         // constant input while no signal is connected
    t_sample* x_buf;     // the delay line, DELBUF_SAMPLES long
    std::int32_t x_rpos; // read index
    std::int32_t x_wpos; // write index
    t_written x_written; // slots written since the last clear
    t_gain_memo x_memo;  // the gain of the last block
    // The channels beyond the first, a line each.
    t_channels<1> x_channels;
};

// The free routine of both allpass~ and comb~.
void allpass_free(t_allpass* x);

// Registers the class with the host and returns its constructor, for the
// setup to register under further names.
t_newmethod allpass_setup();

} // namespace quillmoss
