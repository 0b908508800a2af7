// Delay-line buffers: obtained from and returned to the host's allocator.
#include "delay_line.hpp"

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

} // namespace quillmoss
