// Delay-line buffers: obtained from and returned to the host's allocator.
#include "delay_line.hpp"

#include <cstring>

namespace quillmoss {

t_sample* delay_buffer_new()
{
    // getbytes hands the block out zero-filled, so a new line is silent.
    return static_cast<t_sample*>(getbytes(DELBUF_BYTES));
}

void delay_buffer_free(t_sample* buf)
{
    if (buf)
        freebytes(buf, DELBUF_BYTES);
}

void delay_line_clear(t_sample* buf, t_written& written)
{
    for (const t_slot_run& r : written.x_run)
        std::memset(buf + r.x_begin, 0,
                    static_cast<std::size_t>(r.x_end - r.x_begin) * sizeof(t_sample));
    written = t_written{};
}

} // namespace quillmoss
