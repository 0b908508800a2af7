// schroeder~: a reverberator of four parallel combs into two allpasses.
#pragma once

#include <cstdint>

#include <m_pd.h>

#include "channels.hpp"

namespace quillmoss {

// Lines 1 to 4 are the combs, 5 and 6 the allpass stages.
struct t_schroeder {
    t_object x_obj;
    t_float x_rvt; // reverb time in seconds, from the right inlet
    t_float x_f;   // constant input while no signal is connected
    t_sample* x_buf1;
    t_sample* x_buf2;
    t_sample* x_buf3;
    t_sample* x_buf4;
    t_sample* x_buf5;
    t_sample* x_buf6;
    std::int32_t x_rpos1, x_wpos1;
    std::int32_t x_rpos2, x_wpos2;
    std::int32_t x_rpos3, x_wpos3;
    std::int32_t x_rpos4, x_wpos4;
    std::int32_t x_rpos5, x_wpos5;
    std::int32_t x_rpos6, x_wpos6;
    // Per line, the slots written since the last clear.
    t_written x_written[6];
    // The comb gains of the last block and the bits of the reverb time they
    // came from (see t_gain_memo); x_gains_known is 0 until the first block.
    std::uint32_t x_gains_rvt_bits;
    std::int32_t x_gains_known;
    t_sample x_gains[4];
    // The channels beyond the first, lines 1 to 6 each.
    t_channels<6> x_channels;
};

// Registers the class with the host and returns its constructor, for the
// setup to register under further names.
t_newmethod schroeder_setup();

// The fixed gains of the two allpass stages as the setup worked them out:
// the first stage's, and the second's feed-forward and feedback gains.
void schroeder_allpass_gains(double& first, double& second_forward, double& second_feedback);

} // namespace quillmoss
